/*
 * Parses URL hosts. Bracketed text is parsed and serialized as IPv6. Opaque hosts are only checked
 * for forbidden code points and percent-encoded. Any other host is percent-decoded, converted by
 * domain_to_ascii and, when its last label looks numeric, parsed as IPv4. ASCII domains are
 * lowercased here and only their "xn--" labels are checked by Punycode decoding and re-encoding.
 * Non-ASCII domains are split on the dot code points and libidn2 converts each non-ASCII label.
 * Every result comes back as a ParsedHost holding the kind and the serialized host.
 */
#include "host.h"

#include <idn2.h>

#include <cstdlib>
#include <vector>

#include "percent_encoding.h"
#include "unicode.h"

namespace korvo::whatwg::detail {

namespace {

// Always returns at least one part: "a..b." gives {"a","","b",""} and "" gives {""}.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// IPv4 number parser; nullopt is failure. Values beyond 2^32 saturate, which
// keeps them out of range for every caller.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  // The prefix picks the radix: "0x1F" is hex 31 and "010" is octal 8. A bare "0x" and "00" reach
  // the empty check below and yield 0.
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  if (input.empty()) return 0;
  std::uint64_t value = 0;
  for (char ch : input) {
    int digit = hex_value(static_cast<unsigned char>(ch));
    if (digit < 0 || digit >= radix) return std::nullopt;
    // Accumulation stops once the value passes 2^40, so further digits cannot overflow 64 bits
    // while the value stays above 2^32.
    if (value <= (1ull << 40)) value = value * radix + digit;
  }
  return value;
}

// Only the last label decides, after dropping one trailing empty label: "1.2.3.4." and "a.0x10"
// are true, while "example.com" is false because 'c' is no decimal digit.
bool ends_in_a_number(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_ascii_digit(static_cast<unsigned char>(c));
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  // One trailing dot is tolerated, as in "1.2.3.4.".
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // Every part except the last must fit in a byte, and the last fills the remaining bytes. For
  // "1.65536" there are two parts, so the limit is 2^24 and the result is (1<<24)+65536,
  // serialized as 1.1.0.0.
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) +
         "." + std::to_string(a & 255);
}

// Decodes one Punycode label body (RFC 3492) into code points.
std::optional<std::u32string> punycode_decode(std::string_view input) {
  // Bootstring parameters for Punycode from RFC 3492.
  constexpr std::uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
  std::u32string output;
  // Characters before the last '-' are literal ASCII; without a '-' the whole input is encoded
  // deltas.
  std::size_t b = input.rfind('-');
  if (b == std::string_view::npos) b = 0;
  for (std::size_t j = 0; j < b; ++j) {
    if (static_cast<unsigned char>(input[j]) >= 0x80) return std::nullopt;
    output.push_back(static_cast<unsigned char>(input[j]));
  }
  std::uint64_t n = 128, i = 0, bias = 72;
  for (std::size_t in = b > 0 ? b + 1 : 0; in < input.size();) {
    const std::uint64_t oldi = i;
    std::uint64_t w = 1;
    for (std::uint64_t k = base;; k += base) {
      if (in >= input.size()) return std::nullopt;
      const char c = input[in++];
      std::uint64_t digit;
      if (c >= '0' && c <= '9')
        digit = c - '0' + 26;
      else if (c >= 'a' && c <= 'z')
        digit = c - 'a';
      else if (c >= 'A' && c <= 'Z')
        digit = c - 'A';
      else
        return std::nullopt;
      i += digit * w;
      // Caps i and w far above any valid code point, so long digit runs cannot overflow the 64-bit
      // arithmetic.
      if (i > 0x10FFFF * 64ull) return std::nullopt;
      // The digit threshold is k - bias, clamped to the range tmin..tmax.
      const std::uint64_t t = k <= bias ? tmin : (k >= bias + tmax ? tmax : k - bias);
      if (digit < t) break;
      w *= (base - t);
      if (w > 0x10FFFF * 64ull) return std::nullopt;
    }
    const std::uint64_t len = output.size() + 1;
    // Bias adaptation: the first delta is divided by damp and later ones by 2, then scaled by the
    // output length.
    std::uint64_t delta = (oldi == 0) ? (i - oldi) / damp : (i - oldi) / 2;
    delta += delta / len;
    std::uint64_t k = 0;
    while (delta > ((base - tmin) * tmax) / 2) {
      delta /= base - tmin;
      k += base;
    }
    bias = k + (((base - tmin + 1) * delta) / (delta + skew));
    // i encodes both the code point step and the insertion position: n advances by i / len and the
    // character is inserted at i % len.
    n += i / len;
    i %= len;
    // Rejects values beyond the Unicode range and surrogate code points.
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
    output.insert(output.begin() + static_cast<std::ptrdiff_t>(i), static_cast<char32_t>(n));
    ++i;
  }
  return output;
}

