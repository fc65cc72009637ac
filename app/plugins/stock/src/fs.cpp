#include "stock_plugins/fs.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "common/text.h"
#include "shell/wildcard.h"
#include "table_plugin.h"

namespace korvo::stock_plugins {
namespace {

namespace fs = std::filesystem;

// "*" any run without "/", "?" one character but "/".
constexpr shell::WildcardRules kPathWildcards{.question_mark = true, .separator = '/'};

// A scope entry: a folder taken literally (where a variable stood) and a glob after it.
struct PathEntry {
  std::string prefix;
  std::string glob;
  bool matches(std::string_view path) const {
    return path.starts_with(prefix) && shell::wildcard_match(glob, path.substr(prefix.size()), kPathWildcards);
  }
};

// Resolves symlinks of the part that exists and removes "." and ".." from the rest.
fs::path normalise(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  if (ec) out = path.lexically_normal();
  return out;
}

shell::EntryReader<PathEntry> entry_reader(const UserFolders& folders) {
  return [folders](const Json& raw) -> std::expected<std::shared_ptr<const PathEntry>, std::string> {
    const Json* path = raw.is_object() ? shell::find_argument(raw, "path") : &raw;
    if (path == nullptr || !path->is_string()) return std::unexpected(std::string("expected {\"path\": text}"));
    std::string text = path->get<std::string>();
    std::string prefix;
    static const std::pair<std::string_view, BaseDirectory> kVariables[] = {
        {"$APPCONFIG", BaseDirectory::AppConfig}, {"$APPDATA", BaseDirectory::AppData},
        {"$APPLOCALDATA", BaseDirectory::AppLocalData}, {"$APPCACHE", BaseDirectory::AppCache},
        {"$APPLOG", BaseDirectory::AppLog},
    };
    if (text.starts_with('$')) {
      const std::string name = text.substr(0, text.find('/'));
      bool known = false;
      for (const auto& [variable, dir] : kVariables) {
        if (name != variable) continue;
        auto folder = resolve_base_directory(static_cast<std::uint32_t>(dir), folders);
        if (!folder) return std::unexpected(folder.error());
        prefix = normalise(*folder).string();
        text = text.substr(name.size());
        known = true;
        break;
      }
      if (!known) return std::unexpected("unknown variable in scope path " + text);
    } else if (!fs::path(text).is_absolute()) {
      return std::unexpected("scope path " + text + " is not absolute");
    }
    return std::make_shared<const PathEntry>(PathEntry{std::move(prefix), std::move(text)});
  };
}

class FsPlugin final : public TablePlugin {
 public:
  explicit FsPlugin(UserFolders folders) : TablePlugin("fs"), folders_(std::move(folders)) {
    on("exists", [this](shell::Invoke& call) -> Reply {
      auto path = scoped_path(call, "exists", true);
      if (!path) return std::unexpected(path.error());
      std::error_code ec;
      const bool there = fs::exists(*path, ec);
      if (ec) return std::unexpected(io_error("check", *path, ec.value()));
      return Json(there);
    });
    on("stat", [this](shell::Invoke& call) { return stat(call, "stat", true); });
    on("lstat", [this](shell::Invoke& call) { return stat(call, "lstat", false); });
    on("read_dir", [this](shell::Invoke& call) -> Reply {
      auto path = scoped_path(call, "read_dir", true);
      if (!path) return std::unexpected(path.error());
      std::error_code ec;
      fs::directory_iterator it(*path, ec);
      if (ec) return std::unexpected(io_error("read directory", *path, ec.value()));
      Json entries = Json::array();
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code type_ec;
        entries.push_back(Json::object({{"name", utf8_lossy(it->path().filename().string())},
                                        {"isDirectory", it->is_directory(type_ec)},
                                        {"isFile", it->is_regular_file(type_ec)},
                                        {"isSymlink", it->is_symlink(type_ec)}}));
      }
      if (ec) return std::unexpected(io_error("read directory", *path, ec.value()));
      return entries;
    });
    on("read_file", [this](shell::Invoke& call) { return read_whole(call, "read_file"); });
    on("read_text_file", [this](shell::Invoke& call) { return read_whole(call, "read_text_file"); });
    on("read_text_file_lines", [this](shell::Invoke& call) -> Reply {
      auto path = scoped_path(call, "read_text_file_lines", true);
      if (!path) return std::unexpected(path.error());
      std::FILE* file = std::fopen(path->c_str(), "rbe");
      if (file == nullptr) return std::unexpected(io_error("open", *path, errno));
      auto table = call.webview->resources().lock();
      return Json(table->add(std::make_shared<LineReader>(file)));
    });
    on("read_text_file_lines_next", [](shell::Invoke& call) -> Reply {
      KORVO_TRY_ARG(rid, shell::read_u32_argument(call.arguments, "read_text_file_lines_next", "rid"));
      std::shared_ptr<LineReader> reader;
      {
        auto table = call.webview->resources().lock();
        auto found = table->get<LineReader>(rid);
        if (!found) return std::unexpected(found.error().text);
        reader = std::move(*found);
      }
      auto line = reader->next();
      if (!line) return std::unexpected(line.error());
      if (!*line) {
        // The end: the handle goes with it.
        auto table = call.webview->resources().lock();
        auto closed = table->close(rid);
        return std::vector<std::uint8_t>{1};
      }
      std::vector<std::uint8_t> bytes((*line)->begin(), (*line)->end());
      bytes.push_back(0);
      return bytes;
    });
  }

 private:
  // Lines of an open file, "\n" or "\r\n" ended; bytes that are not UTF-8 become U+FFFD.
  class LineReader final : public shell::Resource {
   public:
    explicit LineReader(std::FILE* file) : file_(file) {}
    ~LineReader() override { std::fclose(file_); }
    std::string_view resource_name() const override { return "stock_plugins::fs::LineReader"; }

