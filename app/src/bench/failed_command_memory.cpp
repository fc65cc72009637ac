// Memory of the app's process across many daemon commands that fail because no daemon listens:
// the page's command path (command table, a task per command) against a socket path where
// nothing listens, and for comparison the same commands made on one thread. Prints, every
// `step` commands, the resident size and the bytes the allocator has handed out and not got
// back, so a leak (both grow for ever) can be told from the allocator keeping freed memory
// (resident grows, in-use stays flat) and from a cache of the gRPC library (both grow, then stop).
// The thread count shows the gRPC library's event-engine pool, which grows under load and gives
// back its idle threads after a while (reported for 40 s after the page's commands).
//
//   failed_command_memory [page|direct|both [COMMANDS [STEP]]]   (defaults both, 20000, 1000)

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "desktop/command_table.h"
#include "desktop/log.h"
#include "desktop/wireguard_ipc.h"
#include "shell/app.h"
#include "shell/gate.h"
#include "shell/webview.h"

namespace {

using namespace korvo;

// A number field of /proc/self/status ("VmRSS:", "Threads:").
long status_field(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name, 0) == 0) return std::stol(line.substr(name.size()));
  }
  return -1;
}

long in_use_kib() { return static_cast<long>(mallinfo2().uordblks / 1024); }

struct AdmitAll final : shell::CommandGate {
  std::expected<shell::Admission, std::string> admit(std::string_view, const shell::Webview&) const override {
    return shell::Admission{};
  }
};

void report(const char* mode, int done, std::chrono::steady_clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::printf("%-8s commands=%7d rss_kib=%7ld in_use_kib=%7ld threads=%3ld elapsed_ms=%lld\n", mode, done,
              status_field("VmRSS:"), in_use_kib(), status_field("Threads:"), static_cast<long long>(ms.count()));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "both";
  const int commands = argc > 2 ? std::stoi(argv[2]) : 20000;
  const int step = argc > 3 ? std::stoi(argv[3]) : 1000;
  const std::string missing = "/nonexistent-korvo-bench/daemon.sock";

  // The app's own log lines would only measure the log file; nothing is kept.
  desktop::log::logger(desktop::log::kTargetWireguard)->set_level(spdlog::level::off);

  auto endpoint = desktop::open_ipc_connection(missing);
  if (!endpoint) return 1;

  // As the page makes them: one task (thread) per command, answered through the shell.
  if (mode != "direct") {
    shell::App app;
    desktop::CommandTable table(desktop::CommandTableOptions::defaults("/nonexistent-korvo-bench"));
    app.set_command_handler([&](shell::Invoke& invoke) { return table.handle(invoke); });
    app.set_gate(std::make_shared<AdmitAll>());
    app.state().manage(std::make_shared<desktop::AppState>(desktop::AppState{*endpoint}));
    auto webview = std::make_shared<shell::Webview>("main", "korvo://localhost/");
    const auto start = std::chrono::steady_clock::now();
    report("page", 0, start);
    for (int i = 1; i <= commands; ++i) {
      std::promise<void> answered;
      app.handle_ipc("get_wireguard_status", "{}", webview, [&](shell::IpcReply) { answered.set_value(); });
      answered.get_future().wait();
      if (i % step == 0) report("page", i, start);
    }
    // Idle: the gRPC library's event-engine threads beyond its reserve end after a while.
    for (int s = 10; s <= 40; s += 10) {
      std::this_thread::sleep_for(std::chrono::seconds(10));
      std::printf("idle %ds  ", s);
      report("page", commands, start);
    }
    app.shutdown();
  }

  // The same failure without the shell, on this thread.
  if (mode == "page") return 0;
  const desktop::AppState state{*endpoint};
  const auto start = std::chrono::steady_clock::now();
  report("direct", 0, start);
  for (int i = 1; i <= commands; ++i) {
    (void)desktop::get_wireguard_status(state, {});
    if (i % step == 0) report("direct", i, start);
  }
  return 0;
}