std::optional<std::string> idn2_ascii(const std::string& input) {
  char* out = nullptr;
  // Nontransitional processing with NFC applied to the input. libidn2 allocates the output, which
  // is copied and then released with idn2_free.
  const int rc = idn2_to_ascii_8z(input.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK) return std::nullopt;
  std::string result(out);
  idn2_free(out);
  return result;
}

// An A-label must decode to a non-ASCII label that encodes back to itself.
bool valid_a_label(std::string_view label) {
  // Skips the "xn--" prefix, which the callers have already matched.
  auto decoded = punycode_decode(label.substr(4));
  if (!decoded || decoded->empty()) return false;
  bool ascii = true;
  for (auto c : *decoded) ascii = ascii && c < 0x80;
  if (ascii) return false;
  auto again = idn2_ascii(utf8_encode(*decoded));
  // Both sides are lowercased, so an uppercase "XN--" label is accepted when it re-encodes to the
  // same text.
  return again && ascii_lowercase(*again) == ascii_lowercase(label);
}

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// UTS #46 ToASCII with CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength
// off. ASCII labels are handled here (libidn2 would apply the hyphen and
// length checks); labels with other code points go through libidn2.
std::optional<std::string> uts46_to_ascii(std::string_view domain) {
  // ASCII shortcut: the domain is lowercased and only "xn--" labels are validated; no hyphen or
  // length rules are applied.
  if (is_ascii(domain)) {
    std::string lowered = ascii_lowercase(domain);
    for (auto label : split_dots(lowered))
      if (label.size() >= 4 && label.substr(0, 4) == "xn--" && !valid_a_label(label)) return std::nullopt;
    return lowered;
  }
  // libidn2 splits on the ideographic and full-width dots itself, but refuses
  // empty labels; map separators first so labels can be handled one by one.
  std::u32string cps = utf8_decode(domain);
  for (auto& c : cps)
    if (c == 0x3002 || c == 0xFF0E || c == 0xFF61) c = '.';
  std::string result;
  std::size_t start = 0;
  bool first = true;
  // The <= lets a trailing dot produce a final empty label. Empty labels add nothing but keep
  // their separator, so "a..b" stays "a..b".
  while (start <= cps.size()) {
    auto end = cps.find(U'.', start);
    if (end == std::u32string::npos) end = cps.size();
    std::u32string_view label(cps.data() + start, end - start);
    if (!first) result.push_back('.');
    first = false;
    std::string label8 = utf8_encode(label);
    if (!label8.empty()) {
      bool ascii_label = is_ascii(label8);
      if (ascii_label) {
        std::string low = ascii_lowercase(label8);
        if (low.size() >= 4 && low.substr(0, 4) == "xn--" && !valid_a_label(low)) return std::nullopt;
        result += low;
      } else {
        // Each non-ASCII label goes to libidn2 alone, and its output is lowercased before it is
        // appended.
        auto mapped = idn2_ascii(label8);
        if (!mapped) return std::nullopt;
        result += ascii_lowercase(*mapped);
      }
    }
    if (end == cps.size()) break;
    start = end + 1;
  }
  return result;
}

}  // namespace

