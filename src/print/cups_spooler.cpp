/*
 * Carries out the spooler operations as IPP requests through libcups. Every operation starts from
 * `connect`, and the connection then moves into the object it returns: `CupsJob` streams one
 * document over it, and `CupsQuery` reuses it for repeated polls. On a job the calls must run in
 * the order `start_document`, `write`, `finish_document`, since they are parts of a single
 * request. Connections and replies are owned by smart pointers, while a request passes to
 * `cupsDoRequest`, which frees it.
 */
#include "print/cups_spooler.hpp"

#include <cups/cups.h>

#include <optional>

#include <string>

namespace belmo::print {

namespace {

// The units differ because the library's calls do: `httpConnect2` takes milliseconds and
// `httpSetTimeout` takes seconds.
constexpr int kConnectTimeoutMs = 3000;
constexpr double kReplyTimeoutSeconds = 10.0;

struct HttpCloser {
  void operator()(http_t* http) const { httpClose(http); }
};
using Connection = std::unique_ptr<http_t, HttpCloser>;

struct IppDeleter {
  void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using Ipp = std::unique_ptr<ipp_t, IppDeleter>;

// libcups keeps its last error per thread, so this must be read on the same thread and before
// another library call overwrites it.
SpoolerCode last_error() { return static_cast<SpoolerCode>(cupsLastError()); }

// A new connection to the configured server. The client library remembers
// the server per thread; forgetting it first makes every call read the
// environment again.
Connection connect() {
  cupsSetServer(nullptr);
  const char* server = cupsServer();
  http_t* http = httpConnect2(server, ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, kConnectTimeoutMs, nullptr);
  if (http) httpSetTimeout(http, kReplyTimeoutSeconds, nullptr, nullptr);
  return Connection(http);
}

std::string text_attribute(ipp_attribute_t* attr) {
  // The library's pointer belongs to the reply, so the text is copied out before the reply is
  // freed. A missing attribute gives an empty text.
  const char* text = attr ? ippGetString(attr, 0, nullptr) : nullptr;
  return text ? std::string(text) : std::string();
}

std::vector<std::string> text_attributes(ipp_t* reply, const char* name) {
  std::vector<std::string> texts;
  // `IPP_TAG_ZERO` matches a value of any type, so the lookup goes by name alone.
  ipp_attribute_t* attr = ippFindAttribute(reply, name, IPP_TAG_ZERO);
  for (int i = 0, n = attr ? ippGetCount(attr) : 0; i < n; ++i) {
    if (const char* text = ippGetString(attr, i, nullptr)) texts.emplace_back(text);
  }
  return texts;
}

std::string default_printer(http_t* http) {
  Ipp reply(cupsDoRequest(http, ippNewRequest(IPP_OP_CUPS_GET_DEFAULT), "/"));
  // Any failure gives an empty name, which `list_printers` takes as no default printer.
  if (!reply || ippGetStatusCode(reply.get()) > IPP_STATUS_OK_CONFLICTING) return {};
  return text_attribute(ippFindAttribute(reply.get(), "printer-name", IPP_TAG_NAME));
}

class CupsJob final : public SpoolerJob {
 public:
  CupsJob(Connection http, std::string printer, int id) : http_(std::move(http)), printer_(std::move(printer)), id_(id) {}
  ~CupsJob() override { (void)close(); }

  std::int64_t id() const override { return id_; }

  std::expected<void, SpoolerCode> start_document() override {
    // HTTP "continue" means the server is ready for the document's bytes. The raw format sends
    // them on to the printer unfiltered, and the final 1 marks this as the job's last document.
    if (cupsStartDocument(http_.get(), printer_.c_str(), id_, "Document", CUPS_FORMAT_RAW, 1) != HTTP_STATUS_CONTINUE) {
      return std::unexpected(last_error());
    }
    started_ = true;
    return {};
  }

  std::expected<std::size_t, SpoolerCode> write(std::span<const std::uint8_t> bytes) override {
    // Without a started document there is no open request on the connection that could carry the
    // bytes.
    if (!started_) return std::unexpected(SpoolerCode{IPP_STATUS_ERROR_INTERNAL});
    const auto* data = reinterpret_cast<const char*>(bytes.data());
    if (cupsWriteRequestData(http_.get(), data, bytes.size()) != HTTP_STATUS_CONTINUE) {
      return std::unexpected(last_error());
    }
    // The library takes the whole span or fails, so a partial count is never returned.
    return bytes.size();
  }

  // A job whose document never started is cancelled, so that no empty job
  // stays held in the queue.
  std::expected<void, SpoolerCode> finish_document() override {
    if (!started_) {
      cupsCancelJob2(http_.get(), printer_.c_str(), id_, 0);
      return std::unexpected(last_error());
    }
    // The flag is cleared before the result is known, so a later `write` is refused even when
    // finishing fails. Call this once per job: a second call would enter the cancelling branch
    // above.
    started_ = false;
    if (cupsFinishDocument(http_.get(), printer_.c_str()) > IPP_STATUS_OK_CONFLICTING) return std::unexpected(last_error());
    return {};
  }

  std::expected<void, SpoolerCode> close() override {
    // Closing twice does no harm, which lets the destructor close again. Nothing may be sent
    // through the job afterwards, as its connection is gone.
    http_.reset();
    return {};
  }

