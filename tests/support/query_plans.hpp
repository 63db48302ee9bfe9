// The full-table reads of large tables in a statement's plan, as a test of
// background work looks for them: a full scan holds the writer for as long
// as the table is long, and a sale waits behind it.
#pragma once

#include "db/connection.hpp"

#include <sqlite3.h>

#include <cctype>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace belmo::support {

// The sum over every statement prepared on `connection` (its cache keeps
// what it ran) of SQLite's counter `op` (SQLITE_STMTSTATUS_*), so far.
inline long long statement_status_total(db::Connection& connection, int op) {
  long long total = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(connection.handle(), nullptr); s != nullptr;
       s = sqlite3_next_stmt(connection.handle(), s)) {
    total += sqlite3_stmt_status(s, op, 0);
  }
  return total;
}

// The tables a statement names, by the name its plan gives them (an alias
// when it has one).
inline std::map<std::string, std::string> tables_by_plan_name(const std::string& sql) {
  static const std::regex from(R"((?:FROM|JOIN|UPDATE|INTO)\s+(\w+)(?:\s+(?:AS\s+)?(\w+))?)", std::regex::icase);
  static const std::set<std::string> keywords = {"WHERE", "SET", "ON", "JOIN", "LEFT", "INNER", "ORDER", "GROUP",
                                                 "LIMIT", "VALUES", "USING", "AS", "CROSS", "SELECT", "AND", "WHEN"};
  std::map<std::string, std::string> out;
  for (auto it = std::sregex_iterator(sql.begin(), sql.end(), from); it != std::sregex_iterator(); ++it) {
    const std::string table = (*it)[1];
    out[table] = table;
    std::string alias = (*it)[2];
    std::string upper = alias;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (!alias.empty() && !keywords.contains(upper)) out[alias] = table;
  }
  return out;
}

// The detail lines of the plan of `sql` on `connection`, or, when it cannot
// be prepared there, a "no plan" line in `failure`.
struct QueryPlan {
  std::vector<std::string> details;
  std::string failure;
};

inline QueryPlan query_plan(db::Connection& connection, const std::string& sql) {
  QueryPlan plan;
  // Prepared raw: the plan needs no value bound.
  const std::string explain = "EXPLAIN QUERY PLAN " + sql;
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(connection.handle(), explain.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    plan.failure = std::string("no plan: ") + sqlite3_errmsg(connection.handle());
    sqlite3_finalize(raw);
    return plan;
  }
  while (raw != nullptr && sqlite3_step(raw) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(raw, 3);
    plan.details.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
  }
  sqlite3_finalize(raw);
  return plan;
}

// The full scans of the tables of `large` in the plan of `sql` on
// `connection` (a "no plan" line when it cannot be prepared there).
inline std::vector<std::string> large_scans(db::Connection& connection, const std::string& sql,
                                            const std::set<std::string>& large) {
  std::vector<std::string> scans;
  const QueryPlan plan = query_plan(connection, sql);
  if (!plan.failure.empty()) return {plan.failure};
  const std::vector<std::string>& details = plan.details;
  const auto tables = tables_by_plan_name(sql);
  static const std::regex scan(R"(^SCAN (\w+))");
  for (const std::string& detail : details) {
    std::smatch m;
    if (!std::regex_search(detail, m, scan)) continue;
    const auto named = tables.find(m[1]);
    const std::string table = named != tables.end() ? named->second : std::string(m[1]);
    if (large.contains(table)) scans.push_back(detail);
  }
  return scans;
}

// What the recorded statements' plans show (db::testing::prepared_sql):
// each statement run on one of `files` (a file's name -> a connection to
// it), but those `allowed` whole, read for full scans of `large` tables.
struct RecordedPlans {
  std::set<std::string> files_seen;  // the files some statement was looked at on
  std::size_t faults = 0;
  std::string listed;  // one line a scan: its plan line and its statement
};

inline RecordedPlans scan_recorded_plans(const std::map<std::string, db::Connection*>& files,
                                         const std::map<std::string, std::string>& allowed,
                                         const std::set<std::string>& large) {
  RecordedPlans out;
  for (const auto& [file, sql] : db::testing::prepared_sql()) {
    const auto on = files.find(file);
    if (on == files.end() || allowed.contains(sql)) continue;
    out.files_seen.insert(file);
    for (const std::string& detail : large_scans(*on->second, sql, large)) {
      ++out.faults;
      out.listed += "\n  " + detail + "  <-  " + sql;
    }
  }
  return out;
}

}  // namespace belmo::support
