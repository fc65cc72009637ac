#pragma once

#include <string>
#include <string_view>

namespace korvo::whatwg::detail {

enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo, component };

bool in_encode_set(char32_t c, EncodeSet set);
// UTF-8 percent-encodes one code point and appends it.
void percent_encode_append(std::string& out, char32_t c, EncodeSet set);
std::string percent_encode(std::u32string_view input, EncodeSet set);
// Input already UTF-8: bytes are encoded one by one.
std::string percent_encode_utf8(std::string_view input, EncodeSet set);
std::string percent_decode_string(std::string_view input);

}  // namespace korvo::whatwg::detail
