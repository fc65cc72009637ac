#include "stock_plugins/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "common/fd_io.h"
#include "common/json.h"
#include "common/text.h"
#include "table_plugin.h"

namespace korvo::stock_plugins {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOutsideFolder = "outside the app's configuration folder";

// `folder` with every link resolved (as far as it exists), when that lies inside `root`.
std::optional<fs::path> folder_inside(const fs::path& root, const fs::path& folder) {
  std::error_code ec;
  const fs::path real_root = fs::weakly_canonical(root, ec);
  if (ec) return std::nullopt;
  const fs::path real = fs::weakly_canonical(folder, ec);
  if (ec) return std::nullopt;
  if (std::mismatch(real_root.begin(), real_root.end(), real.begin(), real.end()).first != real_root.end()) {
    return std::nullopt;
  }
  return real;
}

struct FolderError {
  int err = 0;  // errno, or 0 when the folder leads outside
  std::string text() const { return err == 0 ? kOutsideFolder : os_error_text(err); }
};

// Opens the store's folder, once it is known to lie inside `root`. The descriptor is checked to be
// that folder, so a link swapped in between the check and the open is caught.
std::expected<int, FolderError> open_folder(const fs::path& root, const fs::path& folder) {
  const auto real = folder_inside(root, folder);
  if (!real) return std::unexpected(FolderError{});
  const int fd = ::open(real->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(FolderError{errno});
  std::error_code ec;
  if (fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec) != *real || ec) {
    ::close(fd);
    return std::unexpected(FolderError{});
  }
  return fd;
}

class Store {
 public:
  // The store's file lies in `root` or a folder below it; links never lead the file out of it.
  Store(fs::path root, fs::path file, Json defaults, bool auto_save)
      : root_(std::move(root)), file_(std::move(file)), defaults_(std::move(defaults)), auto_save_(auto_save) {}

  // Replaces the entries with the file's, or with the defaults when there is no file. A link in
  // the file's place is not followed.
  std::expected<void, std::string> reload() {
    std::lock_guard lock(mutex_);
    const std::string failure = "cannot read " + file_.string() + ": ";
    auto dir = open_folder(root_, file_.parent_path());
    if (!dir && dir.error().err == ENOENT) {
      entries_ = defaults_;
      return {};
    }
    if (!dir) return std::unexpected(failure + dir.error().text());
    const int fd = ::openat(*dir, file_.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    const int open_err = errno;
    ::close(*dir);
    if (fd < 0 && open_err == ENOENT) {
      entries_ = defaults_;
      return {};
    }
    if (fd < 0) return std::unexpected(failure + os_error_text(open_err));
    std::string text;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) != 0) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(failure + os_error_text(err));
      }
      text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    auto parsed = json::parse_strict(text);
    if (!parsed) return std::unexpected("cannot read " + file_.string() + ": " + parsed.error());
    if (!parsed->is_object()) return std::unexpected("cannot read " + file_.string() + ": not a JSON object");
    entries_ = std::move(*parsed);
    return {};
  }

  std::expected<void, std::string> save() {
    std::lock_guard lock(mutex_);
    return save_locked();
  }

  // Runs `change` on the entries under the lock; when it reports a change and auto-save is on,
  // writes the file before answering.
  template <typename Fn>
  std::expected<Json, std::string> change(Fn change) {
    std::lock_guard lock(mutex_);
    auto [result, changed] = change(entries_);
    if (changed && auto_save_) {
      if (auto saved = save_locked(); !saved) return std::unexpected(saved.error());
    }
    return result;
  }

  template <typename Fn>
  Json read(Fn read) const {
    std::lock_guard lock(mutex_);
    return read(entries_);
  }

  const Json& defaults() const { return defaults_; }

 private:
  // Written to a temporary file in the same folder, then renamed over the store's file, so a
  // reader never sees half a file.
  // Missing folders are made only where the existing part of the way stays inside the root; the
  // files are then reached through the checked folder's descriptor.
  std::expected<void, std::string> save_locked() {
    const fs::path folder = file_.parent_path();
    if (!folder_inside(root_, folder)) return std::unexpected("cannot write " + file_.string() + ": " + kOutsideFolder);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected("cannot create " + folder.string() + ": " + ec.message());
    auto dir = open_folder(root_, folder);
    if (!dir) return std::unexpected("cannot write " + file_.string() + ": " + dir.error().text());
    const std::string name = file_.filename().string();
    const std::string temp = name + ".tmp";
    const fs::path temp_path = folder / temp;
    auto fail = [&](const fs::path& what, int err, bool remove_temp) {
      if (remove_temp) ::unlinkat(*dir, temp.c_str(), 0);
      ::close(*dir);
      return std::unexpected("cannot write " + what.string() + ": " + os_error_text(err));
    };
    const std::string text = entries_.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
    const int fd = ::openat(*dir, temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(temp_path, errno, false);
    if (auto written = write_all(fd, text); !written) {
      ::close(fd);
      return fail(temp_path, written.error(), true);
    }
    const bool synced = ::fsync(fd) == 0;
    const int sync_err = errno;
    ::close(fd);
    if (!synced) return fail(temp_path, sync_err, true);
    if (::renameat(*dir, temp.c_str(), *dir, name.c_str()) != 0) return fail(file_, errno, true);
    ::close(*dir);
    return {};
  }

  mutable std::mutex mutex_;
  const fs::path root_;
  const fs::path file_;
  const Json defaults_;
  const bool auto_save_;
  Json entries_ = Json::object();
};

