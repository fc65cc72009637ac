// Two engines back to back on a fake clock: handshakes in both roles, data, rekeying, replay and
// forgery refusal, cookie replies and the protocol's timers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <set>
#include <vector>

#include "crypto.h"
#include "noise.h"
#include "common/fake_clock.h"
#include "wireguard/tunn.h"

namespace korvo::wg {
namespace {

using namespace std::chrono_literals;
using korvo::testing::FakeClock;

using Buffer = std::vector<std::uint8_t>;

Buffer ipv4_packet(std::size_t payload, std::uint8_t fill = 0x5a) {
  Buffer p(20 + payload, fill);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  return p;
}

Buffer ipv6_packet(std::size_t payload) {
  Buffer p(40 + payload, 0x33);
  p[0] = 0x60;
  p[4] = static_cast<std::uint8_t>(payload >> 8);
  p[5] = static_cast<std::uint8_t>(payload);
  return p;
}

Buffer copy(const TunnResult& r) { return Buffer(r.packet.begin(), r.packet.end()); }

std::string describe(const TunnResult& r) { return to_string(r); }

MATCHER_P(IsErr, error, "") {
  *result_listener << to_string(arg);
  return arg.kind == TunnResultKind::Err && arg.error == error;
}
MATCHER(IsNetwork, "") {
  *result_listener << to_string(arg);
  return arg.kind == TunnResultKind::WriteToNetwork;
}
MATCHER(IsDone, "") {
  *result_listener << to_string(arg);
  return arg.kind == TunnResultKind::Done;
}

struct Peer {
  KeyPair keys = generate_key_pair();
  std::unique_ptr<Tunn> tunn;
  Buffer out = Buffer(65536);
  std::span<std::uint8_t> dst() { return out; }
};

class BackToBack : public ::testing::Test {
 protected:
  void SetUp() override { make(std::nullopt, std::nullopt, 0); }

  void make(std::optional<SecretKey> client_psk, std::optional<SecretKey> server_psk, std::uint16_t keepalive) {
    auto c = Tunn::create(client.keys.secret.clone(), server.keys.public_key, std::move(client_psk), keepalive, 1, clock);
    auto s = Tunn::create(server.keys.secret.clone(), client.keys.public_key, std::move(server_psk), 0, 7, clock);
    ASSERT_TRUE(c.has_value()) << c.error();
    ASSERT_TRUE(s.has_value()) << s.error();
    client.tunn = std::move(*c);
    server.tunn = std::move(*s);
  }

  // Runs a full handshake started by `from`; returns the confirming datagram from->to.
  Buffer handshake(Peer& from, Peer& to) {
    auto init = from.tunn->format_handshake_initiation(from.dst(), true);
    EXPECT_THAT(init, IsNetwork());
    EXPECT_EQ(init.packet.size(), 148u);
    auto resp = to.tunn->decapsulate(copy(init), to.dst());
    EXPECT_THAT(resp, IsNetwork());
    EXPECT_EQ(resp.packet.size(), 92u);
    auto confirm = from.tunn->decapsulate(copy(resp), from.dst());
    EXPECT_THAT(confirm, IsNetwork());
    return copy(confirm);
  }

  // Delivers a transport datagram and expects the given packet out.
  void expect_delivers(Peer& to, const Buffer& datagram, const Buffer& packet) {
    auto r = to.tunn->decapsulate(datagram, to.dst());
    ASSERT_TRUE(r.kind == TunnResultKind::WriteToTunnelV4 || r.kind == TunnResultKind::WriteToTunnelV6)
        << describe(r);
    EXPECT_EQ(copy(r), packet);
  }

