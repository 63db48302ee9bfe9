/*
 * Reads the cells of a stepped SQLite statement and builds the errors for those that do not fit
 * the type asked for. The strict reads, templates in the header, first have the storage class
 * checked here, then fetch the value, then use the UTF-8 check here for texts; on failure an error
 * builder words the message by Rule, position or name. The class check has to come first, because
 * SQLite leaves a cell's reported type undefined once a read has converted it. Reads by name find
 * their column through a ColumnNames shared by the rows of one run, or by asking the statement
 * when there is none.
 */
#include "db/row.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace belmo::db {

std::string_view storage_class_name(StorageClass c) {
  switch (c) {
    case StorageClass::Integer: return "INTEGER";
    case StorageClass::Real: return "REAL";
    case StorageClass::Text: return "TEXT";
    case StorageClass::Blob: return "BLOB";
    case StorageClass::Null: return "NULL";
  }
  // Reached only by a value outside the enumerators, which a cast from a raw SQLite code could
  // produce.
  return "NULL";
}

namespace detail {
namespace {

// SQLite gives a null pointer when it runs out of memory or the index is out of range; the message
// then shows an empty name.
std::string name_of(sqlite3_stmt* stmt, int index) {
  const char* name = sqlite3_column_name(stmt, index);
  return name != nullptr ? name : "";
}

DbError column_error(ErrorKind kind, sqlite3_stmt* stmt, int index, std::string message) {
  DbError e = DbError::layer(kind, std::move(message));
  e.column_index = index;
  // The name is copied, so the error stays readable after the statement is gone.
  e.column = name_of(stmt, index);
  return e;
}

// A by-position read names the column's position and name; a by-name read
// the column's name, as a decode error.
DbError mismatch(sqlite3_stmt* stmt, int index, Rule rule, StorageClass wanted, StorageClass found) {
  if (rule == Rule::Position) {
    return column_error(ErrorKind::ColumnType, stmt, index,
                        fmt::format("invalid column type {} at index {} (\"{}\"): expected {}",
                                    storage_class_name(found), index, name_of(stmt, index),
                                    storage_class_name(wanted)));
  }
  return column_error(ErrorKind::ColumnDecode, stmt, index,
                      fmt::format("error decoding column \"{}\": mismatched types; SQL type {} is not "
                                  "compatible with a value of storage class {}",
                                  name_of(stmt, index), storage_class_name(wanted),
                                  storage_class_name(found)));
}

}  // namespace

// False means NULL, not failure: read_cell then decides between an empty value and
// null_in_required. A cell holding the integer 5 read as a double passes by position and is
// converted to 5.0, but by name it is a ColumnDecode error.
std::expected<bool, DbError> check_cell(sqlite3_stmt* stmt, int index, StorageClass wanted, Rule rule) {
  const auto found = static_cast<StorageClass>(sqlite3_column_type(stmt, index));
  if (found == StorageClass::Null) return false;
  if (found == wanted) return true;
  // A whole number stored in a NUMERIC or REAL column comes back as INTEGER;
  // the by-position reads accept it for a double.
  if (rule == Rule::Position && wanted == StorageClass::Real && found == StorageClass::Integer) return true;
  return std::unexpected(mismatch(stmt, index, rule, wanted, found));
}

// Takes no Rule because read_cell gets here only by position; by name, a NULL becomes the empty
// value.
DbError null_in_required(sqlite3_stmt* stmt, int index) {
  return column_error(ErrorKind::ColumnType, stmt, index,
                      fmt::format("invalid column type NULL at index {} (\"{}\"): a value is required",
                                  index, name_of(stmt, index)));
}

// For an unsigned 64-bit target, only negative values end here, such as -1.
DbError out_of_range(sqlite3_stmt* stmt, int index, Rule rule, std::int64_t value, std::string_view type) {
  if (rule == Rule::Position) {
    return column_error(ErrorKind::Range, stmt, index,
                        fmt::format("integer {} out of range for {} at index {} (\"{}\")", value, type,
                                    index, name_of(stmt, index)));
  }
  return column_error(ErrorKind::ColumnDecode, stmt, index,
                      fmt::format("error decoding column \"{}\": integer {} out of range for {}",
                                  name_of(stmt, index), value, type));
}

DbError invalid_utf8(sqlite3_stmt* stmt, int index, Rule rule) {
  if (rule == Rule::Position) {
    return column_error(ErrorKind::ColumnType, stmt, index,
                        fmt::format("invalid UTF-8 text at index {} (\"{}\")", index, name_of(stmt, index)));
  }
  return column_error(ErrorKind::ColumnDecode, stmt, index,
                      fmt::format("error decoding column \"{}\": invalid UTF-8", name_of(stmt, index)));
}

bool valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Runs of ASCII, most of what a till stores, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word = 0;
      // Copied rather than read through a cast pointer, since p + i may not be aligned for a
      // 64-bit load.
      std::memcpy(&word, p + i, sizeof word);
      // The mask picks the top bit of each byte, so byte order does not matter. On a hit, i stays
      // at the start of the block and the code below steps through it one character at a time.
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i >= n) break;
    const unsigned char c = p[i];
    if (c < 0x80) { ++i; continue; }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    // The lead byte gives the length and the first bits of the code point: for C3 A9, len is 2 and
    // cp starts at 3, then becomes (3 << 6) | 0x29 = 0xE9. A stray continuation byte (80 to BF) or
    // a lead from F8 up fails at once.
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return false;
    // A sequence cut off by the end of the text is refused before its missing bytes would be read.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      return false;
    }
    i += len;
  }
  return true;
}