class StoreHandle final : public shell::Resource {
 public:
  explicit StoreHandle(std::shared_ptr<Store> store) : store_(std::move(store)) {}
  std::string_view resource_name() const override { return "stock_plugins::store::Store"; }
  Store& store() { return *store_; }

 private:
  std::shared_ptr<Store> store_;
};

// Every open store of the app, by file.
struct OpenStores {
  std::mutex mutex;
  std::map<fs::path, std::shared_ptr<Store>> by_file;
};

std::expected<std::shared_ptr<Store>, std::string> handle_store(shell::Invoke& call, std::string_view command) {
  auto rid = shell::read_u32_argument(call.arguments, command, "rid");
  if (!rid) return std::unexpected(rid.error().text);
  auto table = call.webview->resources().lock();
  auto handle = table->get<StoreHandle>(*rid);
  if (!handle) return std::unexpected(handle.error().text);
  // Keeps the store alive for this call even if the handle is closed meanwhile.
  Store& store = (*handle)->store();
  return std::shared_ptr<Store>(*handle, &store);
}

std::expected<std::string, std::string> read_key(const Json& args, std::string_view command) {
  auto key = shell::read_string_argument(args, command, "key");
  if (!key) return std::unexpected(key.error().text);
  return *key;
}

class StorePlugin final : public TablePlugin {
 public:
  explicit StorePlugin(fs::path folder) : TablePlugin("store"), folder_(std::move(folder)) {
    on("load", [this](shell::Invoke& call) { return load(call); });
    on("get_store", [this](shell::Invoke& call) -> Reply {
      auto file = store_file(call.arguments, "get_store");
      if (!file) return std::unexpected(file.error());
      std::shared_ptr<Store> store;
      {
        std::lock_guard lock(open_.mutex);
        auto it = open_.by_file.find(*file);
        if (it == open_.by_file.end()) return Json(nullptr);
        store = it->second;
      }
      return Json(add_handle(call, std::move(store)));
    });
    on("get", [](shell::Invoke& call) -> Reply {
      auto store = handle_store(call, "get");
      if (!store) return std::unexpected(store.error());
      auto key = read_key(call.arguments, "get");
      if (!key) return std::unexpected(key.error());
      return (*store)->read([&](const Json& entries) {
        auto it = entries.find(*key);
        return it == entries.end() ? Json::array({nullptr, false}) : Json::array({*it, true});
      });
    });
    on("has", [](shell::Invoke& call) -> Reply {
      auto store = handle_store(call, "has");
      if (!store) return std::unexpected(store.error());
      auto key = read_key(call.arguments, "has");
      if (!key) return std::unexpected(key.error());
      return (*store)->read([&](const Json& entries) { return Json(entries.contains(*key)); });
    });
    on("set", [](shell::Invoke& call) -> Reply {
      auto store = handle_store(call, "set");
      if (!store) return std::unexpected(store.error());
      auto key = read_key(call.arguments, "set");
      if (!key) return std::unexpected(key.error());
      KORVO_TRY_ARG(value, shell::require_argument(call.arguments, "set", "value"));
      // Parsed arguments keep repeated keys; the stored value keeps the last, as JSON.parse does,
      // so that the file reads back.
      Json stored = Json::parse(value->dump());
      auto done = (*store)->change([&](Json& entries) {
        entries[*key] = std::move(stored);
        return std::pair{Json(nullptr), true};
      });
      if (!done) return std::unexpected(done.error());
      return std::move(*done);
    });
    on("delete", [](shell::Invoke& call) -> Reply {
      auto store = handle_store(call, "delete");
      if (!store) return std::unexpected(store.error());
      auto key = read_key(call.arguments, "delete");
      if (!key) return std::unexpected(key.error());
      auto done = (*store)->change([&](Json& entries) {
        const bool removed = entries.erase(*key) > 0;
        return std::pair{Json(removed), removed};
      });
      if (!done) return std::unexpected(done.error());
      return std::move(*done);
    });
    on("clear", [](shell::Invoke& call) -> Reply {
      return whole_change(call, "clear", [](Json& entries, const Json&) { entries = Json::object(); });
    });
    on("reset", [](shell::Invoke& call) -> Reply {
      return whole_change(call, "reset", [](Json& entries, const Json& defaults) { entries = defaults; });
    });
    on("keys", [](shell::Invoke& call) -> Reply {
      return listing(call, "keys", [](const std::string& k, const Json&) { return Json(k); });
    });
    on("values", [](shell::Invoke& call) -> Reply {
      return listing(call, "values", [](const std::string&, const Json& v) { return v; });
    });
    on("entries", [](shell::Invoke& call) -> Reply {
      return listing(call, "entries", [](const std::string& k, const Json& v) { return Json::array({k, v}); });
    });
    on("length", [](shell::Invoke& call) -> Reply {
      auto store = handle_store(call, "length");
      if (!store) return std::unexpected(store.error());
      return (*store)->read([](const Json& entries) { return Json(entries.size()); });
    });
    on("reload", [](shell::Invoke& call) -> Reply {
      auto store = handle_store(call, "reload");
      if (!store) return std::unexpected(store.error());
      if (auto r = (*store)->reload(); !r) return std::unexpected(r.error());
      return Json(nullptr);
    });
    on("save", [](shell::Invoke& call) -> Reply {
      auto store = handle_store(call, "save");
      if (!store) return std::unexpected(store.error());
      if (auto r = (*store)->save(); !r) return std::unexpected(r.error());
      return Json(nullptr);
    });
  }

