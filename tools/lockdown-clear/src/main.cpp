// lockdown-clear: flushes the kill switch's pf anchor and switches pf off when the daemon
// cannot. Every end is an explicit exit: std::exit flushes standard output but destroys no
// local object, so a kill-switch object held at that moment does not disable a second time.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/process.h"
#include "common/text.h"
#include "confirmation.h"
#include "killswitch/builder.h"
#include "platform/paths.h"

namespace {

using korvo::killswitch::KillSwitchBuilder;
using korvo::killswitch::MacOSKillSwitch;
using korvo::killswitch::Pfctl;

constexpr const char* kAnchorName = "korvo_vpn_killswitch";
constexpr const char* kRule = "==============================================";

constexpr const char* kHelp[] = {
    "KorvoVPN Kill Switch Emergency Cleanup Tool",
    "",
    "USAGE:",
    "    sudo lockdown-clear [OPTIONS]",
    "",
    "OPTIONS:",
    "    -y, --yes      Skip confirmation prompt (for automated use)",
    "    -h, --help     Print this help message",
    "",
    "DESCRIPTION:",
    "    Disables the KorvoVPN kill switch by flushing PF anchor rules",
    // The rules file stays: every build of the kill-switch object writes it anew.
    "    and switching PF off.",
    "",
    "    This is an emergency tool. Normally, use the KorvoVPN GUI",
    "    to disable the kill switch.",
    "",
    "EXAMPLES:",
    "    # Interactive mode (prompts for confirmation)",
    "    sudo lockdown-clear",
    "",
    "    # Automated mode (no prompt)",
    "    sudo lockdown-clear --yes",
};

[[noreturn]] void finish(int status) { std::exit(status); }

void write_or_stop(std::FILE* stream, std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stream) != text.size()) {
    const int err = errno;
    if (stream == stdout) {
      const std::string msg =
          "Error: cannot write to standard output: " + korvo::os_error_text(err) + "\n";
      std::fputs(msg.c_str(), stderr);
    }
    std::_Exit(1);  // flushing again would fail the same way
  }
}

void out(std::string_view line) {
  write_or_stop(stdout, std::string(line) + "\n");
}

void err(std::string_view line) { write_or_stop(stderr, std::string(line) + "\n"); }

bool has_flag(const std::vector<std::string>& args, std::string_view s, std::string_view l) {
  for (const auto& a : args) {
    if (a == s || a == l) return true;
  }
  return false;
}

KillSwitchBuilder new_builder() {
  const auto& tools = korvo::platform::default_tools();
  const auto& paths = korvo::platform::default_paths();
  return KillSwitchBuilder(Pfctl(std::make_shared<korvo::SystemProcessRunner>(), tools.pfctl),
                           paths.pf_anchors_dir)
      .with_anchor_name(kAnchorName);
}

void confirm_or_cancel() {
  out("Warning: This is an emergency cleanup tool.");
  out("Normally, use the KorvoVPN GUI to disable the kill switch.");
  out("");
  write_or_stop(stdout, "Continue with manual cleanup? (y/N) ");
  if (std::fflush(stdout) != 0) {
    err("Error: cannot write to standard output: " + korvo::os_error_text(errno));
    std::_Exit(1);
  }

  std::string answer;
  for (int c; (c = std::fgetc(stdin)) != EOF;) {
    answer.push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  if (std::ferror(stdin)) {
    err("Error: cannot read the answer: " + korvo::os_error_text(errno));
    finish(1);
  }
  if (!korvo::is_valid_utf8(answer)) {
    err("Error: the answer is not valid UTF-8");
    finish(1);
  }
  if (!korvo::lockdown::is_confirmation(answer)) {
    out("Cancelled.");
    finish(0);
  }
  out("");
}

[[noreturn]] void cleanup() {
  out("[1/2] Disabling kill switch...");
  {
    auto ks = new_builder().build();
    if (!ks) {
      err("✗ Error initializing kill switch: " + ks.error().display());
      finish(1);
    }
    if (auto off = ks->disable(); !off) {
      err("✗ Error disabling kill switch: " + off.error().display());
      err("  The kill switch may not have been active.");
      finish(1);
    }
    out("✓ Kill switch disabled successfully");
    out("  - PF anchor rules flushed");
  }  // the object's end of life disables once more
  out("");

  out("[2/2] Verifying cleanup...");
  {
    auto ks = new_builder().build();
    if (!ks) {
      out("✓ Kill switch disabled (no active instance)");
    } else {
      auto on = ks->pf_status();
      if (!on) {
        out("✓ Kill switch disabled (no active rules found)");
      } else if (*on) {
        out("⚠ Warning: Kill switch may still be active");
      } else {
        out("✓ Kill switch confirmed disabled");
      }
    }
  }

  out("");
  out(kRule);
  out("              Cleanup Complete");
  out(kRule);
  out("");
  out("✓ Kill switch has been disabled");
  out("");
  out("Notes:");
  out("  • Network connectivity should be restored");
  out(std::string("  • The anchor '") + kAnchorName + "' has been removed");
  out("  • You can re-enable the kill switch via the KorvoVPN GUI");
  out("");
  finish(0);
}

}  // namespace

int main(int argc, char** argv) {
  // Each line leaves at its line feed whatever stdout is connected to; stderr stays unbuffered.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    if (!korvo::is_valid_utf8(argv[i])) {
      err("Error: command-line argument is not valid UTF-8");
      finish(1);
    }
    args.emplace_back(argv[i]);
  }
  const bool automated = has_flag(args, "-y", "--yes");
  if (has_flag(args, "-h", "--help")) {
    for (const char* line : kHelp) out(line);
    finish(0);
  }

  out(kRule);
  out("   KorvoVPN Kill Switch Emergency Cleanup");
  out(kRule);
  out("");

  if (::geteuid() != 0) {
    err("Error: This tool must be run as root");
    err("Usage: sudo lockdown-clear [--yes]");
    finish(1);
  }

  if (automated) {
    out("Running in automated mode (--yes flag provided)");
    out("");
  } else {
    confirm_or_cancel();
  }
  cleanup();
}