bool is_forbidden_host_code_point(char32_t c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Domains also forbid the C0 controls, '%' and DEL, on top of the host set.
bool is_forbidden_domain_code_point(char32_t c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  auto result = uts46_to_ascii(domain);
  // An empty conversion result fails. Each remaining byte is then checked against the forbidden
  // domain code points.
  if (!result || result->empty()) return std::nullopt;
  for (unsigned char c : *result)
    if (is_forbidden_domain_code_point(c)) return std::nullopt;
  return result;
}

// IPv6 parser from the URL Standard; compress records the piece index where "::" appeared, or -1
// when it is absent.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::u32string_view input) {
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  int compress = -1;
  std::size_t pointer = 0;
  auto c = [&](std::size_t p) -> char32_t { return p < input.size() ? input[p] : char32_t(-1); };
  // A leading ':' is accepted only as part of "::".
  if (c(pointer) == ':') {
    if (c(pointer + 1) != ':') return std::nullopt;
    pointer += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (pointer < input.size()) {
    if (piece_index == 8) return std::nullopt;
    if (c(pointer) == ':') {
      // A second "::" fails the parse.
      if (compress != -1) return std::nullopt;
      ++pointer;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0, length = 0;
    // Reads at most four hex digits; a fifth digit is neither '.' nor ':' and fails below.
    while (length < 4 && pointer < input.size() && is_ascii_hex_digit(c(pointer))) {
      value = value * 16 + hex_value(c(pointer));
      ++pointer;
      ++length;
    }
    if (c(pointer) == '.') {
      if (length == 0) return std::nullopt;
      // Rewinds to the start of the piece and reparses it as dotted-decimal IPv4 filling two
      // pieces; piece_index above 6 means fewer than two pieces are left.
      pointer -= length;
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (pointer < input.size()) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (c(pointer) == '.' && numbers_seen < 4)
            ++pointer;
          else
            return std::nullopt;
        }
        if (!is_ascii_digit(c(pointer))) return std::nullopt;
        while (is_ascii_digit(c(pointer))) {
          const int number = int(c(pointer) - '0');
          // A number that starts with 0 cannot take more digits, so "01" fails while "0" is
          // accepted.
          if (ipv4_piece == -1)
            ipv4_piece = number;
          else if (ipv4_piece == 0)
            return std::nullopt;
          else
            ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return std::nullopt;
          ++pointer;
        }
        // Two decimal numbers make one 16-bit piece, the first as the high byte.
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (c(pointer) == ':') {
      ++pointer;
      // A single ':' at the end of the input fails.
      if (pointer >= input.size()) return std::nullopt;
    } else if (pointer < input.size()) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  // Moves the pieces after "::" to the end. For "1::2" the loop leaves {1,2,0,...}, piece_index 2
  // and compress 1, so one swap exchanges index 1 and index 7, giving {1,0,0,0,0,0,0,2}.
  if (compress != -1) {
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  // Compress the first longest run of two or more zero pieces.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  static constexpr char hex[] = "0123456789abcdef";
  // ignore0 skips the rest of the compressed run. For {1,0,0,0,0,0,0,1} the output is "1:", then
  // ":" at the run, then "1", which gives "1::1".
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    unsigned v = a[i];
    // Each piece is written as lowercase hex without leading zeros.
    do {
      piece.insert(piece.begin(), hex[v & 15]);
      v >>= 4;
    } while (v != 0);
    out += piece;
    if (i != 7) out.push_back(':');
  }
  return out;
}

std::optional<ParsedHost> parse_host(std::u32string_view input, bool is_opaque) {
  // Bracketed input is IPv6, and the serialized form keeps the brackets.
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return ParsedHost{HostKind::ipv6, "[" + serialize_ipv6(*address) + "]"};
  }
  if (is_opaque) {
    for (auto c : input)
      if (is_forbidden_host_code_point(c)) return std::nullopt;
    // Opaque hosts get no domain conversion; after the forbidden check they are percent-encoded
    // with the C0 control set.
    return ParsedHost{HostKind::opaque, percent_encode(input, EncodeSet::c0_control)};
  }
  // Percent-decoded bytes are read back as UTF-8, invalid sequences replaced.
  const std::string domain = utf8_encode(utf8_decode(percent_decode_string(utf8_encode(input))));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  if (ends_in_a_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::nullopt;
    return ParsedHost{HostKind::ipv4, serialize_ipv4(*v4)};
  }
  return ParsedHost{HostKind::domain, *ascii};
}

}  // namespace korvo::whatwg::detail
