// The product commands ("get_products", "create_products",
// "update_products", "delete_products"), registered once at start-up.
#pragma once

namespace belmo::commands {

void register_product_commands();

}  // namespace belmo::commands
