/*
 * Ties the supplier records to their JSON keys and reduces the two shapes of the supplier list
 * reply to one vector. The `json_record_of` overloads never read their pointer: its type alone
 * selects the table. Reading a list goes through `SupplierList`, whose `suppliers()` finds the
 * shape that was read, and the vector is then moved out to the caller.
 */
#include "records/supplier.hpp"

#include "json/read.hpp"
#include "util/try.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace belmo::records {

// Copies field by field, so `record` is left as it was. The id always ends up present: a plain
// string fills the optional, and even an empty id counts as given, so no fresh one is asked for.
// An absent phone or note stays absent.
SupplierCreate creation_of(const Supplier& record) {
  return {.id = record.id,
          .name = record.name,
          .phone = record.phone,
          .supplies_note = record.supplies_note,
          .note = record.note};
}

const json::RecordDesc& json_record_of(const Supplier*) {
  using namespace belmo::json;
  // Built on the first call and kept until the program ends, so the returned reference stays good;
  // C++ makes that first construction safe across threads.
  static const RecordDesc desc{"Supplier",
                               {
                                   field<&Supplier::id>("id", "id"),
                                   field<&Supplier::name>("name", "name"),
                                   field<&Supplier::phone>("phone", "phone", Optional),
                                   field<&Supplier::supplies_note>("suppliesNote", "supplies_note", Optional),
                                   field<&Supplier::note>("note", "note", Optional),
                               }};
  return desc;
}

const json::RecordDesc& json_record_of(const SupplierCreate*) {
  using namespace belmo::json;
  using S = SupplierCreate;
  // Unlike in `Supplier`, "id" is Optional here, which leaves "name" as the one key a creation
  // form must have.
  static const RecordDesc desc{"SupplierCreate",
                               {
                                   field<&S::id>("id", "id", Optional),
                                   field<&S::name>("name", "name"),
                                   field<&S::phone>("phone", "phone", Optional),
                                   field<&S::supplies_note>("suppliesNote", "supplies_note", Optional),
                                   field<&S::note>("note", "note", Optional),
                               }};
  return desc;
}

const json::RecordDesc& json_record_of(const ReponseCreateSupplierServer*) {
  using namespace belmo::json;
  using R = ReponseCreateSupplierServer;
  static const RecordDesc desc{"ReponseCreateSupplierServer",
                               {
                                   field<&R::result>("result", "result"),
                                   field<&R::sync>("sync", "sync", Optional),
                               }};
  return desc;
}

namespace {

}  // namespace

// The wrapped shape is an object only: its array form would take [[...]] as a
// list of suppliers.
const json::RecordDesc& json_record_of(const SupplierListWrapped*) {
  using namespace belmo::json;
  using W = SupplierListWrapped;
  static const RecordDesc desc{"SupplierListWrapped",
                               {
                                   field<&W::result>("result", "result"),
                               },
                               RecordDesc::ObjectOnly{}};
  return desc;
}

std::vector<Supplier>& SupplierList::suppliers() {
  // `get_if` gives null when the bare array was read, and the vector is then the alternative held.
  // The result refers into `value`, so it lasts only as long as this list.
  if (auto* wrapped = std::get_if<SupplierListWrapped>(&value)) return wrapped->result;
  return std::get<std::vector<Supplier>>(value);
}

std::expected<std::vector<Supplier>, json::JsonError> supplier_list_from_json_text(std::string_view text) {
  auto list = TRY(json::parse_json_reply<SupplierList>(text));
  // `suppliers()` returns an lvalue reference, so without the move the whole vector would be
  // copied out of a local that is about to die.
  return std::move(list.suppliers());
}

}  // namespace belmo::records
