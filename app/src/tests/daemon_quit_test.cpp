// Quit while a daemon command is in flight: the shell's shutdown cancels the command's connect
// or call, so the command ends at once with its failure reply instead of waiting out the time
// limits (set to an hour here, so only the cancel can end the wait).

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "desktop/command_table.h"
#include "desktop/log.h"
#include "shell/app.h"
#include "support/fake_daemon.h"
#include "support/log_records.h"
#include "support/page_calls.h"

namespace korvo::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Set once; waited for.
class Flag {
 public:
  void set() {
    {
      std::lock_guard lock(mutex_);
      set_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A daemon that accepts connections and never says a word (no HTTP/2 settings).
class SilentSocket {
 public:
  explicit SilentSocket(const std::string& path) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 8) != 0) {
      ADD_FAILURE() << "cannot listen on " << path;
    }
    server_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(listener_, nullptr, nullptr);
        if (c < 0) return;
        kept_.push_back(c);
        accepted.set();
      }
    });
  }
  ~SilentSocket() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    server_.join();
    for (int c : kept_) ::close(c);
  }
  Flag accepted;

 private:
  int listener_ = -1;
  std::vector<int> kept_;
  std::thread server_;
};

class DaemonQuitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("korvo-quit-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    CommandTableOptions options;
    options.storage = std::make_shared<SecureStorage>(
        std::make_shared<platform::FileSecretStore>((dir_ / "keychain").string()));
    table_.emplace(std::move(options));
    app_ = std::make_unique<shell::App>();
    app_->set_command_handler([this](shell::Invoke& invoke) { return table_->handle(invoke); });
    app_->set_gate(std::make_shared<testing::AdmitAll>());
  }
  void TearDown() override {
    app_.reset();
    fs::remove_all(dir_);
  }

  std::string sock() const { return (dir_ / "d.sock").string(); }

  // The daemon endpoint at `path` with limits that only a broken test would reach.
  void manage_state(const std::string& path) {
    auto endpoint = open_ipc_connection(path);
    ASSERT_TRUE(endpoint);
    endpoint->connect_timeout = 1h;
    endpoint->call_deadline = 1h;
    app_->state().manage(std::make_shared<AppState>(AppState{*endpoint}));
  }

  // Starts `name` from the page; the answer arrives in the returned future.
  std::future<std::string> start(const std::string& name) {
    auto done = std::make_shared<std::promise<std::string>>();
    auto answer = done->get_future();
    app_->handle_ipc(name, "{}", std::make_shared<shell::Webview>("main", "korvo://localhost/"),
                     [done](shell::IpcReply r) { done->set_value((r.ok ? "resolve: " : "reject: ") + r.payload); });
    return answer;
  }

  // Quit as the program does it at the end of its loop; fails unless it ends within `bound`,
  // far beyond any scheduling delay and short of the wait that would end it without a cancel.
  void quit(std::chrono::seconds bound = 60s) {
    auto done = std::make_shared<std::promise<void>>();
    auto ended = done->get_future();
    std::thread([app = app_.get(), done] {
      app->shutdown();
      done->set_value();
    }).detach();
    if (ended.wait_for(bound) != std::future_status::ready) {
      ADD_FAILURE() << "quit waited for the daemon";
      std::abort();  // the stuck task can never be joined
    }
  }

  fs::path dir_;
  std::optional<CommandTable> table_;
  std::unique_ptr<shell::App> app_;
  testing::LogRecords records_;
};

TEST_F(DaemonQuitTest, QuitCancelsACallTheDaemonNeverAnswers) {
  Flag called, released;
  testing::FakeDaemon daemon(sock(), [&](const std::string&, const google::protobuf::Message&,
                                         google::protobuf::Message*) {
    called.set();
    released.wait();
    return grpc::Status::OK;
  });
  ASSERT_TRUE(daemon.running());
  manage_state(sock());
  auto answer = start("get_wireguard_status");
  called.wait();
  quit();
  // The text is the gRPC client's own; only the cancellation matters here.
  EXPECT_EQ(lower(answer.get()), R"(reject: {"status":false,"message":"cancelled"})");
  EXPECT_EQ(lower(records_.lines(log::kTargetWireguard).back()),
            "error get_wireguard_status: error retrieving status: cancelled");
  released.set();
}

TEST_F(DaemonQuitTest, QuitEndsAConnectTheDaemonNeverCompletes) {
  SilentSocket daemon(sock());
  manage_state(sock());
  auto answer = start("get_initial_state");
  daemon.accepted.wait();
  // The gRPC client gives up an HTTP/2 start by itself after 20 s.
  quit(10s);
  EXPECT_EQ(answer.get(), R"(reject: "transport error")");
  EXPECT_EQ(records_.lines(log::kTargetWireguard).back(),
            "ERROR get_client: error connecting to wireguard service: transport error");
}

}  // namespace
}  // namespace korvo::desktop
