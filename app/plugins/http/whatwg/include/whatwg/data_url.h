#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "whatwg/url.h"

namespace korvo::whatwg {

// A MIME type record (MIME Sniffing Standard). Text is handled byte by byte,
// each byte standing for the code point of the same value.
class MimeType {
public:
  static std::optional<MimeType> parse(std::string_view input);

  const std::string& type() const { return type_; }
  const std::string& subtype() const { return subtype_; }
  std::string essence() const { return type_ + "/" + subtype_; }
  const std::vector<std::pair<std::string, std::string>>& parameters() const { return parameters_; }
  std::optional<std::string> parameter(std::string_view name) const;
  std::string serialize() const;

  friend bool operator==(const MimeType&, const MimeType&) = default;

private:
  MimeType() = default;
  friend struct DataUrl;
  std::string type_;
  std::string subtype_;
  std::vector<std::pair<std::string, std::string>> parameters_;
};

enum class DataUrlError {
  unprocessable,  // not a data: URL, or no comma before the body
  undecodable,    // a base64 body that forgiving-base64 refuses
};

// Result of the Fetch Standard's data: URL processor.
struct DataUrl {
  MimeType mime_type;
  std::vector<std::uint8_t> body;

  static std::expected<DataUrl, DataUrlError> process(const Url& url);
  // Parses the text as a URL first; a URL that does not parse is unprocessable.
  static std::expected<DataUrl, DataUrlError> process(std::string_view url_text);
};

// Forgiving-base64 decode (Infra Standard); nullopt on failure.
std::optional<std::vector<std::uint8_t>> forgiving_base64_decode(std::string_view input);

// Percent-decodes bytes (URL Standard): invalid sequences stay as they are.
std::vector<std::uint8_t> percent_decode(std::string_view input);

}  // namespace korvo::whatwg
