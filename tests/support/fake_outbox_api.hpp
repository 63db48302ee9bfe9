// The resources the upload queue reaches on the fake backend, with server
// state per business (the "bid" of the bearer token):
//
// - per-entity writes: POST "<path>", PUT "<path>/{id}", DELETE "<path>/{id}"
//   for every entity path of the queue ("sales", "orders", "products",
//   "categories", "customers", "suppliers", "expenses", "zones", "tables",
//   "ingredients", "inventory/recipes", "inventory/movements", "company"),
//   each answering the write envelope {"result": <the server's copy>} with an
//   "x-sync-seq" header (unless turned off);
// - PUT "orders/sync/finish/{id}" (a finished order, like one whose sale
//   "order-<id>" is held, refuses later changes with the coded 409
//   "ORDER_FINISHED"); a deleted product refuses updates with
//   "PRODUCT_DELETED";
// - POST "sales" and POST "sales/batch", idempotent on the sale id: a sale is
//   recorded once, and sent again it is "duplicated" (with the order's
//   "orderId" when the sale of an order came first from another device: the
//   server keeps one sale per order); sales can be scripted
//   as rejected (with or without a code) or as copies of an order already
//   charged elsewhere ("duplicatedDetails" with the "orderId");
// - GET "sync/health", with or without "prunedThroughSeq" and "capabilities",
//   with the business's "currentSeq" unless the set reply holds one.
// - POST "sales/reconcile" {"businessDay", "saleIds", "clientTotal"}: the
//   day's stored sales (by the business day of their "createdAt") against
//   the client's, as {"missingOnServer", "missingOnClient", "serverCount",
//   "serverTotal", "verified", "voidedOnServer"}.
// - GET "sales/closing-config": {"timezone", "dayCutoff"} (settable; default
//   "America/Bogota" and "03:00").
// - GET "sales-resumen/by-day/{ms}": {"result": {"sales": [...]}}, the stored
//   sales whose createdAt falls in the business day (local zone of the
//   process, 03:00 cut) of that instant, in id order; a voided one carries
//   "status": 2.
// - GET "sales/credit-note-status?ids=a,b": {"result": {id: {"creditNoteStatus",
//   "creditNoteError"}}} for the asked ids that have a state set with
//   set_credit_note_state; 404 (a backend without the resource) until the
//   first state is set.
// - GET "business/{id}/audit-log": {"businessId": <the id as one decoded
//   segment>, "query": <the raw query>}, an echo of what arrived.
// - GET "suppliers": the server's suppliers in id order, as {"result": [...]}
//   or, when asked, as the bare array.
// - GET "expenses" with "limit" and "cursor": the server's expenses in id
//   order, {"result": [...], "nextCursor": <the page's last id>} while more
//   follow (no "nextCursor" on the last page). Expense writes answer the
//   whole Expense ("source": "manual", "createdAt", "createdBy": null,
//   "inventoryMovementIds": [] added to what was sent) and "inventoryError".
//
// A create keeps the client's id unless server ids are turned on for its
// path; then the server gives "srv-<path>-<n>" and maps the client's id to
// it, so a repeated create is answered with the same record. References can
// be required (a table's zone, a sale's products): a write naming an id the
// server lacks is refused with 400 and "<prefix> <id>" as its message.
//
// Install on a FakeBackend before requests arrive; the object stops the
// backend's serving when destroyed. Every method may be called from any
// thread.
#pragma once

#include "support/fake_backend.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::support {

// A stored sale as the backend lists it (the day listing, the sales list):
// its members without nulls, items cut down to product, name, unit price and
// quantity, "status" 2 when voided.
nlohmann::json listed_sale(const nlohmann::json& stored, bool voided);

class FakeOutboxApi {
 public:
  // The entity paths served (the POST/PUT/DELETE resources).
  static const std::vector<std::string>& entity_paths();

  explicit FakeOutboxApi(FakeBackend& backend);
  FakeOutboxApi(const FakeOutboxApi&) = delete;
  FakeOutboxApi& operator=(const FakeOutboxApi&) = delete;

  // ---- behaviour ----

