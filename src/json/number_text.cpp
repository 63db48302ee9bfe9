/*
 * Turns doubles into text in three forms and checks UTF-8. The float forms settle non-finite
 * values, the sign and zero first, because decompose needs a finite non-zero value; its digits and
 * point then go to positional or exponential. They differ in what they write for non-finite values
 * and in when, if at all, they use an exponent.
 */
#include "json/internal.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace belmo::json::detail {
namespace {

// The shortest decimal digits of |v| and the position of the decimal point:
// |v| = 0.DIGITS x 10^point. v must be finite and non-zero.
struct Decimal {
  std::string digits;
  int point = 0;
};

Decimal decompose(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  Decimal d;
  auto e = s.find('e');
  for (char c : s.substr(0, e))
    if (c != '.') d.digits.push_back(c);
  // Scientific text has the point after the first digit, Decimal before it, hence the +1: 150
  // prints as 1.5e+02, giving digits 15 and point 3.
  d.point = std::atoi(std::string(s.substr(e + 1)).c_str()) + 1;
  return d;
}

std::string positional(const Decimal& d) {
  const int n = static_cast<int>(d.digits.size());
  std::string out;
  // With digits 15, point 3 gives 150.0, point 1 gives 1.5 and point -1 gives 0.015.
  if (d.point >= n) {
    out = d.digits;
    out.append(static_cast<std::size_t>(d.point - n), '0');
    out += ".0";
  } else if (d.point > 0) {
    out = d.digits.substr(0, static_cast<std::size_t>(d.point));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(d.point));
  } else {
    out = "0.";
    out.append(static_cast<std::size_t>(-d.point), '0');
    out += d.digits;
  }
  return out;
}

std::string exponential(const Decimal& d) {
  std::string out(1, d.digits[0]);
  if (d.digits.size() > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  out += 'e';
  out += std::to_string(d.point - 1);
  return out;
}

std::string non_finite(double v) {
  if (std::isnan(v)) return "NaN";
  return v < 0 ? "-inf" : "inf";
}

}  // namespace

std::string float_json_text(double v) {
  if (!std::isfinite(v)) return "null";
  std::string sign = std::signbit(v) ? "-" : "";
  if (v == 0) return sign + "0.0";
  Decimal d = decompose(v);
  // 1e-5 has point -4 and stays positional, 1e-6 has -5 and does not; 1e16 has point 17 and is the
  // first large value with an exponent.
  if (d.point > -5 && d.point <= 16) return sign + positional(d);
  return sign + exponential(d);
}

std::string float_message_text(double v) {
  if (!std::isfinite(v)) return non_finite(v);
  std::string sign = std::signbit(v) ? "-" : "";
  if (v == 0) return sign + "0.0";
  return sign + positional(decompose(v));
}

std::string float_debug_text(double v) {
  if (!std::isfinite(v)) return non_finite(v);
  std::string sign = std::signbit(v) ? "-" : "";
  if (v == 0) return sign + "0.0";
  const double a = std::fabs(v);
  Decimal d = decompose(v);
  // The lower bound differs from the JSON form: 0.00001 is written 1e-5 here.
  if (a >= 1e-4 && a < 1e16) return sign + positional(d);
  return sign + exponential(d);
}

std::string found_float(double v) { return "floating point `" + float_message_text(v) + "`"; }

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    i = ascii_run_end(s.data(), i, n);
    if (i == n) break;
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    // C0 and C1 could only begin overlong forms, and F5 upward would pass U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07u;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0u) != 0x80u) return false;
      cp = (cp << 6) | (cc & 0x3Fu);
    }
    // The lead byte alone does not rule these out: E0 80 80 is well formed but decodes to 0, below
    // 0x800, so it is overlong.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

}  // namespace belmo::json::detail
