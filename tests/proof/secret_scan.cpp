/*
 * Looks for known secret values in text gathered from a program's output and error-log tables.
 * Texts and secrets go into two process-wide lists behind one mutex, in either order, because
 * nothing is compared until find_secrets runs. It copies both lists, expands each secret into the
 * encodings it could appear in, and searches every text line by line. Both lists keep growing
 * until clear empties them.
 */
#include "proof/secret_scan.hpp"

#include "db/connection.hpp"
#include "support/captured_output.hpp"
#include "util/base64.hpp"
#include "util/url.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <system_error>

namespace belmo::proof {

namespace {

struct Collected {
  std::string source;
  std::string text;
};
struct Secret {
  std::string label;
  std::string value;
};

// Guards both lists below. It is not recursive, so a function that holds it must not call
// collect_output or add_secret. The function-local statics are built on first use, which keeps
// them independent of static initialisation order.
std::mutex& state_mutex() {
  static std::mutex m;
  return m;
}
std::vector<Collected>& collected() {
  static std::vector<Collected> c;
  return c;
}
std::vector<Secret>& secrets() {
  static std::vector<Secret> s;
  return s;
}

// Keeps the forms distinct and in order of insertion; a purely alphanumeric value has the same
// percent, form and JSON encoding, so those collapse into one entry.
void add_form(std::vector<std::string>& forms, std::string form) {
  if (form.empty()) return;
  if (std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(std::move(form));
}

// Percent escapes may be written with either hex case, and the search is case-sensitive: "a%2Fb"
// also needs "a%2fb". Only the two characters after a '%' change, so capitals elsewhere in the
// value survive.
std::string lower_hex_escapes(std::string text) {
  for (size_t i = 0; i + 2 < text.size(); ++i) {
    if (text[i] != '%') continue;
    text[i + 1] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i + 1])));
    text[i + 2] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i + 2])));
  }
  return text;
}

std::string json_escaped(std::string_view value, bool ascii) {
  const std::string quoted =
      nlohmann::json(std::string(value)).dump(-1, ' ', ascii, nlohmann::json::error_handler_t::replace);
  return quoted.substr(1, quoted.size() - 2);
}

