#include "modules/history/day_text.hpp"

#include "db/connection.hpp"
#include "db/row.hpp"
#include "db/statement.hpp"
#include "json/write.hpp"
#include "records/destination.hpp"

#include <sqlite3.h>

#include <array>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>

namespace belmo::history {
namespace {

using records::SaleColumnField;
using namespace std::string_view_literals;

// The sale columns every read of a whole archived sale decodes, in the
// column table's order: the head of each row.
const std::vector<const records::SaleColumn*>& day_text_sale_columns() {
  static const std::vector<const records::SaleColumn*> columns = [] {
    std::vector<const records::SaleColumn*> out;
    for (const records::SaleColumn& column : records::sale_columns()) {
      if (column.decoded && column.in(records::SaleStore::Archive)) out.push_back(&column);
    }
    return out;
  }();
  return columns;
}

// After the sale's columns: the line's, as the line reads take them (the
// product columns are declared INTEGER, so a numeric-looking text would come
// back as a number; they are read back as the texts they were), then the two
// rowids, which tell one sale's rows from the next and a sale without lines
// (a line's rowid is never NULL) from a line.
enum DayLineColumn : int {
  kDayLineId,
  kDayProductId,
  kDayProductName,
  kDayUnitPrice,
  kDayQuantity,
  kDayLineSaleId,
  kDayLineStatus,
  kDaySaleRowid,
  kDayLineRowid,
};
constexpr std::string_view kDayLineSelect =
    "i.id, CAST(i.product_id AS TEXT), CAST(i.product_name AS TEXT), i.product_unit_price, i.quantity, i.sale_id, "
    "i.status, s.rowid, i.rowid";

// Newest sale first, by the compared copy of created_at (the day's window is
// one of instants). Sales of the same instant come as the record path's
// read gets them from that copy's index walked backwards (the one stored
// last first), and each sale's lines in the order they were stored, as its
// join on the sale's index of lines gives them: both orders are spelled out,
// and the same two indexes give them without a sort.
const std::string& day_text_sql() {
  static const std::string sql = [] {
    std::string out = "SELECT ";
    for (const records::SaleColumn* column : day_text_sale_columns()) {
      out += "s.";
      out += column->name;
      out += ", ";
    }
    out += kDayLineSelect;
    out +=
        " FROM sales s LEFT JOIN sale_items i ON i.sale_id = s.id WHERE s.created_at_utc >= ?1 AND s.created_at_utc < ?2 "
        "ORDER BY s.created_at_utc DESC, s.rowid DESC, i.rowid";
    return out;
  }();
  return sql;
}

// The last day's length, so that the next one reserves its buffer once (and
// room past it for a row's largest length, which each row asks for).
std::atomic<std::size_t> g_day_text_length{0};
constexpr std::size_t kDayRowRoom = 1024;

// ---- cells, as the record path's by-name reads take them ----

// A text: TEXT that is UTF-8 (its bytes), or NULL (none). False for any
// other cell.
bool day_text_cell(sqlite3_stmt* stmt, int index, std::optional<std::string_view>& out) {
  switch (sqlite3_column_type(stmt, index)) {
    case SQLITE_NULL: out.reset(); return true;
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
      const auto bytes = static_cast<std::size_t>(sqlite3_column_bytes(stmt, index));
      if (p == nullptr && bytes > 0) return false;
      out = p == nullptr ? std::string_view() : std::string_view(p, bytes);
      return true;
    }
    default: return false;
  }
}

// An unsigned integer field of at most `max`: INTEGER in range, or NULL (0
// where the field is required).
bool day_uint_cell(sqlite3_stmt* stmt, int index, std::uint64_t max, std::uint64_t& out) {
  switch (sqlite3_column_type(stmt, index)) {
    case SQLITE_NULL: out = 0; return true;
    case SQLITE_INTEGER: {
      const std::int64_t value = sqlite3_column_int64(stmt, index);
      if (value < 0 || static_cast<std::uint64_t>(value) > max) return false;
      out = static_cast<std::uint64_t>(value);
      return true;
    }
    default: return false;
  }
}

// ---- writing ----

// How a byte is written in a JSON string: as it is, escaped, or as part of
// a sequence to check for UTF-8.
enum : std::uint8_t { kDayPlain = 0, kDayEscaped = 1, kDayWide = 2 };
constexpr std::array<std::uint8_t, 256> kDayByteKind = [] {
  std::array<std::uint8_t, 256> kinds{};
  for (std::size_t c = 0; c < 0x20; ++c) kinds[c] = kDayEscaped;
  kinds[static_cast<std::size_t>('"')] = kDayEscaped;
  kinds[static_cast<std::size_t>('\\')] = kDayEscaped;
  for (std::size_t c = 0x80; c < 0x100; ++c) kinds[c] = kDayWide;
  return kinds;
}();

// The kinds of the text's bytes, or'ed; none when it is not UTF-8 (which the
// record path refuses to read). Eight bytes at a time while they are plain
// (the identifiers, the times and most names are).
std::optional<std::uint8_t> day_text_kinds(std::string_view text) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  // A byte of the word below 0x20, a quote, a backslash or past 0x7F.
  const auto special = [](std::uint64_t w) {
    const auto zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
    return ((w - 0x20 * kOnes) & ~w & kHighs) | zero_byte(w ^ ('"' * kOnes)) | zero_byte(w ^ ('\\' * kOnes)) |
           (w & kHighs);
  };
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    if (special(word) != 0) break;
  }
  std::uint8_t kinds = kDayPlain;
  for (; i < text.size(); ++i) kinds |= kDayByteKind[static_cast<unsigned char>(text[i])];
  if ((kinds & kDayWide) != 0 && !db::detail::valid_utf8(text)) return std::nullopt;
  return kinds;
}