std::string_view integer_type_name(bool is_signed, std::size_t bytes) {
  if (is_signed) {
    switch (bytes) {
      case 1: return "a signed 8-bit integer";
      case 2: return "a signed 16-bit integer";
      case 4: return "a signed 32-bit integer";
      default: return "a signed 64-bit integer";
    }
  }
  switch (bytes) {
    case 1: return "an unsigned 8-bit integer";
    case 2: return "an unsigned 16-bit integer";
    case 4: return "an unsigned 32-bit integer";
    default: return "an unsigned 64-bit integer";
  }
}

}  // namespace detail

int Row::column_count() const { return sqlite3_column_count(stmt_); }

std::string_view Row::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name != nullptr ? std::string_view(name) : std::string_view();
}

ColumnNames::ColumnNames(sqlite3_stmt* stmt) {
  const int n = sqlite3_column_count(stmt);
  names_.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(stmt, i);
    std::string_view text = name != nullptr ? std::string_view(name) : std::string_view();
    // Compares with all the names so far, a quadratic cost paid once per run, not per row.
    if (std::find(names_.begin(), names_.end(), text) != names_.end()) unique_ = false;
    names_.emplace_back(text);
  }
}

// With columns id, name, total read in order, each is found at the hint. After total, next_ is 3,
// past the end, so the next row's id is found by the scan, which sets next_ back to 1. A name that
// is not found leaves the hint alone.
std::optional<int> ColumnNames::index_of(std::string_view name) const {
  // With a name twice (a join's two "id"), the first is the one meant, as in
  // a search over the statement: only a unique name may be found at the hint.
  if (unique_ && next_ < names_.size() && names_[next_] == name) return static_cast<int>(next_++);
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) {
      next_ = i + 1;
      return static_cast<int>(i);
    }
  }
  return std::nullopt;
}

std::optional<int> Row::column_index(std::string_view name) const {
  // Both ways give the first column with exactly this name; case counts, unlike in SQL.
  if (names_ != nullptr) return names_->index_of(name);
  const int n = column_count();
  for (int i = 0; i < n; ++i) {
    if (column_name(i) == name) return i;
  }
  return std::nullopt;
}

StorageClass Row::storage_class(int index) const {
  // SQLite's answer for an index out of range is undefined, so such a column reads as NULL, and
  // is_null is true for it.
  if (index < 0 || index >= column_count()) return StorageClass::Null;
  return static_cast<StorageClass>(sqlite3_column_type(stmt_, index));
}

std::int64_t Row::int64(int index) const { return sqlite3_column_int64(stmt_, index); }

double Row::real(int index) const { return sqlite3_column_double(stmt_, index); }

std::string Row::text(int index) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  if (p == nullptr) return {};
  // The size is asked for after the text, because fetching the text may convert the cell and
  // change its byte count. Using that size also keeps any NUL bytes inside the text.
  return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
}

Bytes Row::blob(int index) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  // SQLite gives a null pointer for a zero-length blob too, so here it looks the same as NULL.
  if (p == nullptr) return {};
  return Bytes(p, p + sqlite3_column_bytes(stmt_, index));
}

// None means the index is good; get<T> asks this before it touches the cell.
std::optional<DbError> Row::check_index(int index) const {
  if (index >= 0 && index < column_count()) return std::nullopt;
  DbError e = DbError::layer(ErrorKind::ColumnNotFound, fmt::format("no column at index {}", index));
  e.column_index = index;
  return e;
}

DbError Row::column_not_found(std::string_view name) {
  DbError e = DbError::layer(ErrorKind::ColumnNotFound, fmt::format("no column found for name: {}", name));
  e.column = std::string(name);
  return e;
}

}  // namespace belmo::db
