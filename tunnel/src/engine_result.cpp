#include <fmt/format.h>

#include "tunnel/engine.h"

namespace korvo::tunnel {

std::string describe(const EngineResult& r) {
  switch (r.kind) {
    case EngineResult::Kind::Done:
      return "Done";
    case EngineResult::Kind::Error:
      return fmt::format("Err({})", r.error);
    case EngineResult::Kind::WriteToNetwork:
      return fmt::format("WriteToNetwork({} bytes)", r.packet.size());
    case EngineResult::Kind::WriteToTunnelV4:
      return fmt::format("WriteToTunnelV4({} bytes)", r.packet.size());
    case EngineResult::Kind::WriteToTunnelV6:
      return fmt::format("WriteToTunnelV6({} bytes)", r.packet.size());
  }
  return {};
}

}  // namespace korvo::tunnel