bool day_text_utf8(const std::optional<std::string_view>& text) { return !text || day_text_kinds(*text); }

std::optional<std::string_view> day_text_view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// A text ready to be written: its bytes between quotes, or null, or (a text
// with a byte to escape, which few have) the JSON string
// `json::append_json_string` made of it in the writer's scratch text.
struct DayString {
  enum class Form : std::uint8_t { Null, Plain, Escaped };
  Form form = Form::Null;
  std::string_view text;     // Plain
  std::size_t at = 0;        // Escaped: where in the scratch text, and how long
  std::size_t length = 0;

  std::size_t bound() const {
    switch (form) {
      case Form::Null: return 4;
      case Form::Plain: return text.size() + 2;
      case Form::Escaped: return length;
    }
    return 0;
  }
};

// The members a sale leaves out while they are none; their texts are UTF-8.
void put_day_credit_note(std::string& out, const std::optional<std::string>& status,
                         const std::optional<std::string>& error) {
  if (status) {
    out += ",\"creditNoteStatus\":"sv;
    json::append_json_string(out, *status);
  }
  if (error) {
    out += ",\"creditNoteError\":"sv;
    json::append_json_string(out, *error);
  }
}

// The most digits an unsigned 64-bit integer takes.
constexpr std::size_t kDayDigits = 20;

char* put_day_bytes(char* p, std::string_view bytes) {
  std::memcpy(p, bytes.data(), bytes.size());
  return p + bytes.size();
}

char* put_day_uint(char* p, std::uint64_t value) { return std::to_chars(p, p + kDayDigits, value).ptr; }

// Appends to `out` what `write` puts through a pointer, at most `bound`
// bytes: one growth check for a whole row instead of one for each piece.
template <class Write>
void append_day_bytes(std::string& out, std::size_t bound, Write&& write) {
  const std::size_t at = out.size();
  out.resize_and_overwrite(at + bound, [&](char* data, std::size_t) {
    return static_cast<std::size_t>(write(data + at) - data);
  });
}

class DayTextWriter {
 public:
  explicit DayTextWriter(DayText& day) : day_(day) {}