  // Creates on `path` get a server id ("srv-<path>-<n>", "/" as "-").
  void assign_server_ids(const std::string& path, bool on = true);
  // "x-sync-seq" on every write reply (on by default).
  void send_sequence_headers(bool on);
  // The body of "sync/health" replies; nothing: 404. Default: health_reply().
  void set_health(std::optional<nlohmann::json> reply);
  // The body of "sales/closing-config" replies; nothing: 404. Default:
  // {"timezone": "America/Bogota", "dayCutoff": "03:00"}.
  void set_closing_config(std::optional<nlohmann::json> reply);
  // {"status": "ok"} plus "prunedThroughSeq" (0) when `pruned`, plus
  // "capabilities": {"saleVoidCreditNote": credit_notes} when given.
  static nlohmann::json health_reply(bool pruned = true, std::optional<bool> credit_notes = true);

  // GET "suppliers" answers the bare array instead of {"result": [...]}.
  void list_suppliers_bare(bool on);

  // Expense writes answer "inventoryError": on (false by default).
  void answer_inventory_error(bool on);
  // GET "expenses" pages hold at most `size` expenses (1000 by default).
  void set_expense_page_size(std::size_t size);
  // The `page`-th GET "expenses" from now (1: the next) answers `status`.
  void fail_expense_page(int page, int status = 500);

  // The sale is refused (single: 409 with the code, or 400 with the reason as
  // message; batch: listed in "rejected") until cleared.
  void reject_sale(const std::string& sale_id, std::string reason, std::optional<std::string> code = std::nullopt);
  void clear_sale_rejections();
  // The sale copies an order charged elsewhere: answered "duplicated" with
  // that "orderId" (in the batch: "duplicated" plus "duplicatedDetails"),
  // never recorded.
  void duplicate_of_order(const std::string& sale_id, std::string order_id);
  // "stockSkippedByCount" for the sale (single: in "result"; batch: keyed by
  // sale id).
  void skip_stock_by_count(const std::string& sale_id, nlohmann::json skipped);

  // Writes on `path` whose body has a text `field` naming an id absent from
  // `referenced_path` are refused: 400 {"message": "<prefix> <id>"}. For
  // sales, `field` is looked up in each element of "items" too, for
  // expenses in each of "inventoryEntries" ("Insumo(s) no encontrado(s):").
  void require_reference(const std::string& path, const std::string& field, const std::string& referenced_path,
                         const std::string& prefix);

  // Creates on `path` ("inventory/movements", "expenses") whose body
  // `refused` picks are refused for good, every time until cleared: 400
  // {"message": message}, nothing stored.
  using BodyTest = std::function<bool(const nlohmann::json& body)>;
  void refuse_creates(const std::string& path, BodyTest refused, std::string message);
  void clear_create_refusals();

  // Scripted refusals, answered before the routes (FakeBackend scripts, so
  // clear_scripts removes them): a coded error body {"code", "message"}.
  void refuse_with_code(const std::string& method, const PathPattern& pattern, int status, const std::string& code,
                        const std::string& message, int times = 1);
  // 400 {"message": "Producto no encontrado: a, b"}.
  void refuse_missing_products(const std::string& method, const PathPattern& pattern,
                               const std::vector<std::string>& ids, int times = 1);

  // The next `times` requests `method` on `route` ("sales/batch", "zones",
  // "tables/{id}") are carried out and then held for `hold` before their
  // reply goes: with a client time limit shorter than `hold`, the reply of a
  // committed write is lost.
  void lose_reply_after_commit(const std::string& method, const std::string& route, std::chrono::milliseconds hold,
                               int times = 1);

  // Called after every write a route answered with a sequence number, on
  // the serving thread with the business's state locked: the request, the
  // state, the reply and its "x-sync-seq".
  using WriteObserver = std::function<void(const Request&, BusinessState&, const Reply&, std::int64_t)>;
  void observe_writes(WriteObserver observer);

  // Hands every write to `model` in place of its route: the model is called
  // on the serving thread with the business's state locked, runs the route
  // through `route` when it wants to, and answers the reply. While a model
  // is set, write replies carry no sequence headers of their own: the model
  // numbers what the write produced.
  using WriteModel = std::function<Reply(const Request&, BusinessState&, const std::function<Reply()>& route)>;
  void model_writes(WriteModel model);

  // ---- server state (read by tests) ----

