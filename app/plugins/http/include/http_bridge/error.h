#pragma once
// The bridge's error: a variant and its display text. Web content only ever sees the text, as a
// JSON string.

#include <string>

namespace korvo::http_bridge {

enum class ErrorKind {
  ClientError,
  HttpError,
  InvalidHeaderName,
  InvalidHeaderValue,
  UrlNotInScope,
  InvalidMethod,
  UnsupportedScheme,
  Canceled,
  DataUrlUnprocessable,
  DataUrlUndecodable,
  ShellError,
  InvalidUtf8,
};

struct Error {
  ErrorKind kind;
  std::string text;  // the display text

  static Error client(std::string text) { return {ErrorKind::ClientError, std::move(text)}; }
  static Error url_not_in_scope(const std::string& url) {
    return {ErrorKind::UrlNotInScope, "url not allowed on the configured scope: " + url};
  }
  static Error unsupported_scheme(const std::string& scheme) {
    return {ErrorKind::UnsupportedScheme, "scheme " + scheme + " not supported"};
  }
  static Error canceled() { return {ErrorKind::Canceled, "Request canceled"}; }
  static Error data_url_unprocessable() {
    return {ErrorKind::DataUrlUnprocessable, "failed to process data url"};
  }
  static Error data_url_undecodable() {
    return {ErrorKind::DataUrlUndecodable, "failed to decode data url into bytes"};
  }
  static Error shell(std::string text) { return {ErrorKind::ShellError, std::move(text)}; }

  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace korvo::http_bridge