  // One row: a new sale's head when the row starts one, then its line if
  // it has one. False when a cell does not read.
  bool row(sqlite3_stmt* stmt) {
    const int lines_at = static_cast<int>(day_text_sale_columns().size());
    const std::int64_t sale_rowid = sqlite3_column_int64(stmt, lines_at + kDaySaleRowid);
    if (day_.sale_count == 0 || sale_rowid != sale_rowid_) {
      if (day_.sale_count > 0) close_sale();
      if (!open_sale(stmt)) return false;
      sale_rowid_ = sale_rowid;
    }
    if (sqlite3_column_type(stmt, lines_at + kDayLineRowid) == SQLITE_NULL) return true;  // a sale without lines
    return line(stmt, lines_at);
  }

  void finish() {
    if (day_.sale_count > 0) close_sale();
    day_.json += ']';
  }

 private:
  // The text as a string of the reply; false when it is not UTF-8. A
  // required text reads NULL as the empty text.
  bool prepare(const std::optional<std::string_view>& cell, bool required, DayString& out) {
    if (!cell) {
      out = required ? DayString{DayString::Form::Plain, {}, 0, 0} : DayString{};
      return true;
    }
    const std::optional<std::uint8_t> kinds = day_text_kinds(*cell);
    if (!kinds) return false;
    if ((*kinds & kDayEscaped) == 0) {
      out = DayString{DayString::Form::Plain, *cell, 0, 0};
      return true;
    }
    const std::size_t at = scratch_.size();
    json::append_json_string(scratch_, *cell);
    out = DayString{DayString::Form::Escaped, {}, at, scratch_.size() - at};
    return true;
  }

  char* put(char* p, const DayString& text) const {
    switch (text.form) {
      case DayString::Form::Null: return put_day_bytes(p, "null"sv);
      case DayString::Form::Plain:
        *p++ = '"';
        p = put_day_bytes(p, text.text);
        *p++ = '"';
        return p;
      case DayString::Form::Escaped: return put_day_bytes(p, std::string_view(scratch_).substr(text.at, text.length));
    }
    return p;
  }

