// Fuzz target: the strict JSON reader, free values and the records read from
// the backend's replies and from stored texts (a sale, the orders list and a
// created order, a sync event page, a stored event, a write's reply), the
// bounded parse of outside texts, and a 2xx reply read as a record with its
// console line (the body masked) when it does not read.
//
// Every input goes through every reader. Properties beyond "no crash, no
// sanitizer finding, no exception": whatever a record reader accepts is
// written by the record's writer and read back to the same record, because
// the till stores and re-reads those texts (a parked event, a queued sale).
#include "fuzz_check.hpp"

#include "http/reply_reader.hpp"
#include "json/bounded.hpp"
#include "json/debug.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "records/order_record.hpp"
#include "records/sale_record.hpp"
#include "records/sync_event.hpp"
#include "records/sync_reply.hpp"
#include "records/sync_write_reply.hpp"
#include "util/log.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace belmo;

void round_trip_sale(const records::Sale& sale) {
  const std::string text = records::sale_to_json_string(sale);
  auto again = json::parse_json_reply<records::Sale>(text);
  BELMO_FUZZ_CHECK(again.has_value());
  BELMO_FUZZ_CHECK(*again == sale);
  (void)records::sale_upload_json(sale);
}

void round_trip_event(const records::Event& event) {
  const std::string text = records::event_to_json(event);
  auto again = records::event_from_json(text);
  BELMO_FUZZ_CHECK(again.has_value());
  BELMO_FUZZ_CHECK(*again == event);
  (void)records::event_debug(event);
  (void)records::json_entity_id(event);
}

void round_trip_order(const records::Order& order) {
  const std::string text = records::order_to_json(order);
  auto again = json::parse_json_reply<records::Order>(text);
  BELMO_FUZZ_CHECK(again.has_value());
  BELMO_FUZZ_CHECK(*again == order);
  (void)records::order_debug_fmt(order);
}

// What an outside text can reach beyond the record readers: the bounded
// parses, the walks and writers of what they built, and the reply reader with
// its console line. Nothing built is nested past the limit.
void bounded_paths(std::string_view text) {
  const nlohmann::json bounded = json::parse_bounded(text);
  if (!bounded.is_discarded()) {
    BELMO_FUZZ_CHECK(json::within_nesting(bounded));
    (void)json::write_json_value(bounded);
    (void)json::debug_value(bounded);
  }
  const nlohmann::ordered_json ordered = json::parse_ordered_bounded(text);
  BELMO_FUZZ_CHECK(ordered.is_discarded() == bounded.is_discarded());
  const nlohmann::json pruned = json::parse_pruned(text);
  if (!bounded.is_discarded()) BELMO_FUZZ_CHECK(pruned == bounded);
  if (!pruned.is_discarded()) (void)json::deserialize_from_value<nlohmann::json>(pruned);

  const std::string logged = http::body_for_log(text);
  BELMO_FUZZ_CHECK(logged.size() <= 160);
  http::HttpReply reply;
  reply.status = 200;
  reply.body = std::string(text);
  (void)http::read_response<records::SyncResponse>(reply);
  (void)http::read_response<records::ReponseServer>(std::move(reply));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (util::log::set_sink([](util::log::Stream, std::string_view) {}), true);
  (void)quiet;
  const std::string spelled = fuzz::spelled_input(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string_view text(spelled);
  bounded_paths(text);

  if (auto ordered = json::parse_ordered_json_value(text)) {
    (void)ordered->dump();
  }
  auto value = json::parse_json_value(text);
  if (value) {
    if (auto sale = records::sale_from_json_value(*value)) round_trip_sale(*sale);
    if (auto order = records::order_from_json_value(*value)) round_trip_order(*order);
    if (auto page = records::sync_response_from_value(*value)) {
      if (page->data) {
        for (const auto& event : *page->data) round_trip_event(event);
      }
    }
    (void)records::lenient_seq_from_json(*value);
  }

  if (auto sale = json::parse_json_reply<records::Sale>(text)) round_trip_sale(*sale);

  if (auto orders = records::orders_from_get_all_json(text)) {
    for (const auto& order : *orders) round_trip_order(order);
    const std::string list = "{\"result\":" + records::orders_to_json(*orders) + "}";
    auto again = records::orders_from_get_all_json(list);
    BELMO_FUZZ_CHECK(again.has_value());
    BELMO_FUZZ_CHECK(*again == *orders);
  }
  if (auto created = records::reponse_create_order_server_from_json(text)) {
    (void)records::reponse_create_order_server_debug_fmt(*created);
  }

  if (auto page = records::sync_response_from_json(text)) {
    (void)records::sync_response_debug(*page);
    if (page->data) {
      for (const auto& event : *page->data) round_trip_event(event);
    }
  }
  if (auto event = records::event_from_json(text)) round_trip_event(*event);

  if (auto reply = records::reponse_server_from_json(text)) {
    (void)records::reponse_server_debug_fmt(*reply);
    if (reply->sync && reply->sync->data) {
      for (const auto& event : *reply->sync->data) round_trip_event(event);
    }
  }
  (void)records::reponse_delete_server_from_json(text);
  return 0;
}
