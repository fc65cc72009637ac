#include "common/text.h"

#include <cstring>
#include <string>

namespace korvo {

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r: returns a pointer that may or may not be buf.
  const char* msg = strerror_r(err, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(err) + ")";
}

namespace {

// "{integer}[.{fraction}]{unit}", fraction digits without trailing zeros; no rounding.
std::string decimal_with_unit(std::uint64_t integer, std::uint64_t fraction,
                              std::uint64_t fraction_scale, const char* unit) {
  std::string out = std::to_string(integer);
  if (fraction != 0) {
    std::string digits;
    for (std::uint64_t scale = fraction_scale / 10; scale > 0 && fraction != 0; scale /= 10) {
      digits.push_back(static_cast<char>('0' + fraction / scale));
      fraction %= scale;
    }
    out += '.';
    out += digits;
  }
  out += unit;
  return out;
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds d) {
  // Durations are never negative in the renderings that use this.
  const std::uint64_t total = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
  const std::uint64_t secs = total / 1'000'000'000;
  const std::uint64_t nanos = total % 1'000'000'000;
  if (secs > 0) return decimal_with_unit(secs, nanos, 1'000'000'000, "s");
  if (nanos >= 1'000'000) return decimal_with_unit(nanos / 1'000'000, nanos % 1'000'000, 1'000'000, "ms");
  if (nanos >= 1'000) return decimal_with_unit(nanos / 1'000, nanos % 1'000, 1'000, "\xC2\xB5s");
  return decimal_with_unit(nanos, 0, 1, "ns");
}

namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at text[i], or 0 when invalid; on invalid input `consumed`
// is the length of the maximal subpart (at least 1) to replace by one U+FFFD.
std::size_t utf8_sequence(std::string_view text, std::size_t i, std::size_t& consumed) {
  const auto b = static_cast<unsigned char>(text[i]);
  consumed = 1;
  if (b < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= text.size()) return 0;
    const auto c = static_cast<unsigned char>(text[i + k]);
    const unsigned char min = k == 1 ? lo : 0x80;
    const unsigned char max = k == 1 ? hi : 0xBF;
    if (c < min || c > max) return 0;
    consumed = k + 1;
  }
  return need + 1;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t consumed = 0;
    const std::size_t len = utf8_sequence(bytes, i, consumed);
    if (len == 0) {
      out += kReplacement;
      i += consumed;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t consumed = 0;
    const std::size_t len = utf8_sequence(bytes, i, consumed);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

namespace {

void append_hex_escape(std::string& out, std::uint32_t cp) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string digits;
  do {
    digits.insert(digits.begin(), kHex[cp & 0xF]);
    cp >>= 4;
  } while (cp != 0);
  out += "\\u{";
  out += digits;
  out += '}';
}

}  // namespace

std::string quoted(std::string_view text) {
  const std::string valid = is_valid_utf8(text) ? std::string(text) : utf8_lossy(text);
  std::string out;
  out.reserve(valid.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto b = static_cast<unsigned char>(valid[i]);
    switch (b) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (b < 0x20 || b == 0x7F) {
      append_hex_escape(out, b);
    } else if (b == 0xC2 && i + 1 < valid.size() &&
               static_cast<unsigned char>(valid[i + 1]) < 0xA0) {
      // C1 control characters U+0080..U+009F.
      append_hex_escape(out, static_cast<unsigned char>(valid[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(b);
    }
  }
  out += '"';
  return out;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += separator;
    out += items[i];
  }
  return out;
}

}  // namespace korvo
