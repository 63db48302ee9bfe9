// Table-driven reading checks shared by the record tests: each case reads an
// input with one reader and expects "ok" or the reading error's full text.
#pragma once

#include "json/read.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::records::test {

template <class T>
std::string from_text(std::string_view text) {
  auto r = json::parse_json_reply<T>(text);
  return r ? "ok" : r.error().text();
}

template <class T>
std::string from_value(std::string_view text) {
  auto r = json::deserialize_from_value<T>(nlohmann::json::parse(text));
  return r ? "ok" : r.error().text();
}

struct Case {
  std::string input;
  std::function<std::string(std::string_view)> read;
  std::string expected;
};

inline void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.expected) << "input: " << c.input;
}

}  // namespace belmo::records::test
