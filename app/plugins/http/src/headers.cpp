#include "http_bridge/headers.h"

#include <algorithm>
#include <array>

namespace korvo::http_bridge {
namespace {

bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

constexpr std::array<std::string_view, 19> kForbidden = {
    "accept-charset", "accept-encoding", "access-control-request-headers",
    "access-control-request-method", "connection", "content-length", "cookie", "date", "dnt",
    "expect", "host", "origin", "referer", "set-cookie", "te", "trailer", "transfer-encoding",
    "upgrade", "via"};

}  // namespace

std::expected<std::string, std::string> parse_header_name(std::string_view name) {
  if (name.empty()) return std::unexpected("invalid HTTP header name");
  std::string lower;
  lower.reserve(name.size());
  for (unsigned char c : name) {
    if (!is_tchar(c)) return std::unexpected("invalid HTTP header name");
    lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  }
  return lower;
}

std::expected<void, std::string> check_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if (c == '\t') continue;
    if (c < 0x20 || c == 0x7F) return std::unexpected("failed to parse header value");
  }
  return {};
}

bool is_unsafe_header(std::string_view name) {
  if (std::find(kForbidden.begin(), kForbidden.end(), name) != kForbidden.end()) return true;
  return name.starts_with("proxy-") || name.starts_with("sec-");
}

std::expected<std::string, std::string> parse_method(std::string_view method) {
  if (method.empty() || !std::all_of(method.begin(), method.end(),
                                     [](char c) { return is_tchar(static_cast<unsigned char>(c)); })) {
    return std::unexpected("invalid HTTP method");
  }
  return std::string(method);
}

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

std::expected<void, std::string> check_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return std::unexpected("invalid utf-8 sequence of 1 bytes from index " + std::to_string(i));
    }
    // Count how many bytes of the sequence are valid before it breaks.
    std::size_t good = 1;
    for (; good < len && i + good < n; ++good) {
      unsigned char b = s[i + good];
      unsigned char min = good == 1 ? lo : 0x80, max = good == 1 ? hi : 0xBF;
      if (b < min || b > max) break;
    }
    if (good == len) {
      i += len;
      continue;
    }
    if (i + good >= n) return std::unexpected("incomplete utf-8 byte sequence from index " + std::to_string(i));
    return std::unexpected("invalid utf-8 sequence of " + std::to_string(good) + " bytes from index " +
                           std::to_string(i));
  }
  return {};
}

HeaderList group_response_headers(const HeaderList& raw) {
  HeaderList grouped;
  grouped.reserve(raw.size());
  std::vector<std::string> order;
  for (const auto& [name, value] : raw) {
    (void)value;
    if (std::find(order.begin(), order.end(), name) == order.end()) order.push_back(name);
  }
  for (const auto& name : order) {
    for (const auto& [n, v] : raw) {
      if (n == name) grouped.emplace_back(n, v);
    }
  }
  return grouped;
}

bool has_header(const HeaderList& headers, std::string_view lower_name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return h.first == lower_name; });
}

}  // namespace korvo::http_bridge