    std::expected<std::optional<std::string>, std::string> next() {
      std::lock_guard lock(mutex_);
      std::string line;
      int c;
      bool any = false;
      while ((c = std::fgetc(file_)) != EOF) {
        any = true;
        if (c == '\n') break;
        line.push_back(static_cast<char>(c));
      }
      if (std::ferror(file_)) return std::unexpected("cannot read the file: " + os_error_text(errno));
      if (!any) return std::optional<std::string>();
      if (c == '\n' && line.ends_with('\r')) line.pop_back();
      return std::optional<std::string>(utf8_lossy(line));
    }

   private:
    std::mutex mutex_;
    std::FILE* file_;
  };

  static std::string io_error(std::string_view what, const fs::path& path, int err) {
    return "failed to " + std::string(what) + " " + path.string() + ": " + os_error_text(err);
  }

  // The call's path, normalised and checked against its scope. `follow` resolves a symlink in the
  // last component too; without it only the folders on the way are resolved.
  std::expected<fs::path, std::string> scoped_path(shell::Invoke& call, std::string_view command, bool follow) {
    auto text = shell::read_string_argument(call.arguments, command, "path");
    if (!text) return std::unexpected(text.error().text);
    // The system calls would end the path at a NUL, after the check saw the whole text.
    if (text->find('\0') != std::string::npos) return std::unexpected(std::string("path contains a NUL byte"));
    fs::path path(*text);
    const Json* options = shell::find_argument(call.arguments, "options");
    const Json* base = options != nullptr && options->is_object() ? shell::find_argument(*options, "baseDir") : nullptr;
    if (base != nullptr && !base->is_null()) {
      if (!base->is_number_unsigned() || base->get<std::uint64_t>() > UINT32_MAX) {
        return std::unexpected(shell::ShellError::invalid_args(command, "options",
                                                               "invalid type: " + shell::describe_unexpected(*base) +
                                                                   ", expected a base directory number")
                                   .text);
      }
      auto folder = resolve_base_directory(static_cast<std::uint32_t>(base->get<std::uint64_t>()), folders_);
      if (!folder) return std::unexpected(folder.error());
      if (path.is_absolute()) return std::unexpected("path " + *text + " must be relative to its base directory");
      path = *folder / path;
    }
    if (!path.is_absolute()) return std::unexpected("path " + *text + " must be absolute");
    fs::path normal;
    if (follow || !path.has_filename()) {
      normal = normalise(path);
    } else {
      const fs::path lexical = path.lexically_normal();
      normal = lexical.has_filename() ? normalise(lexical.parent_path()) / lexical.filename() : normalise(lexical);
    }

    auto& cache = call.app->scopes();
    auto reader = entry_reader(folders_);
    auto command_scope = cache.resolve<PathEntry>(call.command_scope, reader);
    if (!command_scope) return std::unexpected(command_scope.error().text);
    auto global_scope = cache.resolve<PathEntry>(call.global_scope, reader);
    if (!global_scope) return std::unexpected(global_scope.error().text);
    const std::string candidate = normal.string();
    for (const auto* scope : {command_scope->get(), global_scope->get()}) {
      for (const auto& entry : scope->denied) {
        if (entry->matches(candidate)) return std::unexpected(forbidden(*text));
      }
    }
    for (const auto* scope : {command_scope->get(), global_scope->get()}) {
      for (const auto& entry : scope->allowed) {
        if (entry->matches(candidate)) return normal;
      }
    }
    return std::unexpected(forbidden(*text));
  }

  static std::string forbidden(const std::string& path) { return "forbidden path: " + path; }

  Reply stat(shell::Invoke& call, std::string_view command, bool follow) {
    auto path = scoped_path(call, command, follow);
    if (!path) return std::unexpected(path.error());
    struct ::stat st{};
    const int rc = follow ? ::stat(path->c_str(), &st) : ::lstat(path->c_str(), &st);
    if (rc != 0) return std::unexpected(io_error("stat", *path, errno));
    auto ms = [](const struct timespec& t) { return Json(t.tv_sec * 1000 + t.tv_nsec / 1000000); };
    return Json::object({{"isFile", S_ISREG(st.st_mode)},
                         {"isDirectory", S_ISDIR(st.st_mode)},
                         {"isSymlink", S_ISLNK(st.st_mode)},
                         {"size", st.st_size},
                         {"mtime", ms(st.st_mtim)},
                         {"atime", ms(st.st_atim)},
                         {"birthtime", nullptr},
                         {"readonly", (st.st_mode & 0222) == 0},
                         {"fileAttributes", nullptr},
                         {"dev", st.st_dev},
                         {"ino", st.st_ino},
                         {"mode", st.st_mode},
                         {"nlink", st.st_nlink},
                         {"uid", st.st_uid},
                         {"gid", st.st_gid},
                         {"rdev", st.st_rdev},
                         {"blksize", st.st_blksize},
                         {"blocks", st.st_blocks}});
  }

  Reply read_whole(shell::Invoke& call, std::string_view command) {
    auto path = scoped_path(call, command, true);
    if (!path) return std::unexpected(path.error());
    std::FILE* file = std::fopen(path->c_str(), "rbe");
    if (file == nullptr) return std::unexpected(io_error("open", *path, errno));
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    const bool failed = std::ferror(file);
    const int err = errno;
    std::fclose(file);
    if (failed) return std::unexpected(io_error("read", *path, err));
    return bytes;
  }

  UserFolders folders_;
};

}  // namespace

std::unique_ptr<shell::Plugin> fs_plugin(UserFolders folders) { return std::make_unique<FsPlugin>(std::move(folders)); }

}  // namespace korvo::stock_plugins
