/*
 * Compares two lists of the same record type by identity and sorts the differences into three
 * lists. diff_id_sets takes each identity from record_id, uses sets of them to find the records
 * present on one side only, then calls same_content on the pairs present on both. With local ids 1
 * and 2 and remote ids 2 and 3, record 1 is only local, 3 is only remote, and the remote 2 is
 * listed as changed if its content differs.
 */
#include "records/compare.hpp"

#include "records/catalog.hpp"
#include "records/customer.hpp"
#include "records/floor.hpp"
#include "records/inventory.hpp"
#include "records/order_record.hpp"
#include "records/supplier.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace belmo::records {
namespace {

// The tolerance is absolute, about 2.2e-16. It makes 0.1 + 0.2 equal to 0.3, which differ by about
// 5.6e-17, but two different values that are both 1 or more are at least one epsilon apart and so
// count as unequal. An infinite value is unequal even to itself, because the difference is not a
// number.
bool within_epsilon(double a, double b) {
  // NaN and infinite differences fail the comparison, so they are unequal.
  return std::fabs(a - b) < std::numeric_limits<double>::epsilon();
}

}  // namespace

// The returned view borrows the record's own string, so it is valid only while the record lives
// and its id is unchanged. Do not keep one taken from a temporary.
std::optional<std::string_view> record_id(const records::Category& r) { return r.id; }
std::optional<std::string_view> record_id(const records::Zone& r) { return r.id; }
std::optional<std::string_view> record_id(const records::Table& r) { return r.id; }
std::optional<std::string_view> record_id(const records::Product& r) { return r.id; }
std::optional<std::string_view> record_id(const records::Customer& r) { return r.id; }
std::optional<std::string_view> record_id(const records::Order& r) { return r.id; }
std::optional<std::string_view> record_id(const records::Supplier& r) { return r.id; }
std::optional<std::string_view> record_id(const records::Ingredient& r) {
  // Only a missing id gives no identity; an id that is present but empty still counts as one.
  if (!r.id) return std::nullopt;
  return std::string_view(*r.id);
}

// Category and Product have a defaulted operator==, so a member added to either joins the
// comparison without a change here.
bool same_content(const records::Category& a, const records::Category& b) { return a == b; }
bool same_content(const records::Zone& a, const records::Zone& b) { return a == b; }
bool same_content(const records::Table& a, const records::Table& b) { return a == b; }
bool same_content(const records::Product& a, const records::Product& b) { return a == b; }
bool same_content(const records::Customer& a, const records::Customer& b) { return a == b; }
bool same_content(const records::Order& a, const records::Order& b) { return a == b; }
bool same_content(const records::Supplier& a, const records::Supplier& b) { return a == b; }
// Spelled out by field because of the two tolerant comparisons; a new ingredient field is ignored
// until it is added here.
bool same_content(const records::Ingredient& a, const records::Ingredient& b) {
  return a.id == b.id && a.name == b.name && a.stokeable == b.stokeable && a.unit == b.unit &&
         within_epsilon(a.stock, b.stock) && within_epsilon(a.critical_stock, b.critical_stock);
}

template <class T>
RemoteLocalDiff<T> diff_id_sets(const std::vector<T>& local, const std::vector<T>& remote) {
  // The views point into the inputs, which outlive this call.
  std::unordered_set<std::string_view> local_ids;
  std::unordered_set<std::string_view> remote_ids;
  local_ids.reserve(local.size());
  remote_ids.reserve(remote.size());
  for (const T& r : local) {
    if (auto id = record_id(r)) local_ids.insert(*id);
  }
  for (const T& r : remote) {
    if (auto id = record_id(r)) remote_ids.insert(*id);
  }

  RemoteLocalDiff<T> diff;
  for (const T& r : local) {
    // Tests the other side's set only, so two local records sharing an unmatched id are both
    // listed.
    if (auto id = record_id(r); id && !remote_ids.contains(*id)) diff.only_local.push_back(r);
  }
  for (const T& r : remote) {
    if (auto id = record_id(r); id && !local_ids.contains(*id)) diff.only_remote.push_back(r);
  }

  // The last local record of an identity is the one compared.
  std::unordered_map<std::string_view, const T*> by_id;
  by_id.reserve(local.size());
  for (const T& r : local) {
    // insert_or_assign replaces an earlier entry, where a plain insert would keep the first one.
    // The stored pointers stay valid because `local` is not modified.
    if (auto id = record_id(r)) by_id.insert_or_assign(*id, &r);
  }
  // Without any local identity there is no pair left to compare.
  if (by_id.empty()) return diff;
  for (const T& r : remote) {
    const auto id = record_id(r);
    if (!id) continue;
    const auto found = by_id.find(*id);
    if (found != by_id.end() && !same_content(*found->second, r)) diff.changed.push_back(r);
  }
  return diff;
}

// The template body is visible only in this file, so each record type needs its instantiation
// here. A new type also needs its own record_id and same_content overloads and its full definition
// included above.
template RemoteLocalDiff<records::Category> diff_id_sets(const std::vector<records::Category>&,
                                                         const std::vector<records::Category>&);
template RemoteLocalDiff<records::Zone> diff_id_sets(const std::vector<records::Zone>&,
                                                     const std::vector<records::Zone>&);
template RemoteLocalDiff<records::Table> diff_id_sets(const std::vector<records::Table>&,
                                                      const std::vector<records::Table>&);
template RemoteLocalDiff<records::Product> diff_id_sets(const std::vector<records::Product>&,
                                                        const std::vector<records::Product>&);
template RemoteLocalDiff<records::Customer> diff_id_sets(const std::vector<records::Customer>&,
                                                         const std::vector<records::Customer>&);
template RemoteLocalDiff<records::Order> diff_id_sets(const std::vector<records::Order>&,
                                                      const std::vector<records::Order>&);
template RemoteLocalDiff<records::Supplier> diff_id_sets(const std::vector<records::Supplier>&,
                                                         const std::vector<records::Supplier>&);
template RemoteLocalDiff<records::Ingredient> diff_id_sets(const std::vector<records::Ingredient>&,
                                                           const std::vector<records::Ingredient>&);

}  // namespace belmo::records
