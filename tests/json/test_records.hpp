// Small records declared for the json layer's tests only.
#pragma once

#include "json/describe.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace belmo::json::testing {

enum class Module { Product, Sale, StockMovement, Unknown };  // catch-all Unknown
enum class Destination { Mesa, Llevar, Delivery };            // no catch-all
enum class Side { Left, Right };                              // two names

struct Event {
  std::string id;
  Module module = Module::Product;
  std::string created_at;
  nlohmann::json data;
  std::optional<std::int64_t> seq;
  std::optional<std::string> created_by;
};

struct Line {
  std::string name;
  std::vector<std::string> tags;  // defaulted
  bool urgent = false;            // defaulted
};

struct Order {
  std::string id;
  Destination destination = Destination::Mesa;
  std::vector<Line> lines;
  std::map<std::string, std::int64_t> totals;  // defaulted
  std::optional<double> ratio;                 // optional, left out when none
};

struct Pair {
  std::string a;
  bool b = false;
};

struct Flags {
  std::optional<bool> on;
  std::optional<Side> side;
};

struct Single {
  std::string id;
};

// Nests itself: in the array form every level opens one array for the record
// and one for its list.
struct Tree {
  std::vector<Tree> children;
};

struct Cursor {
  std::optional<std::int64_t> seq_cursor;  // read leniently
};

struct LineOrMany : OneOrMany<Line> {
  static constexpr std::string_view json_name = "LineOrMany";
};

const EnumDesc& json_enum_of(const Module*);
const EnumDesc& json_enum_of(const Destination*);
const EnumDesc& json_enum_of(const Side*);
const RecordDesc& json_record_of(const Event*);
const RecordDesc& json_record_of(const Line*);
const RecordDesc& json_record_of(const Order*);
const RecordDesc& json_record_of(const Pair*);
const RecordDesc& json_record_of(const Flags*);
const RecordDesc& json_record_of(const Single*);
const RecordDesc& json_record_of(const Tree*);
const RecordDesc& json_record_of(const Cursor*);

}  // namespace belmo::json::testing