 private:
  template <typename Fn>
  static Reply whole_change(shell::Invoke& call, std::string_view command, Fn fn) {
    auto store = handle_store(call, command);
    if (!store) return std::unexpected(store.error());
    Store& s = **store;
    auto done = s.change([&](Json& entries) {
      fn(entries, s.defaults());
      return std::pair{Json(nullptr), true};
    });
    if (!done) return std::unexpected(done.error());
    return std::move(*done);
  }

  template <typename Fn>
  static Reply listing(shell::Invoke& call, std::string_view command, Fn fn) {
    auto store = handle_store(call, command);
    if (!store) return std::unexpected(store.error());
    return (*store)->read([&](const Json& entries) {
      Json out = Json::array();
      for (const auto& [k, v] : entries.items()) out.push_back(fn(k, v));
      return out;
    });
  }

  // The store's file: a relative path that stays inside the folder once normalised.
  std::expected<fs::path, std::string> store_file(const Json& args, std::string_view command) const {
    auto path = shell::read_string_argument(args, command, "path");
    if (!path) return std::unexpected(path.error().text);
    const fs::path relative = fs::path(*path).lexically_normal();
    // The system calls would end the name at a NUL.
    if (path->empty() || path->find('\0') != std::string::npos || relative.is_absolute() || relative.empty() ||
        *relative.begin() == ".." || relative.filename().empty() || relative == "." ||
        !folder_inside(folder_, (folder_ / relative).parent_path())) {
      return std::unexpected("store path " + korvo::quoted(*path) + " is not a file name inside the app's configuration folder");
    }
    return folder_ / relative;
  }

  Reply load(shell::Invoke& call) {
    auto file = store_file(call.arguments, "load");
    if (!file) return std::unexpected(file.error());
    bool auto_save = true;
    if (const Json* v = shell::find_argument(call.arguments, "autoSave"); v != nullptr && !v->is_null()) {
      if (v->is_boolean()) {
        auto_save = v->get<bool>();
      } else if (v->is_number_unsigned() || (v->is_number_integer() && v->get<std::int64_t>() >= 0)) {
        auto_save = true;  // a delay: the change is written at once all the same
      } else {
        return std::unexpected(shell::ShellError::invalid_args(
                                   "load", "autoSave",
                                   "invalid type: " + shell::describe_unexpected(*v) +
                                       ", expected a boolean or a number of milliseconds")
                                   .text);
      }
    }
    Json defaults = Json::object();
    if (const Json* v = shell::find_argument(call.arguments, "defaults"); v != nullptr && !v->is_null()) {
      if (!v->is_object()) {
        return std::unexpected(
            shell::ShellError::invalid_args("load", "defaults",
                                            "invalid type: " + shell::describe_unexpected(*v) + ", expected a map")
                .text);
      }
      defaults = *v;
    }
    std::shared_ptr<Store> store;
    {
      std::lock_guard lock(open_.mutex);
      auto it = open_.by_file.find(*file);
      if (it != open_.by_file.end()) {
        store = it->second;
      } else {
        store = std::make_shared<Store>(folder_, *file, std::move(defaults), auto_save);
        if (auto read = store->reload(); !read) return std::unexpected(read.error());
        open_.by_file.emplace(*file, store);
      }
    }
    return Json(add_handle(call, std::move(store)));
  }

  static shell::ResourceId add_handle(shell::Invoke& call, std::shared_ptr<Store> store) {
    auto table = call.webview->resources().lock();
    return table->add(std::make_shared<StoreHandle>(std::move(store)));
  }

  fs::path folder_;
  OpenStores open_;
};

}  // namespace

std::unique_ptr<shell::Plugin> store_plugin(std::filesystem::path folder) {
  return std::make_unique<StorePlugin>(std::move(folder));
}

}  // namespace korvo::stock_plugins