  bool open_sale(sqlite3_stmt* stmt) {
    std::optional<std::string_view> id, created_at, order_number, note, destination, invoice, status_text, error_text;
    std::uint64_t status = 0, payment_method = 0, total = 0;
    const auto& columns = day_text_sale_columns();
    for (std::size_t k = 0; k < columns.size(); ++k) {
      const int index = static_cast<int>(k);
      bool read = true;
      switch (columns[k]->field) {
        case SaleColumnField::Id: read = day_text_cell(stmt, index, id); break;
        case SaleColumnField::CreatedAt: read = day_text_cell(stmt, index, created_at); break;
        case SaleColumnField::Status:
          read = day_uint_cell(stmt, index, std::numeric_limits<std::uint8_t>::max(), status);
          break;
        case SaleColumnField::PaymentMethod:
          read = day_uint_cell(stmt, index, std::numeric_limits<std::uint8_t>::max(), payment_method);
          break;
        case SaleColumnField::OrderNumber: read = day_text_cell(stmt, index, order_number); break;
        case SaleColumnField::Note: read = day_text_cell(stmt, index, note); break;
        case SaleColumnField::Destination: read = day_text_cell(stmt, index, destination); break;
        // Not written, but read (and checked) by the record path.
        case SaleColumnField::SaleTotal:
          read = day_uint_cell(stmt, index, std::numeric_limits<std::uint32_t>::max(), total);
          break;
        case SaleColumnField::ElectronicInvoiceId: read = day_text_cell(stmt, index, invoice); break;
        case SaleColumnField::CreditNoteStatus: read = day_text_cell(stmt, index, status_text); break;
        case SaleColumnField::CreditNoteError: read = day_text_cell(stmt, index, error_text); break;
        case SaleColumnField::SyncedAt:
        case SaleColumnField::InvoicedHint:
        case SaleColumnField::CreatedAtUtc: break;  // bookkeeping, not part of a read sale
      }
      if (!read) return false;
    }
    // NULL and any text but the three fail the record path's read.
    const std::optional<records::Destination> where =
        destination ? records::destination_from_text(*destination) : std::nullopt;
    if (!where) return false;
    // Checked now, written after the lines.
    if (!day_text_utf8(invoice) || !day_text_utf8(status_text) || !day_text_utf8(error_text)) return false;

    scratch_.clear();
    DayString id_text, created_text, number_text, note_text;
    if (!prepare(id, true, id_text) || !prepare(created_at, true, created_text) ||
        !prepare(order_number, false, number_text) || !prepare(note, false, note_text)) {
      return false;
    }
    const std::string_view where_text = records::destination_text(*where);
    constexpr std::string_view kId = ",{\"id\":", kCreatedAt = ",\"createdAt\":", kStatus = ",\"status\":",
                               kPaymentMethod = ",\"paymentMethod\":", kOrderNumber = ",\"orderNumber\":",
                               kNote = ",\"note\":", kDestination = ",\"destination\":\"", kItems = "\",\"items\":[";
    const std::size_t bound = kId.size() + kCreatedAt.size() + kStatus.size() + kPaymentMethod.size() +
                              kOrderNumber.size() + kNote.size() + kDestination.size() + kItems.size() +
                              id_text.bound() + created_text.bound() + number_text.bound() + note_text.bound() +
                              where_text.size() + 2 * kDayDigits;
    const bool first = day_.sale_count == 0;
    append_day_bytes(day_.json, bound, [&](char* p) {
      p = put_day_bytes(p, first ? kId.substr(1) : kId);
      p = put(p, id_text);
      p = put_day_bytes(p, kCreatedAt);
      p = put(p, created_text);
      p = put_day_bytes(p, kStatus);
      p = put_day_uint(p, status);
      p = put_day_bytes(p, kPaymentMethod);
      p = put_day_uint(p, payment_method);
      p = put_day_bytes(p, kOrderNumber);
      p = put(p, number_text);
      p = put_day_bytes(p, kNote);
      p = put(p, note_text);
      p = put_day_bytes(p, kDestination);
      p = put_day_bytes(p, where_text);  // one of three plain words
      return put_day_bytes(p, kItems);
    });

    keep(tail_invoice_, invoice);
    keep(tail_status_, status_text);
    keep(tail_error_, error_text);
    tail_voided_ = records::is_voided(static_cast<std::uint8_t>(status));
    if (tail_voided_) {
      records::Sale sale;
      sale.id = std::string(id.value_or(std::string_view()));
      sale.status = static_cast<std::uint8_t>(status);
      sale.electronic_invoice_id = tail_invoice_;
      sale.credit_note_status = tail_status_;
      sale.credit_note_error = tail_error_;
      day_.voided.push_back(std::move(sale));
    }
    ++day_.sale_count;
    first_line_ = true;
    return true;
  }

  bool line(sqlite3_stmt* stmt, int at) {
    std::optional<std::string_view> id, product_id, product_name, sale_id;
    std::uint64_t unit_price = 0, quantity = 0, status = 0;
    if (!day_text_cell(stmt, at + kDayLineId, id) || !day_text_cell(stmt, at + kDayProductId, product_id) ||
        !day_text_cell(stmt, at + kDayProductName, product_name) ||
        !day_uint_cell(stmt, at + kDayUnitPrice, std::numeric_limits<std::uint32_t>::max(), unit_price) ||
        !day_uint_cell(stmt, at + kDayQuantity, std::numeric_limits<std::uint16_t>::max(), quantity) ||
        !day_text_cell(stmt, at + kDayLineSaleId, sale_id) ||
        !day_uint_cell(stmt, at + kDayLineStatus, std::numeric_limits<std::uint8_t>::max(), status)) {
      return false;
    }
    scratch_.clear();
    DayString id_text, product_text, name_text, sale_text;
    if (!prepare(id, true, id_text) || !prepare(product_id, true, product_text) ||
        !prepare(product_name, true, name_text) || !prepare(sale_id, true, sale_text)) {
      return false;
    }
    constexpr std::string_view kId = ",{\"id\":", kProductId = ",\"productId\":",
                               kProductName = ",\"productName\":", kUnitPrice = ",\"productUnitPrice\":",
                               kTotalPrice = ",\"totalPrice\":", kQuantity = ",\"quantity\":",
                               kSaleId = ",\"saleId\":", kStatus = ",\"status\":";
    const std::size_t bound = kId.size() + kProductId.size() + kProductName.size() + kUnitPrice.size() +
                              kTotalPrice.size() + kQuantity.size() + kSaleId.size() + kStatus.size() + 1 +
                              id_text.bound() + product_text.bound() + name_text.bound() + sale_text.bound() +
                              4 * kDayDigits;
    const bool first = first_line_;
    first_line_ = false;
    append_day_bytes(day_.json, bound, [&](char* p) {
      p = put_day_bytes(p, first ? kId.substr(1) : kId);
      p = put(p, id_text);
      p = put_day_bytes(p, kProductId);
      p = put(p, product_text);
      p = put_day_bytes(p, kProductName);
      p = put(p, name_text);
      p = put_day_bytes(p, kUnitPrice);
      p = put_day_uint(p, unit_price);
      p = put_day_bytes(p, kTotalPrice);
      p = put_day_uint(p, records::line_total(unit_price, quantity));
      p = put_day_bytes(p, kQuantity);
      p = put_day_uint(p, quantity);
      p = put_day_bytes(p, kSaleId);
      p = put(p, sale_text);
      p = put_day_bytes(p, kStatus);
      p = put_day_uint(p, status);
      *p++ = '}';
      return p;
    });
    return true;
  }

