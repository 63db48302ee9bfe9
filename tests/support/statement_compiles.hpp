// Counts what SQLite compiles on one connection: a prepare, or a cached
// statement compiled again. SQLite asks a connection's authorizer only while
// it compiles a statement, never while it runs one, so each question is
// noted here. Installing it expires the connection's prepared statements:
// warm them with one run before counting.
#pragma once

#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

namespace belmo::support {

class StatementCompiles {
 public:
  struct Question {
    int action = 0;
    std::string first;                  // a table, pragma or function name
    std::optional<std::string> second;  // a column, or a pragma's value
  };

  explicit StatementCompiles(sqlite3* db) : db_(db) { sqlite3_set_authorizer(db_, &StatementCompiles::note, this); }
  StatementCompiles(const StatementCompiles&) = delete;
  StatementCompiles& operator=(const StatementCompiles&) = delete;
  ~StatementCompiles() { sqlite3_set_authorizer(db_, nullptr, nullptr); }

  const std::vector<Question>& questions() const { return questions_; }
  void clear() { questions_.clear(); }

  // The pragmas compiled with the name `name`: reads (no value) or sets.
  int pragma_reads(const std::string& name) const { return pragmas(name, false); }
  int pragma_sets(const std::string& name) const { return pragmas(name, true); }

  // The questions, one a line, for a failure message.
  std::string text() const {
    std::string out;
    for (const auto& q : questions_) {
      out += std::to_string(q.action) + " " + q.first + (q.second ? " " + *q.second : std::string()) + "\n";
    }
    return out;
  }

 private:
  static int note(void* self, int action, const char* first, const char* second, const char*, const char*) {
    auto* counter = static_cast<StatementCompiles*>(self);
    Question q{action, first != nullptr ? first : "", std::nullopt};
    if (second != nullptr) q.second = second;
    counter->questions_.push_back(std::move(q));
    return SQLITE_OK;
  }

  int pragmas(const std::string& name, bool with_value) const {
    int n = 0;
    for (const auto& q : questions_) {
      if (q.action == SQLITE_PRAGMA && q.first == name && q.second.has_value() == with_value) ++n;
    }
    return n;
  }

  sqlite3* db_;
  std::vector<Question> questions_;
};

}  // namespace belmo::support
