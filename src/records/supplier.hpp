// Supplier records: `Supplier` (a supplier as the backend stores it, read from
// remote SUPPLIER events, from the "data" of "update_suppliers" and from the
// backend's supplier list, and written to the front end, the outbox and the
// backend), `SupplierCreate` (the "data" of "create_suppliers", read only),
// `ReponseCreateSupplierServer` (the backend's reply to a supplier create)
// and `SupplierList` (the backend's reply to GET "suppliers", in either of
// its two shapes). Declarations for the json layer; plain values and pure
// functions: any thread.
#pragma once

#include "json/describe.hpp"
#include "json/error.hpp"
#include "records/sync_reply.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::records {

// Written with every key, an absent value as null.
struct Supplier {
  std::string id;
  std::string name;
  std::optional<std::string> phone;  // a text even when it holds only digits
  std::optional<std::string> supplies_note;
  std::optional<std::string> note;

  friend bool operator==(const Supplier&, const Supplier&) = default;
};

// The front end's request for a new supplier; without "id" the suppliers'
// store gives it a fresh identifier.
struct SupplierCreate {
  std::optional<std::string> id;
  std::string name;
  std::optional<std::string> phone;
  std::optional<std::string> supplies_note;
  std::optional<std::string> note;

  friend bool operator==(const SupplierCreate&, const SupplierCreate&) = default;
};

struct ReponseCreateSupplierServer {
  Supplier result;
  std::optional<SyncResponse> sync;  // the write reply's sync page
};

// The shape {"result": [suppliers...]} of the supplier list; other members
// (such as "sync") are skipped. Accepted as an object only.
struct SupplierListWrapped {
  std::vector<Supplier> result;
};

// The wrapped shape is tried first, then a bare array of suppliers; when
// neither reads, "data did not match any variant of untagged enum
// SupplierList" and nothing else. Read only: the front end gets the suppliers
// as a bare array of `Supplier`.
struct SupplierList : json::Untagged<SupplierListWrapped, std::vector<Supplier>> {
  static constexpr std::string_view json_name = "SupplierList";

  // The suppliers, in the order of the reply, whichever shape it had.
  std::vector<Supplier>& suppliers();
};

// The creation form that stores `record` as it stands, its id included (a
// remote create, the full resync).
SupplierCreate creation_of(const Supplier& record);

const json::RecordDesc& json_record_of(const Supplier*);
const json::RecordDesc& json_record_of(const SupplierCreate*);
const json::RecordDesc& json_record_of(const ReponseCreateSupplierServer*);
const json::RecordDesc& json_record_of(const SupplierListWrapped*);

// Reads the reply to GET "suppliers" and gives its suppliers.
std::expected<std::vector<Supplier>, json::JsonError> supplier_list_from_json_text(std::string_view text);

}  // namespace belmo::records
