/*
 * Log output arrives through a sink that appends each rendered piece to its stream's string under
 * the mutex, then wakes the waiters. Readers take the same lock and split the text into lines only
 * on demand.
 */
#include "support/captured_output.hpp"

namespace belmo::support {
namespace {

// A final line end adds no empty line: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    out.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace

std::string strip_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      size_t j = i + 2;
      // parameter and intermediate bytes, then one final byte in @..~
      while (j < text.size() && (static_cast<unsigned char>(text[j]) < 0x40 || static_cast<unsigned char>(text[j]) > 0x7e)) ++j;
      // For "\x1b[31mX", j stops on 'm' and the loop's ++i moves on to 'X'; a sequence without a
      // final byte drops the rest of the text.
      i = j;
      continue;
    }
    out += text[i];
  }
  return out;
}

CapturedOutput::CapturedOutput() {
  util::log::set_sink([this](Stream stream, std::string_view rendered) {
    {
      std::lock_guard lock(mutex_);
      (stream == Stream::Err ? err_ : out_).append(rendered);
    }
    changed_.notify_all();
  });
}

CapturedOutput::~CapturedOutput() { util::log::set_sink({}); }

std::string CapturedOutput::text(Stream stream) const {
  std::lock_guard lock(mutex_);
  return stream == Stream::Err ? err_ : out_;
}

std::vector<std::string> CapturedOutput::lines(Stream stream) const { return split_lines(text(stream)); }

std::vector<std::string> CapturedOutput::plain_lines(Stream stream) const {
  return split_lines(strip_ansi(text(stream)));
}

bool CapturedOutput::wait_for_line(Stream stream, std::string_view fragment, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The condition is tested before the first wait, so a line logged earlier counts. It runs with
  // mutex_ held and therefore reads the strings directly, as text() would lock again.
  return changed_.wait_for(lock, timeout, [&] {
    for (const auto& line : split_lines(strip_ansi(stream == Stream::Err ? err_ : out_))) {
      if (line.find(fragment) != std::string::npos) return true;
    }
    return false;
  });
}

void CapturedOutput::clear() {
  std::lock_guard lock(mutex_);
  out_.clear();
  err_.clear();
}

}  // namespace belmo::support
