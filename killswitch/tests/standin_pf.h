#pragma once
// Test fixture: the stand-in pfctl with a private state folder and nftables kept out of play.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/process.h"
#include "common/test_files.h"
#include "killswitch/macos/pf_ioctl.h"

namespace korvo::killswitch::testing {

// Passes the stand-in its state folder; the product's runner gives tools a clean environment.
class StateDirRunner final : public ProcessRunner {
 public:
  explicit StateDirRunner(std::string state_dir) : state_dir_(std::move(state_dir)) {}
  std::expected<ProcessOutput, SpawnError> run(const std::string& program,
                                               const std::vector<std::string>& args,
                                               const ProcessOptions& options = {}) override {
    ProcessOptions o = options;
    o.extra_env.emplace_back("KORVO_PFCTL_STATE_DIR", state_dir_);
    return inner_.run(program, args, o);
  }

 private:
  std::string state_dir_;
  SystemProcessRunner inner_;
};

using korvo::test::read_text;
using korvo::test::write_text;

class StandinPf {
 public:
  StandinPf() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ks-test.XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    std::filesystem::create_directories(state());
    write_text(state() / "no-enforce", "");
    runner_ = std::make_shared<StateDirRunner>(state().string());
  }
  ~StandinPf() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  StandinPf(const StandinPf&) = delete;
  StandinPf& operator=(const StandinPf&) = delete;

  static std::string program() { return KORVO_BINARY_DIR "/platform/standins/pfctl"; }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path state() const { return root_ / "state"; }
  std::filesystem::path anchors() const { return root_ / "anchors"; }
  std::shared_ptr<ProcessRunner> runner() const { return runner_; }
  Pfctl pfctl() const { return Pfctl(runner_, program()); }

  // Invocations since the last call, one argument list per line.
  std::vector<std::string> take_journal() {
    std::vector<std::string> lines;
    std::istringstream in(read_text(state() / "journal"));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    std::filesystem::remove(state() / "journal");
    return lines;
  }
  // Lines in the stand-in's "fail" format: ARGS<TAB>STATUS<TAB>STDERR[<TAB>STDOUT].
  void script(const std::string& lines) { write_text(state() / "fail", lines); }
  void set_pf(bool on) {
    if (on) {
      write_text(state() / "enabled", "");
    } else {
      std::filesystem::remove(state() / "enabled");
    }
  }
  bool pf_on() const { return std::filesystem::exists(state() / "enabled"); }
  std::string anchor_rules(const std::string& anchor) const {
    std::string name = anchor;
    for (std::size_t i = 0; (i = name.find('/', i)) != std::string::npos;) name.replace(i, 1, "%2F");
    return read_text(state() / "anchors" / (name + ".rules"));
  }

 private:
  std::filesystem::path root_;
  std::shared_ptr<ProcessRunner> runner_;
};

}  // namespace korvo::killswitch::testing
