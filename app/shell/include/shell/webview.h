#pragma once
// What the shell knows of one web view: its label, a way to read its current URL and its resource
// table. The desktop app backs this with the real web view; tests use it directly.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/resource_table.h"

namespace korvo::shell {

class Webview {
 public:
  using UrlReader = std::function<std::optional<std::string>()>;

  Webview(std::string label, UrlReader url_reader)
      : label_(std::move(label)), url_reader_(std::move(url_reader)) {}

  const std::string& label() const { return label_; }
  // The web view's current URL, or nullopt when it cannot be read.
  std::optional<std::string> url() const { return url_reader_ ? url_reader_() : std::nullopt; }
  WebviewResources& resources() { return resources_; }
  // Drops every handle of the web view, as when the web view is destroyed; commands still running
  // for it see their handles gone (a pending send ends as cancelled).
  void close_resources() {
    std::vector<std::shared_ptr<Resource>> released;
    {
      auto table = resources_.lock();
      released = table->clear();
    }
  }

 private:
  std::string label_;
  UrlReader url_reader_;
  WebviewResources resources_;
};

}  // namespace korvo::shell
