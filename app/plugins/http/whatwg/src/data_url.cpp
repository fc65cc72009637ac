#include "whatwg/data_url.h"

namespace korvo::whatwg {

std::optional<MimeType> MimeType::parse(std::string_view) { return std::nullopt; }
std::optional<std::string> MimeType::parameter(std::string_view) const { return std::nullopt; }
std::string MimeType::serialize() const { return essence(); }
std::expected<DataUrl, DataUrlError> DataUrl::process(const Url&) { return std::unexpected(DataUrlError::unprocessable); }
std::expected<DataUrl, DataUrlError> DataUrl::process(std::string_view) {
  return std::unexpected(DataUrlError::unprocessable);
}
std::optional<std::vector<std::uint8_t>> forgiving_base64_decode(std::string_view) { return std::nullopt; }
std::vector<std::uint8_t> percent_decode(std::string_view) { return {}; }

}  // namespace korvo::whatwg