  Buffer seal(Peer& from, const Buffer& packet) {
    auto r = from.tunn->encapsulate(packet, from.dst());
    EXPECT_THAT(r, IsNetwork());
    return copy(r);
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  Peer client, server;
};

TEST_F(BackToBack, HandshakeThenDataBothWays) {
  EXPECT_FALSE(client.tunn->time_since_last_handshake());
  auto confirm = handshake(client, server);
  EXPECT_EQ(client.tunn->time_since_last_handshake(), 0ns);
  // The keepalive confirms the session for the responder.
  EXPECT_THAT(server.tunn->decapsulate(confirm, server.dst()), IsDone());
  clock->advance(1500ms);
  EXPECT_EQ(client.tunn->time_since_last_handshake(), 1500ms);
  EXPECT_EQ(server.tunn->time_since_last_handshake(), 1500ms);

  for (std::size_t size : {0u, 1u, 15u, 16u, 100u, 1380u}) {
    const Buffer v4 = ipv4_packet(size), v6 = ipv6_packet(size);
    const Buffer d4 = seal(client, v4);
    EXPECT_EQ(d4.size(), 32 + ((v4.size() + 15) / 16) * 16) << "padded to 16 bytes";
    expect_delivers(server, d4, v4);
    auto r = server.tunn->encapsulate(v6, server.dst());
    ASSERT_THAT(r, IsNetwork());
    auto back = client.tunn->decapsulate(copy(r), client.dst());
    EXPECT_EQ(back.kind, TunnResultKind::WriteToTunnelV6);
    EXPECT_EQ(copy(back), v6);
  }
}

TEST_F(BackToBack, PresharedKeyMustMatch) {
  auto psk = SecretKey::generate();
  make(psk.clone(), psk.clone(), 0);
  auto confirm = handshake(client, server);
  EXPECT_THAT(server.tunn->decapsulate(confirm, server.dst()), IsDone());

  make(psk.clone(), SecretKey::generate(), 0);
  auto init = client.tunn->format_handshake_initiation(client.dst(), true);
  auto resp = server.tunn->decapsulate(copy(init), server.dst());
  ASSERT_THAT(resp, IsNetwork());  // the initiation carries no proof of the psk
  EXPECT_THAT(client.tunn->decapsulate(copy(resp), client.dst()), IsErr(WireGuardError::InvalidAeadTag));
  EXPECT_FALSE(client.tunn->time_since_last_handshake());
}

TEST_F(BackToBack, PacketsQueuedWithoutSessionGoOutAfterHandshake) {
  const Buffer p1 = ipv4_packet(10, 1), p2 = ipv4_packet(20, 2), p3 = ipv4_packet(30, 3);
  auto init = client.tunn->encapsulate(p1, client.dst());
  ASSERT_THAT(init, IsNetwork());
  EXPECT_EQ(init.packet.size(), 148u);
  const Buffer init_msg = copy(init);
  // An initiation is already in flight: the next packets only queue.
  EXPECT_THAT(client.tunn->encapsulate(p2, client.dst()), IsDone());
  EXPECT_THAT(client.tunn->encapsulate(p3, client.dst()), IsDone());
  auto resp = server.tunn->decapsulate(init_msg, server.dst());
  ASSERT_THAT(resp, IsNetwork());
  // The first queued packet confirms the session in place of a keepalive.
  auto first = client.tunn->decapsulate(copy(resp), client.dst());
  ASSERT_THAT(first, IsNetwork());
  expect_delivers(server, copy(first), p1);
  auto second = client.tunn->decapsulate({}, client.dst());
  ASSERT_THAT(second, IsNetwork());
  expect_delivers(server, copy(second), p2);
  auto third = client.tunn->decapsulate({}, client.dst());
  expect_delivers(server, copy(third), p3);
  EXPECT_THAT(client.tunn->decapsulate({}, client.dst()), IsDone());
}

TEST_F(BackToBack, ReplayedAndStaleCountersAreRefused) {
  server.tunn->decapsulate(handshake(client, server), server.dst());
  std::vector<Buffer> sent;
  for (int i = 0; i < 2100; ++i) sent.push_back(seal(client, ipv4_packet(8)));
  // Out of order within the window is fine, once.
  expect_delivers(server, sent[5], ipv4_packet(8));
  expect_delivers(server, sent[3], ipv4_packet(8));
  EXPECT_THAT(server.tunn->decapsulate(sent[5], server.dst()), IsErr(WireGuardError::DuplicateCounter));
  expect_delivers(server, sent[2099], ipv4_packet(8));
  EXPECT_THAT(server.tunn->decapsulate(sent[2099], server.dst()), IsErr(WireGuardError::DuplicateCounter));
  // Too far behind the newest counter.
  EXPECT_THAT(server.tunn->decapsulate(sent[10], server.dst()), IsErr(WireGuardError::DuplicateCounter));
  expect_delivers(server, sent[2000], ipv4_packet(8));
}

// The window spans 31 of the ring's 32 words (1984 counters): the word being refilled is not part
// of it. The newest counter opens a fresh word, so the word 32 words behind shares its slot in the
// ring, with its bits cleared; a window one word wider would read them as never seen.
TEST_F(BackToBack, ReplayWindowEdge) {
  constexpr std::uint64_t kWindow = 1984, kNewest = 64 * 40;
  struct Case {
    std::uint64_t distance;  // behind the newest counter
    bool delivered;          // already received once
  };
  const Case cases[] = {
      {1, true},
      {kWindow - 2, true},
      {kWindow - 1, false},  // the oldest counter still in the window
      {kWindow, false},      // the first one too old
      {kWindow + 1, true},
      {kWindow + 2, false},
      {kWindow + 16, true},
      {2047, true},  // the last one a window of the whole ring would hold
      {2048, true},
      {2049, false},
  };
  std::set<std::uint64_t> held_back;
  for (const auto& c : cases)
    if (!c.delivered) held_back.insert(kNewest - c.distance);

  server.tunn->decapsulate(handshake(client, server), server.dst());  // the keepalive is counter 0
  std::vector<Buffer> sent{{}};
  for (std::uint64_t counter = 1; counter <= kNewest; ++counter) {
    sent.push_back(seal(client, ipv4_packet(8)));
    if (!held_back.contains(counter)) expect_delivers(server, sent.back(), ipv4_packet(8));
  }
  for (const auto& c : cases) {
    const Buffer& packet = sent[kNewest - c.distance];
    if (!c.delivered && c.distance < kWindow) {
      auto r = server.tunn->decapsulate(packet, server.dst());
      EXPECT_EQ(r.kind, TunnResultKind::WriteToTunnelV4) << "first arrival at distance " << c.distance << ": "
                                                        << describe(r);
    }
    EXPECT_THAT(server.tunn->decapsulate(packet, server.dst()), IsErr(WireGuardError::DuplicateCounter))
        << (c.delivered ? "replay" : "late arrival") << " at distance " << c.distance;
  }
  // The newest counter still leads: the next one arrives.
  expect_delivers(server, seal(client, ipv4_packet(8)), ipv4_packet(8));
}

TEST_F(BackToBack, ForgedTransportPacketsChangeNothing) {
  server.tunn->decapsulate(handshake(client, server), server.dst());
  const Buffer genuine = seal(client, ipv4_packet(40));
  struct Case {
    const char* what;
    std::function<Buffer(Buffer)> mutate;
    WireGuardError error;
  };
  const Case cases[] = {
      {"payload bit", [](Buffer b) { b[20] ^= 1; return b; }, WireGuardError::InvalidAeadTag},
      {"tag bit", [](Buffer b) { b.back() ^= 0x80; return b; }, WireGuardError::InvalidAeadTag},
      {"counter", [](Buffer b) { b[9] ^= 1; return b; }, WireGuardError::InvalidAeadTag},
      {"receiver index", [](Buffer b) { b[5] ^= 0xff; return b; }, WireGuardError::WrongIndex},
      {"truncated to header", [](Buffer b) { b.resize(31); return b; }, WireGuardError::IncorrectPacketLength},
      {"truncated tag", [](Buffer b) { b.resize(b.size() - 1); return b; }, WireGuardError::InvalidAeadTag},
      {"reserved byte", [](Buffer b) { b[1] = 1; return b; }, WireGuardError::WrongPacketType},
      {"unknown type", [](Buffer b) { b[0] = 9; return b; }, WireGuardError::WrongPacketType},
      {"counter at limit", [](Buffer b) { std::memset(b.data() + 8, 0xff, 8); return b; }, WireGuardError::InvalidCounter},
      {"three bytes", [](Buffer b) { b.resize(3); return b; }, WireGuardError::IncorrectPacketLength},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(server.tunn->decapsulate(c.mutate(genuine), server.dst()), IsErr(c.error)) << c.what;
  }
  // None of them moved the replay window or the timers: the genuine packet still arrives.
  expect_delivers(server, genuine, ipv4_packet(40));
}

TEST_F(BackToBack, ForgedHandshakeMessagesAreRefusedWithoutEffect) {
  auto init = copy(client.tunn->format_handshake_initiation(client.dst(), true));

  Buffer bad_mac = init;
  bad_mac[120] ^= 1;
  EXPECT_THAT(server.tunn->decapsulate(bad_mac, server.dst()), IsErr(WireGuardError::InvalidMac));
  Buffer bad_body = init;
  bad_body[50] ^= 1;  // inside the encrypted static key: mac1 already catches it
  EXPECT_THAT(server.tunn->decapsulate(bad_body, server.dst()), IsErr(WireGuardError::InvalidMac));
  Buffer longer = init;
  longer.push_back(0);
  EXPECT_THAT(server.tunn->decapsulate(longer, server.dst()), IsErr(WireGuardError::IncorrectPacketLength));
  EXPECT_THAT(server.tunn->decapsulate(std::span(init).first(147), server.dst()),
              IsErr(WireGuardError::IncorrectPacketLength));

  // A stranger that knows the server's public key passes mac1 but is not the configured peer.
  auto stranger_keys = generate_key_pair();
  auto stranger = std::move(*Tunn::create(stranger_keys.secret.clone(), server.keys.public_key, std::nullopt, 0, 3, clock));
  auto forged = stranger->format_handshake_initiation(client.dst(), true);
  EXPECT_THAT(server.tunn->decapsulate(copy(forged), server.dst()), IsErr(WireGuardError::WrongKey));

  // The genuine initiation is answered once; its replay is refused by its timestamp.
  auto resp = server.tunn->decapsulate(init, server.dst());
  ASSERT_THAT(resp, IsNetwork());
  const Buffer resp_msg = copy(resp);
  EXPECT_THAT(server.tunn->decapsulate(init, server.dst()), IsErr(WireGuardError::WrongTai64nTimestamp));

  // Responses: forged, replayed, unexpected.
  Buffer bad_resp = resp_msg;
  bad_resp[70] ^= 1;
  EXPECT_THAT(client.tunn->decapsulate(bad_resp, client.dst()), IsErr(WireGuardError::InvalidMac));
  ASSERT_THAT(client.tunn->decapsulate(resp_msg, client.dst()), IsNetwork());
  EXPECT_THAT(client.tunn->decapsulate(resp_msg, client.dst()), IsErr(WireGuardError::UnexpectedPacket));
  EXPECT_THAT(server.tunn->decapsulate(resp_msg, server.dst()), IsErr(WireGuardError::InvalidMac))
      << "a response is only valid at the initiator";
}

TEST_F(BackToBack, PeerWithLowOrderKeyIsRefusedAtCreation) {
  auto r = Tunn::create(SecretKey::generate(), PublicKey{}, std::nullopt, 0, 1, clock);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Invalid peer public key");
}

TEST_F(BackToBack, ServerInitiatedRekeyKeepsTrafficFlowing) {
  server.tunn->decapsulate(handshake(client, server), server.dst());
  const Buffer in_flight = seal(client, ipv4_packet(30, 7));

  clock->advance(60s);
  // The server re-keys; the client answers as responder.
  auto init = server.tunn->format_handshake_initiation(server.dst(), true);
  auto resp_result = client.tunn->decapsulate(copy(init), client.dst());
  ASSERT_THAT(resp_result, IsNetwork());
  const Buffer resp = copy(resp_result);
  // Until the server uses the new keypair the client still sends on the old one.
  const Buffer old_key_packet = seal(client, ipv4_packet(10, 1));
  auto confirm_result = server.tunn->decapsulate(resp, server.dst());
  ASSERT_THAT(confirm_result, IsNetwork());
  const Buffer confirm = copy(confirm_result);
  expect_delivers(server, old_key_packet, ipv4_packet(10, 1));
  expect_delivers(server, in_flight, ipv4_packet(30, 7));
  EXPECT_THAT(client.tunn->decapsulate(confirm, client.dst()), IsDone());
  EXPECT_EQ(client.tunn->time_since_last_handshake(), 0ns);
  const Buffer new_key_packet = seal(client, ipv4_packet(10, 2));
  EXPECT_NE(std::memcmp(new_key_packet.data() + 4, old_key_packet.data() + 4, 4), 0) << "new receiver index";
  expect_delivers(server, new_key_packet, ipv4_packet(10, 2));
}

TEST_F(BackToBack, InitiatorRekeysWhenSendingOnAnOldSessionAndOldSessionDrains) {
  server.tunn->decapsulate(handshake(client, server), server.dst());
  clock->advance(119s);
  const Buffer late = seal(client, ipv4_packet(12));
  clock->advance(2s);
  // Age alone renews nothing: an idle session is left to the caller's own refresh.
  EXPECT_THAT(client.tunn->update_timers(client.dst()), IsDone());
  const Buffer old_key = seal(client, ipv4_packet(11));
  auto init = client.tunn->update_timers(client.dst());
  ASSERT_THAT(init, IsNetwork());
  EXPECT_EQ(init.packet.size(), 148u);
  auto resp = server.tunn->decapsulate(copy(init), server.dst());
  auto confirm = client.tunn->decapsulate(copy(resp), client.dst());
  ASSERT_THAT(confirm, IsNetwork());
  EXPECT_THAT(server.tunn->decapsulate(copy(confirm), server.dst()), IsDone());
  expect_delivers(server, late, ipv4_packet(12));  // previous keypair still accepted
  expect_delivers(server, old_key, ipv4_packet(11));
  expect_delivers(server, seal(client, ipv4_packet(13)), ipv4_packet(13));
  expect_delivers(client, copy(server.tunn->encapsulate(ipv4_packet(14), server.dst())), ipv4_packet(14));
}

TEST_F(BackToBack, InitiationInFlightIsNotReplacedBeforeRekeyTimeout) {
  server.tunn->decapsulate(handshake(client, server), server.dst());
  clock->advance(130s);
  seal(client, ipv4_packet(1));
  auto first = client.tunn->update_timers(client.dst());
  ASSERT_THAT(first, IsNetwork());
  const Buffer init = copy(first);
  // A forced initiation right behind the engine's own would replace it; the peer answers the
  // first and drops the second as a flood.
  clock->advance(2ms);
  EXPECT_THAT(client.tunn->format_handshake_initiation(client.dst(), true), IsDone());
  EXPECT_THAT(client.tunn->format_handshake_initiation(client.dst(), false), IsDone());
  clock->advance(4997ms);
  EXPECT_THAT(client.tunn->format_handshake_initiation(client.dst(), true), IsDone());
  auto resp = server.tunn->decapsulate(init, server.dst());
  ASSERT_THAT(resp, IsNetwork());
  auto confirm = client.tunn->decapsulate(copy(resp), client.dst());
  ASSERT_THAT(confirm, IsNetwork()) << "the answer to the first initiation completes the handshake";
  EXPECT_EQ(client.tunn->time_since_last_handshake(), 0ns);
  EXPECT_THAT(server.tunn->decapsulate(copy(confirm), server.dst()), IsDone());

  // Unanswered for the whole rekey timeout: a forced initiation may replace it.
  clock->advance(1s);
  ASSERT_THAT(client.tunn->format_handshake_initiation(client.dst(), true), IsNetwork());
  clock->advance(4999ms);
  EXPECT_THAT(client.tunn->format_handshake_initiation(client.dst(), true), IsDone());
  clock->advance(1ms);
  EXPECT_THAT(client.tunn->format_handshake_initiation(client.dst(), true), IsNetwork());
}

TEST_F(BackToBack, WantedHandshakeEndsWithTheHandshakeThatCompletes) {
  server.tunn->decapsulate(handshake(client, server), server.dst());
  clock->advance(121s);
  seal(client, ipv4_packet(1));
  auto init_result = client.tunn->update_timers(client.dst());
  ASSERT_THAT(init_result, IsNetwork());
  const Buffer init = copy(init_result);
  // Sending on the old session while the rekey is in flight asks for a handshake again.
  const Buffer in_flight = seal(client, ipv4_packet(2));
  auto resp = server.tunn->decapsulate(init, server.dst());
  auto confirm = client.tunn->decapsulate(copy(resp), client.dst());
  ASSERT_THAT(confirm, IsNetwork());
  EXPECT_THAT(server.tunn->decapsulate(copy(confirm), server.dst()), IsDone());
  expect_delivers(server, in_flight, ipv4_packet(2));
  for (int i = 0; i < 3; ++i) {
    clock->advance(6s);
    EXPECT_THAT(client.tunn->update_timers(client.dst()), IsDone()) << "no extra initiation after " << i;
  }
}

TEST_F(BackToBack, ReceiverIndexesAreRandomPerHandshake) {
  std::vector<std::uint32_t> initiator, responder;
  auto index_at = [](const Buffer& b, std::size_t offset) {
    std::uint32_t v;
    std::memcpy(&v, b.data() + offset, 4);
    return v;
  };
  for (int i = 0; i < 32; ++i) {
    auto init = copy(client.tunn->format_handshake_initiation(client.dst(), true));
    initiator.push_back(index_at(init, 4));
    auto resp = copy(server.tunn->decapsulate(init, server.dst()));
    ASSERT_EQ(resp.size(), 92u);
    responder.push_back(index_at(resp, 4));
    client.tunn->decapsulate(resp, client.dst());
    clock->advance(6s);
  }
  for (const auto* indexes : {&initiator, &responder}) {
    std::set<std::uint32_t> distinct(indexes->begin(), indexes->end()), high_bits;
    EXPECT_EQ(distinct.size(), indexes->size());
    // No fixed part (such as a tunnel number in the high bits) and no counter in the low ones.
    for (auto v : *indexes) high_bits.insert(v >> 8);
    EXPECT_GT(high_bits.size(), 16u);
    int sequential = 0;
    for (std::size_t i = 1; i < indexes->size(); ++i) sequential += ((*indexes)[i] & 0xff) == (((*indexes)[i - 1] + 1) & 0xff);
    EXPECT_LT(sequential, 8);
  }
}

TEST_F(BackToBack, SessionExpiresAfterRejectAfterTime) {
  server.tunn->decapsulate(handshake(client, server), server.dst());
  const Buffer old = seal(client, ipv4_packet(5));
  clock->advance(180s);
  EXPECT_THAT(server.tunn->decapsulate(old, server.dst()), IsErr(WireGuardError::ConnectionExpired));
  // No usable session: the packet waits for a fresh handshake.
  auto r = client.tunn->encapsulate(ipv4_packet(6), client.dst());
  ASSERT_THAT(r, IsNetwork());
  EXPECT_EQ(r.packet.size(), 148u);
  auto resp = server.tunn->decapsulate(copy(r), server.dst());
  auto first = client.tunn->decapsulate(copy(resp), client.dst());
  expect_delivers(server, copy(first), ipv4_packet(6));
}

TEST_F(BackToBack, KeysAreErasedAfterThreeRejectAfterTimes) {
  server.tunn->decapsulate(handshake(client, server), server.dst());
  clock->advance(3 * 180s - 1s);
  EXPECT_THAT(server.tunn->update_timers(server.dst()), IsDone());
  clock->advance(1s);
  EXPECT_THAT(server.tunn->update_timers(server.dst()), IsErr(WireGuardError::ConnectionExpired));
  EXPECT_THAT(server.tunn->update_timers(server.dst()), IsDone()) << "reported once";
}

TEST_F(BackToBack, UnansweredInitiationIsRetriedThenGivenUp) {
  ASSERT_THAT(client.tunn->encapsulate(ipv4_packet(1), client.dst()), IsNetwork());
  clock->advance(4900ms);
  EXPECT_THAT(client.tunn->update_timers(client.dst()), IsDone());
  clock->advance(434ms);  // rekey timeout plus the largest jitter
  int retries = 0;
  TunnResult r = client.tunn->update_timers(client.dst());
  for (; r.kind == TunnResultKind::WriteToNetwork && retries < 100; ++retries) {
    EXPECT_EQ(r.packet.size(), 148u);
    clock->advance(5334ms);
    r = client.tunn->update_timers(client.dst());
  }
  EXPECT_THAT(r, IsErr(WireGuardError::ConnectionExpired));
  EXPECT_EQ(retries, 17);  // 18 initiations within the 90 s attempt time
  // The queued packet was dropped with the attempt: a late session sends nothing stale.
  auto init = client.tunn->format_handshake_initiation(client.dst(), true);
  auto resp = server.tunn->decapsulate(copy(init), server.dst());
  auto confirm = client.tunn->decapsulate(copy(resp), client.dst());
  ASSERT_THAT(confirm, IsNetwork());
  EXPECT_EQ(confirm.packet.size(), 32u) << "a keepalive, not the dropped packet";
}

TEST_F(BackToBack, KeepalivesPassiveAndPersistent) {
  make(std::nullopt, std::nullopt, 25);
  server.tunn->decapsulate(handshake(client, server), server.dst());
  // Data received and nothing sent back for 10 s: the server sends a keepalive.
  expect_delivers(server, seal(client, ipv4_packet(3)), ipv4_packet(3));
  clock->advance(9s);
  EXPECT_THAT(server.tunn->update_timers(server.dst()), IsDone());
  clock->advance(1s);
  auto ka = server.tunn->update_timers(server.dst());
  ASSERT_THAT(ka, IsNetwork());
  EXPECT_EQ(ka.packet.size(), 32u);
  EXPECT_THAT(client.tunn->decapsulate(copy(ka), client.dst()), IsDone());
  EXPECT_THAT(server.tunn->update_timers(server.dst()), IsDone());

  // The client's persistent keepalive: 25 s after the last packet either way.
  clock->advance(24s);
  EXPECT_THAT(client.tunn->update_timers(client.dst()), IsDone());
  clock->advance(1s);
  auto pk = client.tunn->update_timers(client.dst());
  ASSERT_THAT(pk, IsNetwork());
  EXPECT_EQ(pk.packet.size(), 32u);
  EXPECT_THAT(server.tunn->decapsulate(copy(pk), server.dst()), IsDone());
}

TEST_F(BackToBack, DataWithoutAnswerStartsNewHandshake) {
  server.tunn->decapsulate(handshake(client, server), server.dst());
  seal(client, ipv4_packet(3));  // lost
  clock->advance(14s);
  EXPECT_THAT(client.tunn->update_timers(client.dst()), IsDone());
  clock->advance(1334ms);
  auto r = client.tunn->update_timers(client.dst());
  ASSERT_THAT(r, IsNetwork());
  EXPECT_EQ(r.packet.size(), 148u);
}

TEST_F(BackToBack, CookieReplySetsMac2OnNextInitiation) {
  auto init = copy(client.tunn->format_handshake_initiation(client.dst(), true));
  // Play the server under load: a cookie reply for this initiation.
  crypto::Mac cookie;
  crypto::random_bytes(cookie);
  const std::uint8_t label[] = {'c', 'o', 'o', 'k', 'i', 'e', '-', '-'};
  const auto key_hash = crypto::hash({label, server.keys.public_key.bytes});
  SecretKey key(std::span<const std::uint8_t, 32>(key_hash.data(), 32));
  Buffer reply(64, 0);
  reply[0] = 3;
  std::memcpy(reply.data() + 4, init.data() + 4, 4);
  crypto::random_bytes(std::span(reply).subspan(8, 24));
  crypto::xaead_seal(key, std::span<const std::uint8_t, 24>(reply.data() + 8, 24), cookie,
                     std::span(init).subspan(116, 16), reply.data() + 32);

  Buffer forged = reply;
  forged[40] ^= 1;
  EXPECT_THAT(client.tunn->decapsulate(forged, client.dst()), IsErr(WireGuardError::InvalidAeadTag));
  Buffer wrong_index = reply;
  wrong_index[4] ^= 1;
  EXPECT_THAT(client.tunn->decapsulate(wrong_index, client.dst()), IsErr(WireGuardError::WrongIndex));
  EXPECT_THAT(client.tunn->decapsulate(std::span(reply).first(63), client.dst()),
              IsErr(WireGuardError::IncorrectPacketLength));
  EXPECT_THAT(client.tunn->decapsulate(reply, client.dst()), IsDone());
  EXPECT_THAT(client.tunn->decapsulate(reply, client.dst()), IsErr(WireGuardError::WrongIndex)) << "used once";

  const Buffer zeros(16, 0);
  EXPECT_EQ(Buffer(init.begin() + 132, init.end()), zeros) << "no cookie yet";
  clock->advance(5500ms);
  auto retry = copy(client.tunn->update_timers(client.dst()));
  ASSERT_EQ(retry.size(), 148u);
  const auto mac2 = crypto::mac(cookie, std::span(retry).first(132));
  EXPECT_EQ(Buffer(retry.begin() + 132, retry.end()), Buffer(mac2.begin(), mac2.end()));
  // The server (not under load) still accepts it.
  EXPECT_THAT(server.tunn->decapsulate(retry, server.dst()), IsNetwork());

  // After the cookie's lifetime mac2 goes back to zeros.
  clock->advance(120s);
  auto late = copy(client.tunn->format_handshake_initiation(client.dst(), true));
  EXPECT_EQ(Buffer(late.begin() + 132, late.end()), zeros);
}

TEST_F(BackToBack, SmallDestinationsAreRefused) {
  std::array<std::uint8_t, 147> small{};
  EXPECT_THAT(client.tunn->format_handshake_initiation(small, true), IsErr(WireGuardError::DestinationBufferTooSmall));
  server.tunn->decapsulate(handshake(client, server), server.dst());
  const Buffer p = ipv4_packet(100);
  std::vector<std::uint8_t> tight(32 + 128 - 1);
  EXPECT_THAT(client.tunn->encapsulate(p, tight), IsErr(WireGuardError::DestinationBufferTooSmall));
  const Buffer d = seal(client, p);
  std::vector<std::uint8_t> tiny(50);
  EXPECT_THAT(server.tunn->decapsulate(d, tiny), IsErr(WireGuardError::DestinationBufferTooSmall));
  expect_delivers(server, d, p);
}

TEST_F(BackToBack, TimestampsKeepRisingWhenWallClockStepsBack) {
  auto first = copy(client.tunn->format_handshake_initiation(client.dst(), true));
  ASSERT_THAT(server.tunn->decapsulate(first, server.dst()), IsNetwork());
  clock->advance(5s);
  clock->set_wall(std::chrono::sys_days{std::chrono::year{2020} / 1 / 1});
  auto second = copy(client.tunn->format_handshake_initiation(client.dst(), true));
  EXPECT_THAT(server.tunn->decapsulate(second, server.dst()), IsNetwork());
  // A restarted client on a sane clock is accepted after the old one.
  auto restarted = std::move(*Tunn::create(client.keys.secret.clone(), server.keys.public_key, std::nullopt, 0, 1, clock));
  clock->set_wall(std::chrono::sys_days{std::chrono::year{2024} / 1 / 1});
  clock->advance(1s);
  EXPECT_THAT(server.tunn->decapsulate(copy(restarted->format_handshake_initiation(client.dst(), true)), server.dst()),
              IsNetwork());
}

Tai64n tai(std::uint64_t seconds, std::uint32_t nanos) {
  const std::uint64_t label = 0x400000000000000aull + seconds;
  Tai64n out{};
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(label >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(nanos >> (24 - 8 * i));
  return out;
}

TEST(Tai64nTimestamps, RoundedDownAndStrictlyRising) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  using std::chrono::system_clock;
  const auto at = [](std::uint64_t s, std::uint32_t ns) {
    return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(seconds(s) + nanoseconds(ns)));
  };
  constexpr std::uint32_t step = 1u << 24;  // about 16.8 ms
  struct Case {
    const char* what;
    system_clock::time_point now;
    std::optional<Tai64n> last;
    Tai64n expected;
  };
  const Case cases[] = {
      {"whole second", at(1700000000, 0), std::nullopt, tai(1700000000, 0)},
      {"low 24 bits of the nanoseconds cleared", at(1700000000, 123456789), std::nullopt,
       tai(1700000000, 123456789u & ~(step - 1))},
      {"just below the next step", at(1700000000, 2 * step - 1), std::nullopt, tai(1700000000, step)},
      {"later than the last one", at(1700000001, 0), tai(1700000000, 5 * step), tai(1700000001, 0)},
      {"same step as the last one: one step on", at(1700000000, 5 * step + 7), tai(1700000000, 5 * step),
       tai(1700000000, 6 * step)},
      {"wall clock stepped back", at(1600000000, 0), tai(1700000000, 5 * step), tai(1700000000, 6 * step)},
      {"last step of a second carries into the next", at(1700000000, 59 * step), tai(1700000000, 59 * step),
       tai(1700000001, 0)},
  };
  for (const auto& c : cases) EXPECT_EQ(next_timestamp(c.now, c.last), c.expected) << c.what;
}

TEST(ResultRendering, NamesAndDebugTexts) {
  EXPECT_STREQ(name(WireGuardError::ConnectionExpired), "ConnectionExpired");
  EXPECT_STREQ(name(WireGuardError::InvalidMac), "InvalidMac");
  EXPECT_STREQ(name(WireGuardError::DuplicateCounter), "DuplicateCounter");
  EXPECT_STREQ(name(WireGuardError::NoCurrentSession), "NoCurrentSession");
  EXPECT_EQ(to_string(TunnResult::done()), "Done");
  EXPECT_EQ(to_string(TunnResult::err(WireGuardError::UnderLoad)), "Err(UnderLoad)");
  std::uint8_t b[148];
  EXPECT_EQ(to_string(TunnResult::write_to_network(b)), "WriteToNetwork(148 bytes)");
  EXPECT_EQ(to_string(TunnResult::write_to_tunnel_v6(std::span(b).first(40))), "WriteToTunnelV6(40 bytes)");
}

TEST(Keys, Base64AndDerivation) {
  auto pair = generate_key_pair();
  EXPECT_EQ(PublicKey::from_secret(pair.secret), pair.public_key);
  auto text = pair.public_key.to_base64();
  EXPECT_EQ(text.size(), 44u);
  EXPECT_EQ(PublicKey::from_base64(text), pair.public_key);
  EXPECT_FALSE(PublicKey::from_base64("AAAA"));
  EXPECT_FALSE(SecretKey::from_base64(text.substr(0, 43)));
  auto secret = SecretKey::from_base64("d6kOWdCJqtWjZWEWHaGdRqEaBtgPjyrcDhYvuLbXhnk=");
  ASSERT_TRUE(secret);
  SecretKey moved = std::move(*secret);
  EXPECT_TRUE(*secret == SecretKey()) << "a moved-from key is wiped";
  EXPECT_FALSE(moved == SecretKey());
}

}  // namespace
}  // namespace korvo::wg
