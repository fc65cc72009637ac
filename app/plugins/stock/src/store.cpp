#include "stock_plugins/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "common/fd_io.h"
#include "common/json.h"
#include "common/text.h"
#include "table_plugin.h"

namespace korvo::stock_plugins {
namespace {

namespace fs = std::filesystem;

class Store {
 public:
  Store(fs::path file, Json defaults, bool auto_save)
      : file_(std::move(file)), defaults_(std::move(defaults)), auto_save_(auto_save) {}

  // Replaces the entries with the file's, or with the defaults when there is no file.
  std::expected<void, std::string> reload() {
    std::lock_guard lock(mutex_);
    std::error_code ec;
    if (!fs::exists(file_, ec)) {
      if (ec) return std::unexpected("cannot read " + file_.string() + ": " + ec.message());
      entries_ = defaults_;
      return {};
    }
    std::ifstream in(file_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in.good() && !in.eof()) return std::unexpected("cannot read " + file_.string());
    auto parsed = json::parse_strict(text.str());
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
  std::expected<void, std::string> save_locked() {
    std::error_code ec;
    fs::create_directories(file_.parent_path(), ec);
    if (ec) return std::unexpected("cannot create " + file_.parent_path().string() + ": " + ec.message());
    const fs::path temp = file_.string() + ".tmp";
    const std::string text = entries_.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected("cannot write " + temp.string() + ": " + os_error_text(errno));
    if (auto written = write_all(fd, text); !written) {
      ::close(fd);
      ::unlink(temp.c_str());
      return std::unexpected("cannot write " + temp.string() + ": " + os_error_text(written.error()));
    }
    const bool synced = ::fsync(fd) == 0;
    const int sync_err = errno;
    ::close(fd);
    if (!synced) {
      ::unlink(temp.c_str());
      return std::unexpected("cannot write " + temp.string() + ": " + os_error_text(sync_err));
    }
    fs::rename(temp, file_, ec);
    if (ec) {
      ::unlink(temp.c_str());
      return std::unexpected("cannot write " + file_.string() + ": " + ec.message());
    }
    return {};
  }

  mutable std::mutex mutex_;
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
    if (path->empty() || relative.is_absolute() || relative.empty() || *relative.begin() == ".." ||
        relative.filename().empty() || relative == ".") {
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
        store = std::make_shared<Store>(*file, std::move(defaults), auto_save);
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
