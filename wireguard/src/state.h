#pragma once
// The engine's per-peer state behind Tunn.

#include <openssl/crypto.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "crypto.h"
#include "noise.h"
#include "session.h"
#include "wireguard/tunn.h"

namespace korvo::wg {

using Nanos = std::chrono::nanoseconds;

struct Tunn::State {
  ~State() {
    if (cookie) OPENSSL_cleanse(cookie->data(), cookie->size());
  }

  std::shared_ptr<Clock> clock;
  Identity identity;
  Nanos persistent_keepalive{0};

  // Our initiation in flight, if any.
  std::optional<InitiationState> pending;
  std::optional<Nanos> last_initiation_sent;
  int handshake_attempts = 0;

  std::unique_ptr<Session> previous, current, next;
  std::optional<Nanos> last_handshake;

  // Highest timestamp of the peer's accepted initiations, and our last one sent.
  std::optional<Tai64n> peer_timestamp;
  std::optional<Tai64n> last_timestamp_sent;

  // Cookie from the peer's last cookie reply, and the mac1 it must answer.
  std::optional<crypto::Mac> cookie;
  Nanos cookie_received{0};
  std::optional<std::uint32_t> last_mac1_index;
  crypto::Mac last_mac1{};

  // Timer deadlines (monotonic).
  std::optional<Nanos> retransmit_at;
  std::optional<Nanos> keepalive_at;
  std::optional<Nanos> new_handshake_at;
  std::optional<Nanos> zero_keys_at;
  std::optional<Nanos> persistent_keepalive_at;
  bool want_handshake = false;

  std::deque<std::vector<std::uint8_t>> queue;

  Nanos now() const { return clock->now(); }
  Nanos jitter() const;
  std::uint32_t allocate_index();
  bool usable(const Session* s, Nanos now) const;

  // Handshake messages.
  TunnResult initiate(std::span<std::uint8_t> dst);
  TunnResult send_initiation(std::span<std::uint8_t> dst);
  TunnResult consume_initiation(std::span<const std::uint8_t> msg, std::span<std::uint8_t> dst);
  TunnResult consume_response(std::span<const std::uint8_t> msg, std::span<std::uint8_t> dst);
  TunnResult consume_cookie_reply(std::span<const std::uint8_t> msg);

  // Transport.
  // now: the caller's reading of the clock, one per packet.
  TunnResult seal(Session& s, std::span<const std::uint8_t> packet, std::span<std::uint8_t> dst, Nanos now);
  TunnResult open(std::span<const std::uint8_t> msg, std::span<std::uint8_t> dst);
  TunnResult send_queued(std::span<std::uint8_t> dst);

  // Cookies and macs.
  bool mac1_valid(std::span<const std::uint8_t> msg) const;
  void add_macs(std::span<std::uint8_t> msg);

  // Timer events.
  void on_authenticated_sent(Nanos now);
  void on_authenticated_received(Nanos now);
  void on_data_sent(Nanos now);
  void on_data_received(Nanos now);
  void on_handshake_complete(Nanos now);
  TunnResult update_timers(std::span<std::uint8_t> dst);
  void clear_all();
};

}  // namespace korvo::wg