 private:
  Connection http_;
  std::string printer_;
  int id_;
  bool started_ = false;
};

class CupsQuery final : public SpoolerQuery {
 public:
  explicit CupsQuery(Connection http) : http_(std::move(http)) {}

  std::expected<JobSnapshot, SpoolerCode> job(std::int64_t id) override {
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0, "/jobs/%lld",
                     static_cast<long long>(id));
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    static const char* const kWanted[] = {"job-state", "job-state-reasons", "job-printer-state-reasons",
                                          "job-printer-state-message"};
    // The count 4 must match the length of `kWanted`; the same holds for the list in
    // `list_printers`.
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 4, nullptr, kWanted);
    Ipp reply(cupsDoRequest(http_.get(), request, "/"));
    if (!reply) return std::unexpected(last_error());
    const ipp_status_t status = ippGetStatusCode(reply.get());
    JobSnapshot snapshot;
    // A server may forget a job that has ended, so "not found" is reported as a snapshot with
    // `gone` set and not as an error.
    if (status == IPP_STATUS_ERROR_NOT_FOUND) {
      snapshot.gone = true;
      return snapshot;
    }
    if (status > IPP_STATUS_OK_CONFLICTING) return std::unexpected(static_cast<SpoolerCode>(status));
    ipp_attribute_t* state = ippFindAttribute(reply.get(), "job-state", IPP_TAG_ENUM);
    // A reply without a state is an error, so that a snapshot's default state is not mistaken for
    // the server's answer.
    if (!state) return std::unexpected(SpoolerCode{IPP_STATUS_ERROR_INTERNAL});
    snapshot.job_state = ippGetInteger(state, 0);
    snapshot.job_reasons = text_attributes(reply.get(), "job-state-reasons");
    snapshot.printer_reasons = text_attributes(reply.get(), "job-printer-state-reasons");
    snapshot.message = text_attribute(ippFindAttribute(reply.get(), "job-printer-state-message", IPP_TAG_ZERO));
    return snapshot;
  }

 private:
  Connection http_;
};

}  // namespace

std::vector<SpoolerPrinter> CupsSpooler::list_printers() {
  std::vector<SpoolerPrinter> printers;
  Connection http = connect();
  // A server that cannot be reached gives an empty list, the same as a server without printers.
  if (!http) return printers;
  ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
  static const char* const kWanted[] = {"printer-name", "printer-make-and-model", "printer-location",
                                        "printer-is-shared"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 4, nullptr, kWanted);
  Ipp reply(cupsDoRequest(http.get(), request, "/"));
  if (!reply || ippGetStatusCode(reply.get()) > IPP_STATUS_OK_CONFLICTING) return printers;

  // The reply holds one attribute group per printer, in the server's order.
  std::optional<SpoolerPrinter> current;
  // Ends the current printer and stores it if it has a name. Calling it with no printer open does
  // nothing, so repeated separators are harmless.
  auto flush = [&] {
    if (current && !current->name.empty()) printers.push_back(std::move(*current));
    current.reset();
  };
  for (ipp_attribute_t* attr = ippFirstAttribute(reply.get()); attr; attr = ippNextAttribute(reply.get())) {
    const char* name = ippGetName(attr);
    // libcups marks the boundary between attribute groups with an attribute that has no name.
    if (!name) {
      flush();
      continue;
    }
    // The reply also carries groups that describe no printer, such as the operation attributes at
    // its start; they must not open an entry.
    if (ippGetGroupTag(attr) != IPP_TAG_PRINTER) continue;
    if (!current) current.emplace();
    const std::string_view key(name);
    if (key == "printer-name") current->name = text_attribute(attr);
    else if (key == "printer-make-and-model") current->driver = text_attribute(attr);
    else if (key == "printer-location") current->location = text_attribute(attr);
    else if (key == "printer-is-shared") current->shared = ippGetBoolean(attr, 0) != 0;
  }
  // The last group need not be followed by a separator, so its printer is stored here.
  flush();

  const std::string fallback = default_printer(http.get());
  // The empty check keeps a failed default lookup from marking a printer as the default.
  for (SpoolerPrinter& p : printers) p.is_default = !fallback.empty() && p.name == fallback;
  return printers;
}

std::expected<std::unique_ptr<SpoolerJob>, SpoolerCode> CupsSpooler::create_job(std::string_view printer) {
  Connection http = connect();
  if (!http) return std::unexpected(last_error());
  // The copy gives the library a null-terminated name, which a `string_view` does not promise.
  const std::string name(printer);
  const int id = cupsCreateJob(http.get(), name.c_str(), "Document", 0, nullptr);
  // Job ids start at 1; zero is the library's sign that no job was created.
  if (id <= 0) return std::unexpected(last_error());
  return std::make_unique<CupsJob>(std::move(http), name, id);
}

// The printer name is not needed, because `CupsQuery` finds a job by its id alone.
std::expected<std::unique_ptr<SpoolerQuery>, SpoolerCode> CupsSpooler::open_query(std::string_view) {
  Connection http = connect();
  if (!http) return std::unexpected(last_error());
  return std::make_unique<CupsQuery>(std::move(http));
}

}  // namespace belmo::print
