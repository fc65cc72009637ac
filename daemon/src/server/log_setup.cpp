#include "server/log_setup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <iostream>

#include <grpc/support/log.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "common/text.h"
#include "logging/log.h"
#include "platform/paths.h"

namespace korvo::daemon::server {
namespace {

// Time (UTC), level (coloured on a console), thread id, target, source line, message.
constexpr const char* kPattern = "%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %t %n:%# %v";

std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  static const std::pair<const char*, spdlog::level::level_enum> levels[] = {
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug}, {"info", spdlog::level::info},
      {"warn", spdlog::level::warn},   {"error", spdlog::level::err},   {"off", spdlog::level::off}};
  for (auto [name, level] : levels) {
    if (text == name) return level;
  }
  return std::nullopt;
}

class FilteringSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  FilteringSink(TargetFilter filter, spdlog::sink_ptr inner) : filter_(std::move(filter)), inner_(std::move(inner)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (filter_.enabled(std::string_view(msg.logger_name.data(), msg.logger_name.size()), msg.level)) inner_->log(msg);
  }
  void flush_() override { inner_->flush(); }

 private:
  TargetFilter filter_;
  spdlog::sink_ptr inner_;
};

void grpc_log(gpr_log_func_args* args) {
  static const auto log = logging::logger("grpc");
  auto level = args->severity == GPR_LOG_SEVERITY_ERROR  ? spdlog::level::err
               : args->severity == GPR_LOG_SEVERITY_INFO ? spdlog::level::info
                                                         : spdlog::level::debug;
  // The library's own file and line.
  log->underlying().log(spdlog::source_loc{args->file, args->line, ""}, level, "{}", args->message);
}

std::string bool_text(bool v) { return v ? "true" : "false"; }

}  // namespace

TargetFilter TargetFilter::defaults() {
  TargetFilter f;
  f.directives_ = {{"korvovpn_service", spdlog::level::info}, {"grpc", spdlog::level::info}};
  return f;
}

std::optional<TargetFilter> TargetFilter::parse(const std::string& text) {
  TargetFilter f;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    auto item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    start = comma == std::string::npos ? text.size() + 1 : comma + 1;
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string::npos) {
      auto level = parse_level(item);
      if (!level) return std::nullopt;
      f.directives_.push_back({"", *level});
    } else {
      auto level = parse_level(std::string_view(item).substr(eq + 1));
      if (!level || eq == 0) return std::nullopt;
      f.directives_.push_back({item.substr(0, eq), *level});
    }
  }
  if (f.directives_.empty()) return std::nullopt;
  return f;
}

bool TargetFilter::enabled(std::string_view target, spdlog::level::level_enum level) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    bool match = d.target.empty() || target == d.target ||
                 (target.starts_with(d.target) && target.substr(d.target.size()).starts_with("::"));
    if (match && (!best || d.target.size() >= best->target.size())) best = &d;
  }
  return best && best->level != spdlog::level::off && level >= best->level;
}

std::expected<std::shared_ptr<UtcDailyFileSink>, std::string> UtcDailyFileSink::open(std::string folder,
                                                                                     std::string prefix) {
  std::shared_ptr<UtcDailyFileSink> sink(new UtcDailyFileSink(std::move(folder), std::move(prefix)));
  if (auto r = sink->open_for(std::chrono::system_clock::now()); !r) return std::unexpected(r.error());
  return sink;
}

UtcDailyFileSink::~UtcDailyFileSink() {
  if (file_) std::fclose(file_);
}

void UtcDailyFileSink::close() {
  std::lock_guard lock(mutex_);
  if (file_) std::fclose(file_);
  file_ = nullptr;
}

std::string UtcDailyFileSink::current_path() {
  std::lock_guard lock(mutex_);
  return path_;
}

std::expected<void, std::string> UtcDailyFileSink::open_for(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
  std::string path = folder_ + "/" + prefix_ + "." + date;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  std::FILE* file = ::fdopen(fd, "a");
  if (!file) {
    ::close(fd);
    return std::unexpected(os_error_text(errno));
  }
  if (file_) std::fclose(file_);
  file_ = file;
  date_ = date;
  path_ = path;
  return {};
}

void UtcDailyFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  std::time_t t = std::chrono::system_clock::to_time_t(msg.time);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
  if (date_ != date && file_) {
    // A failed switch keeps writing to the previous day's file rather than losing lines.
    (void)open_for(msg.time);
  }
  if (!file_) return;
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  std::fwrite(formatted.data(), 1, formatted.size(), file_);
  std::fflush(file_);
}

void UtcDailyFileSink::flush_() {
  if (file_) std::fflush(file_);
}

void trace(const std::string& text) { std::cerr << "[TRACE] " << text << std::endl; }

std::unique_ptr<spdlog::formatter> log_line_formatter() {
  return std::make_unique<spdlog::pattern_formatter>(kPattern, spdlog::pattern_time_type::utc);
}

spdlog::sink_ptr console_sink(bool no_color) {
  return std::make_shared<spdlog::sinks::stdout_color_sink_mt>(no_color ? spdlog::color_mode::never
                                                                        : spdlog::color_mode::always);
}

std::expected<void, std::string> setup_logging(bool enable_console, const LoggingOptions& options) {
  trace("setup_logging: Starting with enable_console = " + bool_text(enable_console));
  trace("get_log_directory: Starting");
  trace("get_log_directory: bundle_identifier = " + options.identifier);
  trace(std::string("get_log_directory: Platform = ") + platform::platform_name());
  std::string dir = (std::filesystem::path(options.log_root) / options.identifier).string();
  trace("get_log_directory: Computed log_dir = " + dir);
  trace("setup_logging: Got log directory = " + dir);
  trace("setup_logging: Creating directory: " + dir);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  trace("setup_logging: Directory created successfully");
  auto file = UtcDailyFileSink::open(dir, "korvovpn-service.log");
  if (!file) {
    std::cerr << "initializing rolling file appender failed: " << file.error() << std::endl;
    std::_Exit(101);
  }
  trace("setup_logging: Setting up env filter");
  std::optional<TargetFilter> filter;
  if (options.filter_env) filter = TargetFilter::parse(*options.filter_env);
  if (!filter) filter = TargetFilter::defaults();
  trace("setup_logging: Initializing subscriber");
  spdlog::sink_ptr output;
  if (enable_console) {
    trace("setup_logging: Using console output");
    output = console_sink(options.no_color);
  } else {
    trace("setup_logging: Using file output only");
    output = *file;
  }
  output->set_formatter(log_line_formatter());
  logging::root_sink()->add_sink(std::make_shared<FilteringSink>(std::move(*filter), output));
  gpr_set_log_function(grpc_log);
  trace("setup_logging: Subscriber initialized");
  logging::logger("korvovpn_service")->info("Logging initialized. Log files stored in: {}", dir);
  trace("setup_logging: Completed successfully");
  // With console output the day's file exists but stays empty.
  if (enable_console) (*file)->close();
  return {};
}

}  // namespace korvo::daemon::server
