#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/text.h"
#include "platform/secret_store.h"

namespace korvo::platform {
namespace {

namespace fs = std::filesystem;

std::string read_from_start(int fd) {
  std::string data;
  char buf[4096];
  ssize_t n;
  for (off_t at = 0; (n = ::pread(fd, buf, sizeof buf, at)) > 0; at += n) data.append(buf, static_cast<std::size_t>(n));
  return data;
}

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/korvo-secret-store-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) path = tmpl;
  }
  ~TempDir() {
    if (!path.empty()) fs::remove_all(path);
  }
  fs::path path;
};

// A record is replaced in one step: a reader that opened it before a rewrite keeps the old record
// whole, and the next reader gets the new one.
TEST(FileSecretStore, RewriteReplacesTheRecordInOneStep) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const fs::path root = dir.path / "keychain";
  FileSecretStore store(root.string());
  // The new record is the shorter one, so a rewrite in place would also cut the old one short.
  const std::string old_record = "{\"record\":\"old\",\"fill\":\"" + std::string(64, '.') + "\"}";
  const std::string new_record = "{\"record\":\"new\"}";
  ASSERT_TRUE(store.add("svc", "item", old_record));

  const int before = ::open((root / "svc" / "item").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(before, 0);
  ASSERT_TRUE(store.modify("svc", "item", new_record));
  EXPECT_EQ(read_from_start(before), old_record) << "the record was rewritten in place";
  ::close(before);
  EXPECT_EQ(store.find("svc", "item").value_or("(not found)"), new_record);

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root / "svc")) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"item"}) << "a temporary file was left behind";
}

// Every entry under `dir`: a file's contents (its size only when long), "(folder)" for a folder.
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(e.path(), dir).string();
    if (e.is_directory()) {
      entries[name] = "(folder)";
    } else {
      std::ostringstream contents;
      contents << std::ifstream(e.path()).rdbuf();
      const std::string text = contents.str();
      entries[name] = text.size() <= 80 ? text : "(" + std::to_string(text.size()) + " bytes)";
    }
  }
  return entries;
}

// The process's file size limit lowered for the scope: a write past it fails with EFBIG (its
// signal ignored meanwhile).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    saved_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, saved_handler_);
  }

 private:
  rlimit saved_{};
  void (*saved_handler_)(int) = SIG_DFL;
};

// A write that fails removes its temporary file, which holds the whole new record (the tunnel's
// holds its private key), and leaves the item's folder as it was.
TEST(FileSecretStore, FailedWriteLeavesNoTemporaryFileAndTheOldRecord) {
  const std::string new_record = "{\"privateKey\":\"" + std::string(8 * 1024, 'k') + "\"}";
  struct Case {
    const char* what;
    // Puts what is in the record's place before the write.
    std::function<void(FileSecretStore&, const fs::path& item)> plant;
    std::function<std::expected<void, SecStatus>(FileSecretStore&)> write;
    int error;  // what the failing step reports
  };
  const Case cases[] = {
      {"the rename fails: the record's name is taken by a folder with a file in it",
       [](FileSecretStore&, const fs::path& item) {
         fs::create_directories(item);
         std::ofstream(item / "kept") << "kept\n";
       },
       [&](FileSecretStore& store) { return store.add("svc", "item", new_record); }, EISDIR},
      {"the write fails: the new record is past the file size limit",
       [](FileSecretStore& store, const fs::path&) { ASSERT_TRUE(store.add("svc", "item", "{\"record\":\"old\"}")); },
       [&](FileSecretStore& store) {
         FileSizeLimit limit(4096);
         return store.modify("svc", "item", new_record);
       },
       EFBIG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const fs::path root = dir.path / "keychain";
    FileSecretStore store(root.string());
    // The folders private, as the store makes them.
    fs::create_directories(root / "svc");
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::replace);
    fs::permissions(root / "svc", fs::perms::owner_all, fs::perm_options::replace);
    c.plant(store, root / "svc" / "item");
    const auto before = tree(root / "svc");

    auto written = c.write(store);
    ASSERT_FALSE(written.has_value()) << "the write succeeded";
    EXPECT_EQ(written.error().code, sec_status::kIo);
    EXPECT_EQ(written.error().message, sec_status_message(sec_status::kIo) + " " + os_error_text(c.error));
    const auto after = tree(root / "svc");
    for (const auto& [name, contents] : after) {
      EXPECT_TRUE(before.contains(name)) << name << " was left behind: " << contents;
    }
    EXPECT_EQ(after, before);
  }
}

// The status a call failed with; none when it succeeded.
template <typename T>
std::optional<SecStatus> failure(const std::expected<T, SecStatus>& result) {
  if (result) return std::nullopt;
  return result.error();
}

// A folder of the store that its group or others may read is refused: no item is read, written
// or removed through it, and the store answers as for a folder it may not use.
TEST(FileSecretStore, FolderReadableByOthersIsRefused) {
  struct Case {
    const char* what;
    const char* folder;  // under the store's root; "" is the root itself
    mode_t mode;
  };
  const Case cases[] = {
      {"the root readable by its group", "", 0740},
      {"the root readable by others", "", 0704},
      {"the item's folder readable by its group", "svc", 0740},
      {"the item's folder readable by others", "svc", 0704},
  };
  const std::string refused =
      "No keychain is available. You may need to restart your computer. "
      "Permission denied (os error 13)";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const fs::path root = dir.path / "keychain";
    FileSecretStore store(root.string());
    ASSERT_TRUE(store.add("svc", "item", "{\"record\":\"old\"}"));
    ASSERT_EQ(::chmod((root / c.folder).c_str(), c.mode), 0);
    const auto before = tree(root);

    const std::pair<const char*, std::optional<SecStatus>> calls[] = {
        {"find", failure(store.find("svc", "item"))},
        {"add", failure(store.add("svc", "new", "{\"record\":\"new\"}"))},
        {"modify", failure(store.modify("svc", "item", "{\"record\":\"new\"}"))},
        {"remove", failure(store.remove("svc", "item"))},
    };
    for (const auto& [call, error] : calls) {
      if (!error) {
        ADD_FAILURE() << call << " used the folder";
        continue;
      }
      EXPECT_EQ(error->code, sec_status::kNotAvailable) << call;
      EXPECT_EQ(error->message, refused) << call;
    }
    EXPECT_EQ(tree(root), before);
  }
}

}  // namespace
}  // namespace korvo::platform
