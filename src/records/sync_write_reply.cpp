/*
 * Describes the small reply envelopes and command results, and offers one function for each
 * direction in use: the server replies are read from text, the blob and id results are written to
 * text. The envelopes that carry "sync" nest a `SyncResponse`, which is read by its own table.
 * `ReponseServer` also has a debug form that is built in a buffer sized beforehand.
 */
#include "records/sync_write_reply.hpp"

#include "json/debug.hpp"
#include "json/write.hpp"

#include <nlohmann/json.hpp>

namespace belmo::records {

const json::RecordDesc& json_record_of(const ReponseServer*) {
  using namespace belmo::json;
  // "result" has to be present but may be null, which is kept as a JSON null; only "sync" may be
  // absent.
  static const RecordDesc desc{"ReponseServer",
                               {
                                   field<&ReponseServer::result>("result", "result"),
                                   field<&ReponseServer::sync>("sync", "sync", Optional),
                               }};
  return desc;
}

const json::RecordDesc& json_record_of(const ReponseDeleteServer*) {
  using namespace belmo::json;
  // "sync" is optional but keeps its place in the array form; "result" may be
  // left off the end.
  static const RecordDesc desc{"ReponseDeleteServer",
                               {
                                   field<&ReponseDeleteServer::sync>("sync", "sync", Optional),
                                   field<&ReponseDeleteServer::result>("result", "result", Defaulted),
                               }};
  return desc;
}

const json::RecordDesc& json_record_of(const ResponseConnectionUrl*) {
  using namespace belmo::json;
  // A reply without "url" fails, but an empty one reads, so a caller that is about to connect has
  // to check for that itself.
  static const RecordDesc desc{"ResponseConnectionUrl", {field<&ResponseConnectionUrl::url>("url", "url")}};
  return desc;
}

const json::RecordDesc& json_record_of(const BlobResponse*) {
  using namespace belmo::json;
  // NullWhenNone keeps "contentDisposition" in the output when there is none, so the front end
  // finds both keys in each result.
  static const RecordDesc desc{
      "BlobResponse",
      {
          field<&BlobResponse::bytes>("bytes", "bytes"),
          field<&BlobResponse::content_disposition>("contentDisposition", "content_disposition", Optional,
                                                    NullWhenNone),
      }};
  return desc;
}

const json::RecordDesc& json_record_of(const IdResponse*) {
  using namespace belmo::json;
  static const RecordDesc desc{"IdResponse", {field<&IdResponse::id>("id", "id")}};
  return desc;
}

std::expected<ReponseServer, json::JsonError> reponse_server_from_json(std::string_view text) {
  return json::parse_json_reply<ReponseServer>(text);
}

// An empty object reads as a delete with neither a page nor a result. A "result" of null also
// gives none, so the two cannot be told apart afterwards, unlike in `ReponseServer`.
std::expected<ReponseDeleteServer, json::JsonError> reponse_delete_server_from_json(std::string_view text) {
  return json::parse_json_reply<ReponseDeleteServer>(text);
}

std::expected<ResponseConnectionUrl, json::JsonError> response_connection_url_from_json(std::string_view text) {
  return json::parse_json_reply<ResponseConnectionUrl>(text);
}

// The bytes become decimal numbers with commas, up to four characters for each byte, so the text
// can be several times the size of the blob.
std::string blob_response_to_json(const BlobResponse& blob) { return json::to_json_text(blob); }

std::string id_response_to_json(const IdResponse& id) { return json::to_json_text(id); }

std::string reponse_server_debug_fmt(const ReponseServer& reply) {
  // A sale's reply prints a little under 1 KB: room for that is made at
  // once, rather than by doubling from nothing with a copy each time.
  std::string out;
  // The size is a starting capacity and not a limit: a reply with a long page of events makes the
  // string grow as usual.
  out.reserve(1024);
  // The kind and the address are passed separately and must belong to the same type. The text is
  // added to `out`, which is why the buffer reserved above gets used.
  json::detail::write_debug(json::kind_of<ReponseServer>, &reply, out);
  return out;
}

}  // namespace belmo::records
