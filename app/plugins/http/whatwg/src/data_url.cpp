/*
 * Implements the data: URL processor and forgiving-base64 decoding. process takes the URL's href
 * without its fragment and splits it at the first comma into MIME text and body. It
 * percent-decodes the body and base64-decodes it only when the trimmed MIME text ends in
 * ";base64", in any letter case. The remaining MIME text goes to MimeType::parse, which falls back
 * to text/plain;charset=US-ASCII when it does not parse. The string overload parses the text as a
 * URL first and maps a failed parse to unprocessable.
 */
#include "whatwg/data_url.h"

#include "percent_encoding.h"

namespace korvo::whatwg {

namespace {

bool is_ascii_whitespace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Returns 0..63 for the base64 alphabet and -1 for anything else, '=' included, so padding left in
// place after the trim makes the decode fail.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Case-insensitive test for ";base64" as the last seven characters: "text/plain;BASE64" matches,
// "text/plain;base64x" does not.
bool ends_with_base64_marker(std::string_view s) {
  if (s.size() < 7) return false;
  const auto tail = s.substr(s.size() - 7);
  if (tail[0] != ';') return false;
  static constexpr std::string_view word = "base64";
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = tail[i + 1];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != word[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> forgiving_base64_decode(std::string_view input) {
  std::string data;
  data.reserve(input.size());
  for (char c : input)
    if (!is_ascii_whitespace(c)) data.push_back(c);
  // Padding is stripped only when the length without whitespace is a multiple of four: "QQ=="
  // becomes "QQ", but "QQ=" keeps its '=' and then fails in base64_value.
  if (data.size() % 4 == 0) {
    if (data.ends_with("=="))
      data.resize(data.size() - 2);
    else if (data.ends_with("="))
      data.resize(data.size() - 1);
  }
  // A remainder of 1 leaves only 6 bits, less than a byte. Remainders 2 and 3 give 1 and 2 bytes,
  // and leftover bits are dropped: "QQ" is 12 bits, giving one byte plus 4 unused bits.
  if (data.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(data.size() * 3 / 4);
  // Older bits may shift out of the 32-bit buffer; only the lowest bits+8 bits are ever read back.
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : data) {
    const int v = base64_value(c);
    if (v < 0) return std::nullopt;
    buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

std::expected<DataUrl, DataUrlError> DataUrl::process(const Url& url) {
  if (url.scheme() != "data") return std::unexpected(DataUrlError::unprocessable);
  std::string input = url.href();
  // Removes '#' and the fragment from the end of href: for "data:,x#y" the fragment "y" shortens
  // the string by 2.
  if (url.fragment()) input.resize(input.size() - url.fragment()->size() - 1);
  std::string_view rest(input);
  // The scheme is "data", so href always begins with these five characters.
  rest.remove_prefix(5);  // "data:"
  // Only the first comma splits; later commas are part of the body.
  const auto comma = rest.find(',');
  if (comma == std::string_view::npos) return std::unexpected(DataUrlError::unprocessable);
  std::string_view mime_text = rest.substr(0, comma);
  while (!mime_text.empty() && is_ascii_whitespace(mime_text.front())) mime_text.remove_prefix(1);
  while (!mime_text.empty() && is_ascii_whitespace(mime_text.back())) mime_text.remove_suffix(1);
  // Percent-decoding comes before base64 decoding, so "%2B" in the body reaches the decoder as
  // '+'.
  const std::string decoded = detail::percent_decode_string(rest.substr(comma + 1));
  std::vector<std::uint8_t> body(decoded.begin(), decoded.end());
  if (ends_with_base64_marker(mime_text)) {
    auto bytes = forgiving_base64_decode(decoded);
    if (!bytes) return std::unexpected(DataUrlError::undecodable);
    body = std::move(*bytes);
    // Drops ";base64" so it is not parsed as a MIME parameter.
    mime_text.remove_suffix(7);
  }
  std::string mime_string(mime_text);
  // ";charset=x" becomes "text/plain;charset=x". Empty MIME text does not parse and takes the
  // fallback below.
  if (mime_string.starts_with(';')) mime_string.insert(0, "text/plain");
  auto mime = MimeType::parse(mime_string);
  if (!mime) mime = MimeType::parse("text/plain;charset=US-ASCII");
  return DataUrl{std::move(*mime), std::move(body)};
}

std::expected<DataUrl, DataUrlError> DataUrl::process(std::string_view url_text) {
  auto url = Url::parse(url_text);
  if (!url) return std::unexpected(DataUrlError::unprocessable);
  return process(*url);
}

}  // namespace korvo::whatwg
