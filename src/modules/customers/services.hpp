// The customers' services and controller: plain forwarding to the
// repository, results unchanged. The command bodies, the resync and the
// remote event application call these; `modules::build_customer_controller`
// makes the controller of one call.
#pragma once

#include "modules/factories.hpp"
#include "modules/customers/repository.hpp"

#include <memory>

namespace belmo::customers {

using CustomerController = std::shared_ptr<const CustomerRepository>;

namespace services {
inline Result<records::Customer> create(const CustomerController& c, const records::CustomerCreate& form) {
  return c->create(form);
}
inline Result<records::Customer> update(const CustomerController& c, std::string_view id,
                                        const records::Customer& customer) {
  return c->update(id, customer);
}
inline Result<void> delete_(const CustomerController& c, std::string_view id) { return c->remove(id); }
// A customer that does not exist is Unknown, like a failed read.
inline Result<records::Customer> get_by_id(const CustomerController& c, std::string_view id) {
  return c->get_by_id(id);
}
}  // namespace services

}  // namespace belmo::customers

namespace belmo::modules {
// The controller of one call, around the pool of database.sqlite.
inline Built<customers::CustomerController> build_customer_controller() { return build_on_main_pool<const customers::CustomerRepository>(); }
}  // namespace belmo::modules