  // The server's record of an entity, by server id or by the client's id.
  std::optional<nlohmann::json> record(std::string_view business, std::string_view path, std::string_view id);
  // The server ids stored on `path`.
  std::vector<std::string> ids(std::string_view business, std::string_view path);
  // The server id a client's id was given.
  std::optional<std::string> server_id_for(std::string_view business, std::string_view path,
                                           std::string_view client_id);
  // How many times the sale was recorded (stored the first time; 0 or 1 for
  // a sound client and server) and how many times it arrived at all (single
  // or batch, duplicates included).
  int sale_recorded_count(std::string_view business, std::string_view sale_id);
  int sale_arrival_count(std::string_view business, std::string_view sale_id);
  // The same for every sale of a business at once, read from its state
  // (for a caller that holds it locked already): how many sales are held,
  // how many arrivals there were in all, and how many sales were recorded
  // or arrived more than once.
  struct SaleTally {
    std::size_t held = 0;
    long arrivals = 0;
    long recorded_again = 0;
    long arrived_again = 0;
  };
  static SaleTally sale_tally(const BusinessState& state);
  // How many creates of the entity were stored (by the client's id).
  int create_count(std::string_view business, std::string_view path, std::string_view client_id);
  // Every write served (routes only, scripts excluded), as "METHOD path id"
  // in arrival order ("POST zones zone-1", "PUT tables srv-tables-1",
  // "POST sales/batch s1,s2").
  std::vector<std::string> writes(std::string_view business);
  bool voided(std::string_view business, std::string_view sale_id);

  // The credit-note state "sales/credit-note-status" reports for a sale
  // ({"creditNoteStatus": ..., "creditNoteError": ...}, any business).
  void set_credit_note_state(const std::string& sale_id, nlohmann::json state);

 private:
  struct Reference {
    std::string path;
    std::string field;
    std::string referenced_path;
    std::string prefix;
  };
  struct SaleRule {
    std::optional<std::string> reject_reason;
    std::optional<std::string> reject_code;
    std::optional<std::string> duplicate_order;
    std::optional<nlohmann::json> stock_skipped;
  };
  struct CreateRefusal {
    std::string path;
    BodyTest refused;
    std::string message;
  };
  struct LostReply {
    std::string method;
    std::string route;
    std::chrono::milliseconds hold;
    int remaining;
  };
  struct Settings {
    std::set<std::string> server_id_paths;
    bool sequence = true;
    bool modelled = false;  // a write model numbers the replies
    bool bare_supplier_list = false;
    bool inventory_error = false;
    std::size_t expense_page_size = 1000;
    int failing_expense_page = 0;  // counted from the last fail_expense_page
    int failing_expense_status = 500;
    std::optional<nlohmann::json> health;
    std::optional<nlohmann::json> closing_config =
        nlohmann::json{{"timezone", "America/Bogota"}, {"dayCutoff", "03:00"}};
    std::map<std::string, SaleRule> sales;
    std::vector<Reference> references;
    std::vector<CreateRefusal> create_refusals;
    std::map<std::string, nlohmann::json> credit_note_states;
  };
  Settings settings() const;
  void serve(const std::string& method, const std::string& route,
             std::function<Reply(const Request&, BusinessState&)> handler);
  std::optional<std::chrono::milliseconds> take_lost_reply(const std::string& method, const std::string& route);

  Reply create(const std::string& path, const Request& request, BusinessState& state);
  Reply update(const std::string& path, const Request& request, BusinessState& state);
  Reply remove(const std::string& path, const Request& request, BusinessState& state);
  Reply finish_order(const Request& request, BusinessState& state);
  Reply sale(const Request& request, BusinessState& state);
  Reply sale_batch(const Request& request, BusinessState& state);
  Reply sale_void(const Request& request, BusinessState& state);
  Reply expense_page(const Request& request, BusinessState& state);
  Reply sales_by_day(const Request& request, BusinessState& state);
  Reply credit_note_status(const Request& request, BusinessState& state);
  Reply write_reply(int status, nlohmann::json body, BusinessState& state, const Settings& settings) const;

  FakeBackend& backend_;
  mutable std::mutex mutex_;
  Settings settings_;
  std::vector<LostReply> lost_replies_;
  WriteObserver write_observer_;
  WriteModel write_model_;
  int expense_pages_served_ = 0;
  StopsServing stops_serving_;  // last: destroyed first
};

}  // namespace belmo::support
