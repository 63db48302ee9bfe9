// Customer records: `Customer` (a customer as the backend stores it, read from
// remote CUSTOMER events, from the "data" of "update_customers" and from the
// backend's customer list, and written to the front end, the outbox and the
// backend), `CustomerCreate` (the "data" of "create_customers", read only)
// and `ReponseCreateCustomerServer` (the backend's reply to a customer
// create, read only). Declarations for the json layer: read, write and debug
// them with json/read.hpp, json/write.hpp and json/debug.hpp. Plain values
// and pure functions: any thread.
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

// Every text is kept exactly as it arrived: identification numbers and codes
// are texts even when they hold only digits, and an empty text stays empty.
// Written with "email", "documentTypeId" and "organizationTypeId" left out
// when none; every other absent value is written as null.
struct Customer {
  std::string id;
  std::string name;
  std::optional<std::string> identification_number;
  std::optional<std::string> dv;
  std::optional<std::string> email;
  std::optional<std::string> document_type_id;
  std::optional<std::string> organization_type_id;
  std::optional<std::string> type_liability_id;
  std::optional<std::string> municipality_id;
  std::optional<std::string> municipality_code;
  std::optional<std::string> regime_type_id;
  std::optional<std::string> missing_fields;  // one text, not a list
  std::optional<bool> invoice_available;      // none is not false
  std::optional<std::string> phone;
  std::optional<std::string> address;
  std::optional<std::string> note;

  friend bool operator==(const Customer&, const Customer&) = default;
};

// The front end's request for a new customer: the keys of `Customer`, with
// "id" optional too (the customers' store gives a new customer without one a
// fresh identifier).
struct CustomerCreate {
  std::optional<std::string> id;
  std::string name;
  std::optional<std::string> identification_number;
  std::optional<std::string> dv;
  std::optional<std::string> email;
  std::optional<std::string> document_type_id;
  std::optional<std::string> organization_type_id;
  std::optional<std::string> type_liability_id;
  std::optional<std::string> municipality_id;
  std::optional<std::string> municipality_code;
  std::optional<std::string> regime_type_id;
  std::optional<std::string> missing_fields;
  std::optional<bool> invoice_available;
  std::optional<std::string> phone;
  std::optional<std::string> address;
  std::optional<std::string> note;

  friend bool operator==(const CustomerCreate&, const CustomerCreate&) = default;
};

struct ReponseCreateCustomerServer {
  Customer result;
  std::optional<SyncResponse> sync;  // the write reply's sync page
};

const json::RecordDesc& json_record_of(const Customer*);
const json::RecordDesc& json_record_of(const CustomerCreate*);

// The creation form that stores `record` as it stands, its id included (a
// remote create, the full resync).
CustomerCreate creation_of(const Customer& record);
const json::RecordDesc& json_record_of(const ReponseCreateCustomerServer*);

// The backend's reply to GET "customers": a bare JSON array of customers (an
// object wrapping it is refused); one bad element fails the whole list.
std::expected<std::vector<Customer>, json::JsonError> customer_list_from_json_text(std::string_view text);

}  // namespace belmo::records
