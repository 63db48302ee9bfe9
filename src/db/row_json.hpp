// Result rows written straight as JSON text: each row as the object the
// record writer (`json::to_json_text`) gives for the record that a by-name
// row decoder reads from it, without building the record. A list of tens of
// thousands of rows is written from the statement into the answer's buffer.
//
// The record's fields are read from the columns named as the fields' snake
// case names (`FieldDesc::name`), with the decoded reads of db::Row: a
// missing column is a column-not-found error; a non-NULL value of another
// storage class than the field's, an integer out of the field's range or text
// that is not UTF-8 is a decode error; NULL is none in an optional field, the
// empty text, 0 or false in a required one. Fields are read in record order
// and the first failure ends the row. A field left out when none is left out
// here too. Only flat records are written this way: texts, booleans,
// integers and optionals of them (any other field is an error at the first
// row).
//
// One writer per run of a statement (it finds its columns at the first row);
// on the statement's thread.
#pragma once

#include "db/connection.hpp"
#include "db/db_error.hpp"
#include "db/row.hpp"
#include "json/describe.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::db {

class RowJsonWriter {
 public:
  explicit RowJsonWriter(const json::RecordDesc& record) : record_(&record) {}
  template <class T>
  static RowJsonWriter of() {
    return RowJsonWriter(json::kind_of<T>.record());
  }

  // Appends the row's object to `out`; on failure `out` may hold part of it.
  std::expected<void, DbError> append(const Row& row, std::string& out);

 private:
  enum class Cell : std::uint8_t { Text, Bool, U8, U16, U32, U64, I8, I16, I32, I64 };
  struct Member {
    std::string key;  // "\"key\":"
    int column = -1;
    Cell cell = Cell::Text;
    bool optional = false;
    bool omit_when_none = false;
  };
  std::expected<void, DbError> plan(const Row& row);

  const json::RecordDesc* record_;
  std::vector<Member> members_;
  bool planned_ = false;
};

// The length of a list's last answer, so that the next one reserves its
// buffer once instead of growing it by copies. Any thread.
class ListSizeHint {
 public:
  // Room for about the last answer and a little more.
  void reserve(std::string& out) const;
  // About the number of rows of the last answer and a little more.
  std::size_t rows() const {
    const std::size_t n = rows_.load(std::memory_order_relaxed);
    return n + n / 16;
  }
  void remember(std::size_t size, std::size_t rows) {
    last_.store(size, std::memory_order_relaxed);
    rows_.store(rows, std::memory_order_relaxed);
  }

 private:
  std::atomic<std::size_t> last_{0};
  std::atomic<std::size_t> rows_{0};
};

// Runs `sql` (no parameters) on `connection` and writes its rows as a JSON
// array of `record`'s objects, in the order read: the text
// `json::to_json_array_text` gives for the records decoded by name.
std::expected<std::string, DbError> rows_as_json_array(Connection& connection, std::string_view sql,
                                                       const json::RecordDesc& record, ListSizeHint* hint = nullptr);

}  // namespace belmo::db