// JSON allows "/" to be written as "\/", which nlohmann does not emit itself, so that spelling is
// made here.
std::string slash_escaped(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

// The base64 characters that stand for the secret's bytes alone, whatever
// comes before and after it in the encoded text: one run for each of the
// three alignments a value can have inside a longer encoded value ("id:secret"
// in a Basic header, a token inside an encoded JSON document).
void add_base64_runs(std::vector<std::string>& forms, std::string_view value) {
  for (size_t lead = 0; lead < 3; ++lead) {
    std::string bytes(lead, '\0');
    bytes.append(value);
    const std::string encoded = util::base64_encode(bytes, util::Base64::Standard);
    // Each base64 character carries 6 bits. `first` is the first character free of bits from the
    // leading bytes, `end` the one after the last character filled entirely by known bytes. For an
    // 8-byte value with lead 1, first is 13/6 = 2 and end is 72/6 = 12, so characters 2 to 11 are
    // kept. The partial last character and the padding would change with whatever follows.
    const size_t first = (8 * lead + 5) / 6;
    const size_t end = (8 * bytes.size()) / 6;
    if (end <= first) continue;
    const std::string run = encoded.substr(first, end - first);
    add_form(forms, run);
    std::string url = run;
    std::replace(url.begin(), url.end(), '+', '-');
    std::replace(url.begin(), url.end(), '/', '_');
    add_form(forms, url);
  }
}

// The cast is needed because isalnum is undefined for negative char values. An underscore is not a
// word byte, so "pin_4821" still counts as a whole-word match.
bool is_word_byte(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// The text split in lines, without ANSI colour escapes.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, which must outlive them. A final newline yields one last empty
  // line.
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = text.find('\n', start);
    const size_t stop = end == std::string_view::npos ? text.size() : end;
    lines.push_back(text.substr(start, stop - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// Where `form` starts in `line`, or npos; a short secret counts only as a
// whole word, so that a PIN "4821" is not found inside a port or a time.
size_t find_form(std::string_view line, std::string_view form, bool whole_word, size_t from = 0) {
  // A rejected hit moves the search on by one byte: in "port 14821, pin 4821" the hit at 6 follows
  // a "1" and is refused, the one at 16 is returned.
  for (size_t at = line.find(form, from); at != std::string_view::npos; at = line.find(form, at + 1)) {
    if (!whole_word) return at;
    const bool left = at == 0 || !is_word_byte(line[at - 1]);
    const bool right = at + form.size() >= line.size() || !is_word_byte(line[at + form.size()]);
    if (left && right) return at;
  }
  return std::string_view::npos;
}

// Replaces each occurrence of `form` with the label in angle brackets. A result over 400 bytes is
// cut to a window around the first '<': with it at 500, the window starts at 300.
std::string masked_excerpt(std::string_view line, std::string_view form, std::string_view label, bool whole_word) {
  std::string out;
  size_t from = 0;
  for (size_t at = find_form(line, form, whole_word); at != std::string_view::npos;
       at = find_form(line, form, whole_word, from)) {
    out.append(line.substr(from, at - from));
    out += fmt::format("<{}>", label);
    from = at + form.size();
  }
  out.append(line.substr(from));
  constexpr size_t kLongest = 400;
  if (out.size() > kLongest) {
    const size_t mark = out.find('<');
    const size_t start = mark == std::string::npos || mark < kLongest / 2 ? 0 : mark - kLongest / 2;
    out = (start > 0 ? "…" : "") + out.substr(start, kLongest) + "…";
  }
  return out;
}

}  // namespace

// The raw value comes first, since find_secrets stops at the first form that matches a line.
std::vector<std::string> secret_forms(std::string_view value) {
  std::vector<std::string> forms;
  if (value.empty()) return forms;
  add_form(forms, std::string(value));
  const std::string percent = util::percent_encode_unreserved(value);
  add_form(forms, percent);
  add_form(forms, lower_hex_escapes(percent));
  const std::string form = util::form_urlencode(value);
  add_form(forms, form);
  add_form(forms, lower_hex_escapes(form));
  for (bool ascii : {false, true}) {
    const std::string escaped = json_escaped(value, ascii);
    add_form(forms, escaped);
    add_form(forms, slash_escaped(escaped));
    add_form(forms, json_escaped(escaped, ascii));  // a JSON text kept inside a JSON string
  }
  if (value.size() >= kBase64MinimumLength) add_base64_runs(forms, value);
  return forms;
}

void collect_output(std::string_view source, std::string_view text) {
  if (text.empty()) return;
  std::lock_guard lock(state_mutex());
  collected().push_back({std::string(source), std::string(text)});
}

// A value registered twice keeps its first label, so one leak is not reported under two names.
void add_secret(std::string_view label, std::string_view value) {
  if (value.empty()) return;
  std::lock_guard lock(state_mutex());
  for (const Secret& s : secrets()) {
    if (s.value == value) return;
  }
  secrets().push_back({std::string(label), std::string(value)});
}

std::vector<SecretFinding> find_secrets() {
  std::vector<Collected> texts;
  std::vector<Secret> known;
  {
    // Copying under the lock lets other threads go on adding while the slow search runs.
    std::lock_guard lock(state_mutex());
    texts = collected();
    known = secrets();
  }
  std::vector<SecretFinding> findings;
  for (const Secret& secret : known) {
    const bool whole_word = secret.value.size() < kWholeWordBelow;
    const std::vector<std::string> forms = secret_forms(secret.value);
    for (const Collected& entry : texts) {
      // Colour escapes are removed before the search, as one in the middle of a value would break
      // the match. `plain` has to stay alive for the line views.
      const std::string plain = support::strip_ansi(entry.text);
      for (const std::string_view line : split_lines(plain)) {
        for (const std::string& form : forms) {
          // A short secret's encoded forms are no longer than it and just as
          // likely to turn up by chance: they are looked for as words too.
          if (find_form(line, form, whole_word) == std::string_view::npos) continue;
          findings.push_back({secret.label, entry.source, masked_excerpt(line, form, secret.label, whole_word)});
          // One finding per secret and line is enough, however many forms match.
          break;
        }
      }
    }
  }
  return findings;
}

std::string describe(const std::vector<SecretFinding>& findings) {
  std::string out;
  for (const SecretFinding& f : findings) out += fmt::format("{} in {}: {}\n", f.label, f.source, f.excerpt);
  return out;
}

// Feeds the error_log rows of each .sqlite file under `folder` to collect_output. A database that
// cannot be opened, lacks the table or fails the query is skipped.
void collect_error_logs(std::string_view source, const std::filesystem::path& folder) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return;
  std::vector<std::filesystem::path> files;
  // The error_code overloads avoid exceptions; a failed step ends the walk, and the files found so
  // far are still read.
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) && it->path().extension() == ".sqlite") files.push_back(it->path());
  }
  // Directory order is unspecified; sorting makes the findings come out in the same order each
  // time.
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    auto c = db::Connection::open(file.string(), db::READ_ONLY_OPEN_FLAGS);
    if (!c) continue;
    auto has_table = c->query_one("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'error_log'",
                                  [](const db::Row& r) { return r.int64(0); });
    if (!has_table || *has_table == 0) continue;
    std::string text;
    // Column names are read from the result, so the table's layout need not be known here; a row
    // becomes text such as "id=1 | detail=NULL".
    auto rows = c->query_all("SELECT * FROM error_log ORDER BY rowid", [](const db::Row& r) {
      std::string line;
      for (int i = 0; i < r.column_count(); ++i) {
        if (i > 0) line += " | ";
        line += fmt::format("{}={}", r.column_name(i), r.is_null(i) ? std::string("NULL") : r.text(i));
      }
      return line;
    });
    if (!rows) continue;
    for (const std::string& row : *rows) text += row + "\n";
    collect_output(fmt::format("{} {}", source, std::filesystem::relative(file, folder, ec).string()), text);
  }
}

void clear() {
  std::lock_guard lock(state_mutex());
  collected().clear();
  secrets().clear();
}

}  // namespace belmo::proof
