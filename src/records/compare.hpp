// The comparison of a remote entity list with the local list of the same
// type that the full resynchronisation and the supplier backfill run: which
// records only the server has, which only this till has, and which both
// have with different content. It decides nothing: what to create, update
// or delete is the caller's.
//
// Pure and self-contained (no database, no request, no shared state); any
// thread. Instantiated for Category, Zone, Table, Product, Customer, Order,
// Supplier and Ingredient.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace belmo::records {
struct Category;
struct Zone;
struct Table;
struct Product;
struct Customer;
struct Order;
struct Supplier;
struct Ingredient;
}  // namespace belmo::records

namespace belmo::records {

// Each list holds copies of input records, in the order of the list they
// came from.
template <class T>
struct RemoteLocalDiff {
  std::vector<T> only_remote;  // remote records whose identity no local one has
  std::vector<T> only_local;   // local records whose identity no remote one has
  std::vector<T> changed;      // remote copies of records both have, unequal
};

// The identity a record is matched by, compared byte for byte. Always
// present except for an ingredient without an id, which takes part in
// nothing.
std::optional<std::string_view> record_id(const records::Category& r);
std::optional<std::string_view> record_id(const records::Zone& r);
std::optional<std::string_view> record_id(const records::Table& r);
std::optional<std::string_view> record_id(const records::Product& r);
std::optional<std::string_view> record_id(const records::Customer& r);
std::optional<std::string_view> record_id(const records::Order& r);
std::optional<std::string_view> record_id(const records::Supplier& r);
std::optional<std::string_view> record_id(const records::Ingredient& r);

// Whether two records count as the same content: every field exactly, except
// an ingredient's stock and critical stock, which are equal when they differ
// by less than the double-precision machine epsilon (absolutely; a value
// that is not a number equals nothing).
bool same_content(const records::Category& a, const records::Category& b);
bool same_content(const records::Zone& a, const records::Zone& b);
bool same_content(const records::Table& a, const records::Table& b);
bool same_content(const records::Product& a, const records::Product& b);
bool same_content(const records::Customer& a, const records::Customer& b);
bool same_content(const records::Order& a, const records::Order& b);
bool same_content(const records::Supplier& a, const records::Supplier& b);
bool same_content(const records::Ingredient& a, const records::Ingredient& b);

// `local` and `remote`, in this order. A remote record whose identity
// several local records share is compared with the last of them; a remote
// identity given twice is judged once per occurrence.
template <class T>
RemoteLocalDiff<T> diff_id_sets(const std::vector<T>& local, const std::vector<T>& remote);

}  // namespace belmo::records
