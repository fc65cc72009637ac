#pragma once
// Switches of this program for the web engine, handed over in the engine's flags variable (after
// any the environment holds), which the engine reads once, when the first profile is made; then
// the variable is put back, so programs started from here do not inherit them.
//  --no-unsandboxed-zygote: the engine starts a second zygote for helpers that set up a sandbox of
//  their own; with the GPU and the network service inside this process it only takes memory, and
//  such a helper, if one is ever needed, is started directly with the same sandbox.
// (The footprint benchmark's bare page applies the same switches for its second variant.)

#include <QByteArray>
#include <QtGlobal>

namespace korvo::qt {

class EngineSwitches {
 public:
  static constexpr const char* kSwitches = "--no-unsandboxed-zygote";

  EngineSwitches() : was_set_(qEnvironmentVariableIsSet(kVariable)), saved_(qgetenv(kVariable)) {
    QByteArray flags = saved_;
    if (!flags.isEmpty()) flags += ' ';
    qputenv(kVariable, flags + kSwitches);
  }

  void restore() const {
    if (was_set_) {
      qputenv(kVariable, saved_);
    } else {
      qunsetenv(kVariable);
    }
  }

 private:
  static constexpr const char* kVariable = "QTWEBENGINE_CHROMIUM_FLAGS";
  bool was_set_;
  QByteArray saved_;
};

}  // namespace korvo::qt
