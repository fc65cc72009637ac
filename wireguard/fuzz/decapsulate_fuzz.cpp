// Fuzzes Tunn::decapsulate in the states that matter: a fresh responder, an initiator waiting
// for its response, and an established session. Handshake-sized inputs get a valid mac1 so the
// fuzzer reaches past it. After every refused datagram a genuine packet must still be accepted:
// unauthenticated input may not change the engine's state.

#include <cstdint>
#include <cstring>
#include <vector>

#include "crypto.h"
#include "wireguard/tunn.h"

namespace {

using namespace korvo::wg;

class FixedClock final : public Clock {
 public:
  std::chrono::nanoseconds now() const override { return std::chrono::hours(1); }
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  }
};

SecretKey key_of(std::uint8_t seed) {
  std::uint8_t b[32];
  for (int i = 0; i < 32; ++i) b[i] = static_cast<std::uint8_t>(seed + i);
  return SecretKey(std::span<const std::uint8_t, 32>(b, 32));
}

void fix_mac1(std::vector<std::uint8_t>& msg, const PublicKey& receiver) {
  if (msg.size() != 148 && msg.size() != 92) return;
  const std::uint8_t label[] = {'m', 'a', 'c', '1', '-', '-', '-', '-'};
  const auto key = crypto::hash({label, receiver.bytes});
  const auto mac = crypto::mac(key, std::span(msg).first(msg.size() - 32));
  std::memcpy(msg.data() + msg.size() - 32, mac.data(), mac.size());
}

void require(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const auto clock = std::make_shared<FixedClock>();
  static const PublicKey client_pub = PublicKey::from_secret(key_of(1));
  static const PublicKey server_pub = PublicKey::from_secret(key_of(2));
  const std::uint8_t mode = data[0] % 4;
  std::vector<std::uint8_t> datagram(data + 1, data + size);
  std::vector<std::uint8_t> a(65536), b(65536);

  auto client = std::move(*Tunn::create(key_of(1), server_pub, std::nullopt, 0, 1, clock));
  auto server = std::move(*Tunn::create(key_of(2), client_pub, std::nullopt, 0, 2, clock));

  switch (mode) {
    case 0: {  // a fresh responder
      if (datagram.size() > 4 && datagram[0] != 4) fix_mac1(datagram, server_pub);
      server->decapsulate(datagram, b);
      break;
    }
    case 1: {  // an initiator waiting for its response
      auto init = client->format_handshake_initiation(a, true);
      std::vector<std::uint8_t> init_msg(init.packet.begin(), init.packet.end());
      if (datagram.size() == 92) std::memcpy(datagram.data() + 8, init_msg.data() + 4, 4);
      fix_mac1(datagram, client_pub);
      auto r = client->decapsulate(datagram, a);
      require(r.kind == TunnResultKind::Err || r.kind == TunnResultKind::Done);
      // The genuine response still completes the handshake.
      auto resp = server->decapsulate(init_msg, b);
      require(resp.kind == TunnResultKind::WriteToNetwork);
      require(client->decapsulate(resp.packet, a).kind == TunnResultKind::WriteToNetwork);
      break;
    }
    default: {  // an established session
      auto init = client->format_handshake_initiation(a, true);
      auto resp = server->decapsulate(init.packet, b);
      auto confirm = client->decapsulate(resp.packet, a);
      server->decapsulate(confirm.packet, b);
      std::uint8_t ip[20] = {0x45, 0, 0, 20};
      auto genuine = client->encapsulate(ip, a);
      std::vector<std::uint8_t> genuine_msg(genuine.packet.begin(), genuine.packet.end());
      if (mode == 3) {
        // Arbitrary bytes as the inner packet: the IP length checks see everything.
        auto sealed = client->encapsulate(datagram, a);
        require(sealed.kind == TunnResultKind::WriteToNetwork);
        auto r = server->decapsulate(sealed.packet, b);
        // Padding is indistinguishable from data, but nothing beyond it may come out.
        require(r.packet.size() <= ((datagram.size() + 15) & ~std::size_t{15}));
      } else {
        fix_mac1(datagram, server_pub);
        auto r = server->decapsulate(datagram, b);
        require(r.kind != TunnResultKind::WriteToTunnelV4 && r.kind != TunnResultKind::WriteToTunnelV6);
      }
      auto after = server->decapsulate(genuine_msg, b);
      require(after.kind == TunnResultKind::WriteToTunnelV4);
      break;
    }
  }
  return 0;
}