  // The texts were checked when the sale was opened.
  void close_sale() {
    std::string& out = day_.json;
    out += "],\"electronicInvoiceId\":"sv;
    if (tail_invoice_) {
      json::append_json_string(out, *tail_invoice_);
    } else {
      out += "null"sv;
    }
    const std::size_t first = out.size();
    put_day_credit_note(out, tail_status_, tail_error_);
    if (tail_voided_) day_.voided_tails.emplace_back(first, out.size());
    out += '}';
  }

  // The members the open sale writes after its lines, kept across its rows
  // (the cells they came from go at the next step), in the buffers of the
  // last sale.
  static void keep(std::optional<std::string>& into, const std::optional<std::string_view>& cell) {
    if (!cell) {
      into.reset();
      return;
    }
    if (!into) into.emplace();
    into->assign(*cell);
  }

  DayText& day_;
  std::string scratch_;
  std::optional<std::string> tail_invoice_;
  std::optional<std::string> tail_status_;
  std::optional<std::string> tail_error_;
  bool tail_voided_ = false;
  std::int64_t sale_rowid_ = 0;
  bool first_line_ = true;
};

}  // namespace

std::optional<DayText> write_day_text(db::Connection& connection, std::string_view from, std::string_view to) {
  auto stmt = connection.cached(day_text_sql());
  if (!stmt) return std::nullopt;
  if (auto bound = (*stmt)->bind_all(from, to); !bound) return std::nullopt;
  DayText day;
  const std::size_t last = g_day_text_length.load(std::memory_order_relaxed);
  day.json.reserve(last + last / 16 + kDayRowRoom);
  day.json += '[';
  DayTextWriter writer(day);
  for (;;) {
    auto step = (*stmt)->step();
    if (!step) return std::nullopt;
    if (*step == db::Step::Done) break;
    if (!writer.row((*stmt)->handle())) return std::nullopt;
  }
  writer.finish();
  g_day_text_length.store(day.json.size(), std::memory_order_relaxed);
  return day;
}

bool rewrite_credit_notes(DayText& day) {
  for (const records::Sale& sale : day.voided) {
    if (!day_text_utf8(day_text_view(sale.credit_note_status)) ||
        !day_text_utf8(day_text_view(sale.credit_note_error))) {
      return false;
    }
  }
  std::string out;
  out.reserve(day.json.size() + day.json.size() / 16);
  std::size_t at = 0;
  for (std::size_t k = 0; k < day.voided.size() && k < day.voided_tails.size(); ++k) {
    auto& [first, last] = day.voided_tails[k];
    out.append(day.json, at, first - at);
    const std::size_t written = out.size();
    put_day_credit_note(out, day.voided[k].credit_note_status, day.voided[k].credit_note_error);
    at = last;
    first = written;
    last = out.size();
  }
  out.append(day.json, at);
  day.json = std::move(out);
  return true;
}

}  // namespace belmo::history
