// The category commands ("get_categories", "create_categories",
// "update_categories", "delete_categories"), registered once at start-up.
#pragma once

namespace belmo::commands {

void register_category_commands();

}  // namespace belmo::commands
