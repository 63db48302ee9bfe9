// The backend's small reply envelopes and the small results written for the
// front end:
//  - `ReponseServer`: a write's reply, "result" held as a free JSON value and
//    an optional "sync" page (a `SyncResponse`) to catch up with;
//  - `ReponseDeleteServer`: a delete's reply, both members optional;
//  - `GetAllResponse<T>`: the {"result": [...]} envelope of the entity lists;
//  - `ResponseConnectionUrl`: where the live notice channel connects;
//  - `BlobResponse` and `IdResponse`: command results, written only.
// A failure inside "sync" fails the whole reply. Plain data and pure
// functions: any thread.
#pragma once

#include "json/describe.hpp"
#include "json/error.hpp"
#include "json/read.hpp"
#include "records/sync_reply.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::records {

struct ReponseServer {
  nlohmann::json result;  // required; null is a null value
  std::optional<SyncResponse> sync;

  friend bool operator==(const ReponseServer&, const ReponseServer&) = default;
};

// Declared in the reverse order of `ReponseServer`: sync, then result.
struct ReponseDeleteServer {
  std::optional<SyncResponse> sync;
  std::optional<nlohmann::json> result;  // a JSON null gives none

  friend bool operator==(const ReponseDeleteServer&, const ReponseDeleteServer&) = default;
};

// One envelope per element type, all named "GetAllResponse" in errors.
template <class T>
struct GetAllResponse {
  std::vector<T> result;

  friend bool operator==(const GetAllResponse&, const GetAllResponse&) = default;
};

struct ResponseConnectionUrl {
  std::string url;  // not checked to be an address; may be empty

  friend bool operator==(const ResponseConnectionUrl&, const ResponseConnectionUrl&) = default;
};

struct BlobResponse {
  std::vector<std::uint8_t> bytes;  // written as an array of numbers 0..255
  std::optional<std::string> content_disposition;
};

struct IdResponse {
  std::string id;
};

const json::RecordDesc& json_record_of(const ReponseServer*);
const json::RecordDesc& json_record_of(const ReponseDeleteServer*);
const json::RecordDesc& json_record_of(const ResponseConnectionUrl*);
const json::RecordDesc& json_record_of(const BlobResponse*);
const json::RecordDesc& json_record_of(const IdResponse*);

template <class T>
const json::RecordDesc& json_record_of(const GetAllResponse<T>*) {
  static const json::RecordDesc desc{"GetAllResponse", {json::field<&GetAllResponse<T>::result>("result", "result")}};
  return desc;
}

// Reply bodies: one record and only whitespace after it.
std::expected<ReponseServer, json::JsonError> reponse_server_from_json(std::string_view text);
std::expected<ReponseDeleteServer, json::JsonError> reponse_delete_server_from_json(std::string_view text);
std::expected<ResponseConnectionUrl, json::JsonError> response_connection_url_from_json(std::string_view text);

template <class T>
std::expected<GetAllResponse<T>, json::JsonError> get_all_response_from_json(std::string_view text) {
  return json::parse_json_reply<GetAllResponse<T>>(text);
}

// Compact JSON results for the front end: {"bytes":[37,80],"contentDisposition":null}
// and {"id":"..."}. They cannot fail.
std::string blob_response_to_json(const BlobResponse& blob);
std::string id_response_to_json(const IdResponse& id);

// `ReponseServer { result: Object {...}, sync: Some(SyncResponse { ... }) }`.
std::string reponse_server_debug_fmt(const ReponseServer& reply);

}  // namespace belmo::records
