// The suppliers' services and controller: plain forwarding to the
// repository, results unchanged. The command bodies, the supplier resync
// and the remote event application call these;
// `modules::build_supplier_controller` makes the controller of one call.
#pragma once

#include "modules/factories.hpp"
#include "modules/suppliers/repository.hpp"

#include <memory>

namespace belmo::suppliers {

using SupplierController = std::shared_ptr<const SupplierRepository>;

namespace services {
inline Result<std::vector<records::Supplier>> get_all(const SupplierController& c) { return c->get_all(); }
inline Result<records::Supplier> create(const SupplierController& c, const records::SupplierCreate& form) {
  return c->create(form);
}
inline Result<records::Supplier> update(const SupplierController& c, std::string_view id,
                                        const records::Supplier& supplier) {
  return c->update(id, supplier);
}
inline Result<void> delete_(const SupplierController& c, std::string_view id) { return c->remove(id); }
}  // namespace services

}  // namespace belmo::suppliers

namespace belmo::modules {
// The controller of one call, around the pool of database.sqlite.
inline Built<suppliers::SupplierController> build_supplier_controller() { return build_on_main_pool<const suppliers::SupplierRepository>(); }
}  // namespace belmo::modules
