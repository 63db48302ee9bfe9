// config.toml <-> Config. Reading is strict and all-or-nothing: a value of
// the wrong kind anywhere, or a missing required key, rejects the whole
// document (unknown keys are skipped). Writing produces the file's fixed
// layout. Pure functions of their input: no file, no lock; any thread.
#pragma once

#include "config/config.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace belmo::config {

// The record held by a TOML document, or the reader's error text
// ("missing field `order_product`", "invalid type: string, expected an
// integer for key `last_seq` at line 12 column 12", a TOML syntax error).
std::expected<Config, std::string> config_from_toml(std::string_view text);

// The document of the record: the plain keys in declaration order (absent
// optional keys left out), then `ticket`, the map entries, and
// `bootstrap_backoff`, each table after an empty line. Fails only for texts
// that are not valid UTF-8.
std::expected<std::string, std::string> config_to_toml(const Config& config);

}  // namespace belmo::config
