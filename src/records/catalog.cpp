/*
 * Tells the json layer how the catalogue records look on the wire, and turns stored records into
 * their creation forms. Each json_record_of overload uses its pointer argument only to pick the
 * type and returns a table whose rows tie a member to its wire key. Row order matters: it is the
 * order of written keys and the position of each element in the array form. The tables of the
 * create replies rely on those of Category and Product for their nested "result".
 */
#include "records/catalog.hpp"

#include <nlohmann/json.hpp>

namespace belmo::records {

using json::field;
using json::Optional;
using json::RecordDesc;

// The copied id is always present in the result, even when it is an empty string, since a plain
// string fills the optional. A category with id "c1", name "Drinks" and position 3 gives a form
// with exactly those three values.
CategoryCreate creation_of(const Category& record) {
  return {.id = record.id, .name = record.name, .orden_index = record.orden_index};
}

// Carrying the id over keeps the product matched with the server's copy, because the catalogue
// assigns a new id when the form has none. A member missing from this list would silently take its
// default, for instance a price of 0, so a field added to both structs must be added here too.
ProductCreate creation_of(const Product& record) {
  return {.id = record.id,
          .name = record.name,
          .price = record.price,
          .code = record.code,
          .delivery_price = record.delivery_price,
          .category = record.category,
          .orden_index = record.orden_index,
          .station_id = record.station_id};
}

const RecordDesc& json_record_of(const Category*) {
  // Built once, on the first call, which the language makes safe between threads; the returned
  // reference stays valid until the program ends.
  static const RecordDesc desc{"Category",
                               {
                                   field<&Category::id>("id", "id"),
                                   field<&Category::name>("name", "name"),
                                   field<&Category::orden_index>("ordenIndex", "orden_index", Optional),
                               }};
  return desc;
}

const RecordDesc& json_record_of(const CategoryCreate*) {
  static const RecordDesc desc{"CategoryCreate",
                               {
                                   field<&CategoryCreate::id>("id", "id", Optional),
                                   field<&CategoryCreate::name>("name", "name"),
                                   field<&CategoryCreate::orden_index>("ordenIndex", "orden_index", Optional),
                               }};
  return desc;
}

const RecordDesc& json_record_of(const ReponseCreateCategoryServer*) {
  static const RecordDesc desc{"ReponseCreateCategoryServer",
                               {
                                   field<&ReponseCreateCategoryServer::result>("result", "result"),
                                   field<&ReponseCreateCategoryServer::sync>("sync", "sync", Optional),
                               }};
  return desc;
}

const RecordDesc& json_record_of(const Product*) {
  static const RecordDesc desc{"Product",
                               {
                                   field<&Product::id>("id", "id"),
                                   field<&Product::name>("name", "name"),
                                   field<&Product::price>("price", "price"),
                                   field<&Product::code>("code", "code", Optional),
                                   field<&Product::delivery_price>("deliveryPrice", "delivery_price", Optional),
                                   field<&Product::category>("category", "category", Optional),
                                   field<&Product::orden_index>("ordenIndex", "orden_index", Optional),
                                   field<&Product::station_id>("stationId", "station_id", Optional),
                               }};
  return desc;
}

// Keys and order match the Product table, so the JSON written for a Product can also be read as a
// ProductCreate. Keep the two in step when adding a field.
const RecordDesc& json_record_of(const ProductCreate*) {
  static const RecordDesc desc{"ProductCreate",
                               {
                                   field<&ProductCreate::id>("id", "id", Optional),
                                   field<&ProductCreate::name>("name", "name"),
                                   field<&ProductCreate::price>("price", "price"),
                                   field<&ProductCreate::code>("code", "code", Optional),
                                   field<&ProductCreate::delivery_price>("deliveryPrice", "delivery_price", Optional),
                                   field<&ProductCreate::category>("category", "category", Optional),
                                   field<&ProductCreate::orden_index>("ordenIndex", "orden_index", Optional),
                                   field<&ProductCreate::station_id>("stationId", "station_id", Optional),
                               }};
  return desc;
}

const RecordDesc& json_record_of(const ReponseCreateProductServer*) {
  static const RecordDesc desc{"ReponseCreateProductServer",
                               {
                                   field<&ReponseCreateProductServer::result>("result", "result"),
                                   field<&ReponseCreateProductServer::sync>("sync", "sync", Optional),
                               }};
  return desc;
}

}  // namespace belmo::records
