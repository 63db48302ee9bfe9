// The fake backend as the server behaves for several tills of one business,
// on top of the writes of FakeOutboxApi and the feed of FakeSyncApi. Once
// installed, for every business:
//
// - one change log with a rising seq: every write that changes the server's
//   state appends its events, each carrying the writing device ("createdBy",
//   the request's "x-device-id"; left out with `Options::created_by` off,
//   as the protocol allows), and its reply carries "x-sync-seq" (the
//   last), "x-sync-seq-first" and "x-sync-seq-count" covering exactly the
//   events the request produced; a write that changed nothing (a create sent
//   again, a delete of what is gone, a repeated void) produced no event and
//   carries only "x-sync-seq": the log's current seq;
// - records (products, categories, customers, suppliers, zones, tables,
//   ingredients, orders) as CREATE, UPDATE and DELETE events of their
//   module with the stored record; a finished order as its ORDER EXTRA
//   {"orderId", "paymentMethod"}; order records and events carry a rising
//   "version" per order, or none at all (`Options::order_versions`);
// - a recipe (PUT "inventory/recipes/{productId}") and the company (PUT
//   "company/{id}") last-write-wins in the log's order, as their RECIPE and
//   COMPANY UPDATE events; a recipe's DELETE as RECIPE DELETE;
// - the server's stock per ingredient: an ingredient's create sets it from
//   the record's "stock"; a movement adds its (signed) quantity; a count
//   ("setTo") sets it to its effective stock, the counted value less what
//   the sales created after "countedAt" and already received (and not
//   voided) deducted, its event carrying "setTo", "effectiveStock",
//   "countedAt" and "receivedAt"; a sale's create deducts its products'
//   recipes, except the ingredients whose latest count was counted after
//   the sale's "createdAt": those are listed with their quantity in
//   "stockSkippedByCount" of the reply and of the sale's event; an expense
//   with "inventoryEntries" adds them as "purchase" STOCK_MOVEMENT events
//   (refId the expense); a void (DELETE "sales/{id}") is the sale's DELETE
//   event followed by one "sale_void" STOCK_MOVEMENT per ingredient the
//   server deducted for it (refId the sale), all in the void's own range.
//   The stored ingredient's "stock" follows the server's stock;
// - GET "<path>/{id}" for every entity path of FakeOutboxApi: {"result":
//   the stored record}, or 404 once it is deleted or when it never was.
//
// The options make the server less tidy, each on a caller's choice: a
// request of stock movements refused for good (400, nothing moved), events
// written without "createdBy", and creates whose event the log takes late,
// after the first event that names the record (see `Options`).
//
// Construct after FakeOutboxApi and FakeSyncApi, on the same backend; do not
// use `feed_writes` beside it. Every method may be called from any thread.
#pragma once

#include "support/fake_backend.hpp"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace belmo::support {

class FakeOutboxApi;
class FakeSyncApi;

class FakeServerModel {
 public:
  struct Options {
    bool order_versions = true;  // order records and events carry "version"
    bool created_by = true;      // events name the writing device ("createdBy")
    // A POST "inventory/movements" holding a movement (or count) this
    // answers true for is refused for good: 400 {"message"}, no movement of
    // it applied, no event.
    std::function<bool(const nlohmann::json& movement)> refuses_movement;
    // The events of the record (module, its id: the data's "id", the id a
    // DELETE names, an ORDER EXTRA's "orderId") this answers true for carry
    // no "createdBy".
    std::function<bool(std::string_view module, std::string_view id)> anonymous;
    // A create on `path` of `id` this answers true for is stored and
    // answered at once, but its reply carries only "x-sync-seq" and its
    // CREATE enters the log late: right after the events of the first later
    // write that names the record (a product its category, a table its
    // zone, a sale or a recipe its product, an expense its supplier),
    // before those of a later write of the record itself, or at
    // `release_late`. A create naming a record kept late is never late.
    std::function<bool(std::string_view path, std::string_view id)> late;
  };
  FakeServerModel(FakeBackend& backend, FakeOutboxApi& writes, FakeSyncApi& feed);
  FakeServerModel(FakeBackend& backend, FakeOutboxApi& writes, FakeSyncApi& feed, Options options);
  FakeServerModel(const FakeServerModel&) = delete;
  FakeServerModel& operator=(const FakeServerModel&) = delete;

  // The server's stock of every ingredient it knows.
  std::map<std::string, double> stock(std::string_view business);
  // The business's current seq.
  std::int64_t seq(std::string_view business);
  // The creates still kept out of the log enter it now (in the order they
  // were written).
  void release_late(std::string_view business);

 private:
  Reply write(const Request& request, BusinessState& state, const std::function<Reply()>& route);
  // The late creates `which` answers true for enter the log, in order.
  void release_late_if(BusinessState& state, const std::function<bool(const nlohmann::json&)>& which);

  FakeBackend& backend_;
  FakeSyncApi& feed_;
  Options options_;
};

}  // namespace belmo::support
