/*
 * Describes customers to the json layer, turns a stored customer into its creation form and reads
 * the customer list from a reply. The stored form and the creation form share keys and row order
 * but differ in two ways: whether the id is required, and how some empty fields are written. The
 * list reader goes through the Customer table for each element, so a change to that table also
 * changes which lists are accepted.
 */
#include "records/customer.hpp"

#include "json/read.hpp"

#include <nlohmann/json.hpp>

namespace belmo::records {

// Copies all sixteen fields, id included, so the created customer keeps the identity it is later
// matched by. The initializers have to follow the declaration order of CustomerCreate, and one
// left out would leave its field at the default without any failure at run time.
CustomerCreate creation_of(const Customer& record) {
  return {.id = record.id,
          .name = record.name,
          .identification_number = record.identification_number,
          .dv = record.dv,
          .email = record.email,
          .document_type_id = record.document_type_id,
          .organization_type_id = record.organization_type_id,
          .type_liability_id = record.type_liability_id,
          .municipality_id = record.municipality_id,
          .municipality_code = record.municipality_code,
          .regime_type_id = record.regime_type_id,
          .missing_fields = record.missing_fields,
          .invoice_available = record.invoice_available,
          .phone = record.phone,
          .address = record.address,
          .note = record.note};
}

const json::RecordDesc& json_record_of(const Customer*) {
  using namespace belmo::json;
  using C = Customer;
  // Only "id" and "name" are required when reading. The row order is also the order of the written
  // keys, so a new row changes the output for every customer.
  static const RecordDesc desc{
      "Customer",
      {
          field<&C::id>("id", "id"),
          field<&C::name>("name", "name"),
          field<&C::identification_number>("identificationNumber", "identification_number", Optional),
          field<&C::dv>("dv", "dv", Optional),
          field<&C::email>("email", "email", Optional, OmitWhenNone),
          field<&C::document_type_id>("documentTypeId", "document_type_id", Optional, OmitWhenNone),
          field<&C::organization_type_id>("organizationTypeId", "organization_type_id", Optional, OmitWhenNone),
          field<&C::type_liability_id>("typeLiabilityId", "type_liability_id", Optional),
          field<&C::municipality_id>("municipalityId", "municipality_id", Optional),
          field<&C::municipality_code>("municipalityCode", "municipality_code", Optional),
          field<&C::regime_type_id>("regimeTypeId", "regime_type_id", Optional),
          field<&C::missing_fields>("missingFields", "missing_fields", Optional),
          field<&C::invoice_available>("invoiceAvailable", "invoice_available", Optional),
          field<&C::phone>("phone", "phone", Optional),
          field<&C::address>("address", "address", Optional),
          field<&C::note>("note", "note", Optional),
      }};
  return desc;
}

const json::RecordDesc& json_record_of(const CustomerCreate*) {
  using namespace belmo::json;
  using C = CustomerCreate;
  static const RecordDesc desc{
      "CustomerCreate",
      {
          field<&C::id>("id", "id", Optional),
          field<&C::name>("name", "name"),
          field<&C::identification_number>("identificationNumber", "identification_number", Optional),
          field<&C::dv>("dv", "dv", Optional),
          field<&C::email>("email", "email", Optional),
          field<&C::document_type_id>("documentTypeId", "document_type_id", Optional),
          field<&C::organization_type_id>("organizationTypeId", "organization_type_id", Optional),
          field<&C::type_liability_id>("typeLiabilityId", "type_liability_id", Optional),
          field<&C::municipality_id>("municipalityId", "municipality_id", Optional),
          field<&C::municipality_code>("municipalityCode", "municipality_code", Optional),
          field<&C::regime_type_id>("regimeTypeId", "regime_type_id", Optional),
          field<&C::missing_fields>("missingFields", "missing_fields", Optional),
          field<&C::invoice_available>("invoiceAvailable", "invoice_available", Optional),
          field<&C::phone>("phone", "phone", Optional),
          field<&C::address>("address", "address", Optional),
          field<&C::note>("note", "note", Optional),
      }};
  return desc;
}

const json::RecordDesc& json_record_of(const ReponseCreateCustomerServer*) {
  using namespace belmo::json;
  using R = ReponseCreateCustomerServer;
  static const RecordDesc desc{"ReponseCreateCustomerServer",
                               {
                                   field<&R::result>("result", "result"),
                                   field<&R::sync>("sync", "sync", Optional),
                               }};
  return desc;
}

// The body is a bare array with no wrapping object. The caller gets either the complete list or an
// error, never a partial list, and an empty array gives an empty list.
std::expected<std::vector<Customer>, json::JsonError> customer_list_from_json_text(std::string_view text) {
  return json::parse_json_reply<std::vector<Customer>>(text);
}

}  // namespace belmo::records
