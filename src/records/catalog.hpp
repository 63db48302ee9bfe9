// Catalogue records: categories and products as the backend stores them, as
// the front end sends them to the catalogue commands, as remote change events
// carry them, and the backend's create replies. Plain values declared for the
// json layer (parse_json_reply, deserialize_from_value, to_json_text,
// debug_text); safe to use from any thread.
#pragma once

#include "json/describe.hpp"
#include "records/sync_reply.hpp"
#include "records/sync_write_reply.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace belmo::records {

// A category of the catalogue. Written with every key, "ordenIndex" null when
// it has no position.
struct Category {
  std::string id;
  std::string name;
  std::optional<std::uint16_t> orden_index;

  friend bool operator==(const Category&, const Category&) = default;
};

// A category as the front end creates or updates it (and as an update event
// carries it): the identifier may be absent. Read only.
struct CategoryCreate {
  std::optional<std::string> id;
  std::string name;
  std::optional<std::uint16_t> orden_index;

  friend bool operator==(const CategoryCreate&, const CategoryCreate&) = default;
};

// The backend's reply to creating a category. "sync" is the write reply's
// sync page, none when absent or null.
struct ReponseCreateCategoryServer {
  Category result;
  std::optional<SyncResponse> sync;

  friend bool operator==(const ReponseCreateCategoryServer&, const ReponseCreateCategoryServer&) = default;
};

// A product of the catalogue. Written with every key, null for each
// optional field without a value.
struct Product {
  std::string id;
  std::string name;
  std::uint32_t price = 0;
  std::optional<std::string> code;
  std::optional<std::uint32_t> delivery_price;
  std::optional<std::string> category;
  std::optional<std::int32_t> orden_index;
  std::optional<std::string> station_id;

  friend bool operator==(const Product&, const Product&) = default;
};

// A product as the front end creates it: the identifier may be absent, and
// the catalogue then assigns one. Read only.
struct ProductCreate {
  std::optional<std::string> id;
  std::string name;
  std::uint32_t price = 0;
  std::optional<std::string> code;
  std::optional<std::uint32_t> delivery_price;
  std::optional<std::string> category;
  std::optional<std::int32_t> orden_index;
  std::optional<std::string> station_id;

  friend bool operator==(const ProductCreate&, const ProductCreate&) = default;
};

struct ReponseCreateProductServer {
  Product result;
  std::optional<SyncResponse> sync;

  friend bool operator==(const ReponseCreateProductServer&, const ReponseCreateProductServer&) = default;
};

// The category list is a bare JSON array (std::vector<Category>); the product
// list comes wrapped.
using ProductList = GetAllResponse<Product>;

// The creation form that stores `record` as it stands, its id included: the
// one conversion the remote events and the full resync use for a record the
// till does not have yet.
CategoryCreate creation_of(const Category& record);
ProductCreate creation_of(const Product& record);

const json::RecordDesc& json_record_of(const Category*);
const json::RecordDesc& json_record_of(const CategoryCreate*);
const json::RecordDesc& json_record_of(const ReponseCreateCategoryServer*);
const json::RecordDesc& json_record_of(const Product*);
const json::RecordDesc& json_record_of(const ProductCreate*);
const json::RecordDesc& json_record_of(const ReponseCreateProductServer*);

}  // namespace belmo::records
