#include "wireguard/tunn.h"

#include <openssl/crypto.h>

#include <cstring>

#include "constants.h"
#include "state.h"

namespace korvo::wg {

const char* name(WireGuardError error) noexcept {
  switch (error) {
    case WireGuardError::DestinationBufferTooSmall: return "DestinationBufferTooSmall";
    case WireGuardError::IncorrectPacketLength: return "IncorrectPacketLength";
    case WireGuardError::UnexpectedPacket: return "UnexpectedPacket";
    case WireGuardError::WrongPacketType: return "WrongPacketType";
    case WireGuardError::WrongIndex: return "WrongIndex";
    case WireGuardError::WrongKey: return "WrongKey";
    case WireGuardError::InvalidTai64nTimestamp: return "InvalidTai64nTimestamp";
    case WireGuardError::WrongTai64nTimestamp: return "WrongTai64nTimestamp";
    case WireGuardError::InvalidMac: return "InvalidMac";
    case WireGuardError::InvalidAeadTag: return "InvalidAeadTag";
    case WireGuardError::InvalidCounter: return "InvalidCounter";
    case WireGuardError::DuplicateCounter: return "DuplicateCounter";
    case WireGuardError::InvalidPacket: return "InvalidPacket";
    case WireGuardError::NoCurrentSession: return "NoCurrentSession";
    case WireGuardError::LockFailed: return "LockFailed";
    case WireGuardError::ConnectionExpired: return "ConnectionExpired";
    case WireGuardError::UnderLoad: return "UnderLoad";
  }
  return "InvalidPacket";
}

std::string to_string(const TunnResult& result) {
  auto sized = [&](const char* kind) {
    return std::string(kind) + "(" + std::to_string(result.packet.size()) + " bytes)";
  };
  switch (result.kind) {
    case TunnResultKind::Done: return "Done";
    case TunnResultKind::Err: return std::string("Err(") + name(result.error) + ")";
    case TunnResultKind::WriteToNetwork: return sized("WriteToNetwork");
    case TunnResultKind::WriteToTunnelV4: return sized("WriteToTunnelV4");
    case TunnResultKind::WriteToTunnelV6: return sized("WriteToTunnelV6");
  }
  return "Done";
}

std::expected<std::unique_ptr<Tunn>, std::string> Tunn::create(
    SecretKey static_private, PublicKey peer_public, std::optional<SecretKey> preshared,
    std::uint16_t persistent_keepalive, std::uint32_t index, std::shared_ptr<Clock> clock) {
  if (!clock) return std::unexpected(std::string("Missing clock"));
  if (index > 0xffffff) return std::unexpected(std::string("Tunnel index out of range"));
  auto identity = make_identity(std::move(static_private), peer_public, std::move(preshared));
  if (!identity) return std::unexpected(std::string("Invalid peer public key"));
  auto state = std::make_unique<State>();
  state->clock = std::move(clock);
  state->identity = std::move(*identity);
  state->persistent_keepalive = std::chrono::seconds(persistent_keepalive);
  return std::unique_ptr<Tunn>(new Tunn(std::move(state)));
}

Tunn::Tunn(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Keys live in SecretKey members and cipher contexts that wipe themselves.
Tunn::~Tunn() = default;

TunnResult Tunn::format_handshake_initiation(std::span<std::uint8_t> dst, bool) {
  return state_->initiate(dst);
}

TunnResult Tunn::decapsulate(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> dst) {
  auto& s = *state_;
  if (datagram.empty()) return s.send_queued(dst);
  if (datagram.size() < 4) return TunnResult::err(WireGuardError::IncorrectPacketLength);
  switch (load_le32(datagram.data())) {
    case kTypeInitiation: return s.consume_initiation(datagram, dst);
    case kTypeResponse: return s.consume_response(datagram, dst);
    case kTypeCookieReply: return s.consume_cookie_reply(datagram);
    case kTypeTransport: return s.open(datagram, dst);
    default: return TunnResult::err(WireGuardError::WrongPacketType);
  }
}

TunnResult Tunn::encapsulate(std::span<const std::uint8_t> packet, std::span<std::uint8_t> dst) {
  auto& s = *state_;
  const Nanos now = s.now();
  if (s.usable(s.current.get(), now) && s.current->send_counter < kRejectAfterMessages) {
    return s.seal(*s.current, packet, dst, now);
  }
  if (!packet.empty()) {
    if (s.queue.size() >= kMaxQueuedPackets) s.queue.pop_front();
    s.queue.emplace_back(packet.begin(), packet.end());
  }
  return s.initiate(dst);
}

TunnResult Tunn::update_timers(std::span<std::uint8_t> dst) { return state_->update_timers(dst); }

std::optional<std::chrono::nanoseconds> Tunn::time_since_last_handshake() const {
  if (!state_->last_handshake) return std::nullopt;
  return state_->now() - *state_->last_handshake;
}

// ---- State ----

Nanos Tunn::State::jitter() const {
  std::uint32_t r = 0;
  crypto::random_bytes({reinterpret_cast<std::uint8_t*>(&r), sizeof r});
  return std::chrono::duration_cast<Nanos>(kMaxJitter) * (r % 1000) / 1000;
}

std::uint32_t Tunn::State::allocate_index() {
  for (;;) {
    std::uint32_t idx = 0;
    crypto::random_bytes({reinterpret_cast<std::uint8_t*>(&idx), sizeof idx});
    const bool taken = (pending && pending->local_index == idx) ||
                       (previous && previous->local_index == idx) ||
                       (current && current->local_index == idx) || (next && next->local_index == idx);
    if (!taken) return idx;
  }
}

bool Tunn::State::usable(const Session* s, Nanos now) const {
  return s != nullptr && now - s->created < kRejectAfterTime;
}

TunnResult Tunn::State::initiate(std::span<std::uint8_t> dst) {
  // One initiation per rekey timeout: a new one would replace the one in flight, whose answer
  // may already be on its way.
  if (pending && last_initiation_sent && now() - *last_initiation_sent < kRekeyTimeout) {
    return TunnResult::done();
  }
  handshake_attempts = 0;
  return send_initiation(dst);
}

TunnResult Tunn::State::send_initiation(std::span<std::uint8_t> dst) {
  if (dst.size() < kInitiationSize) return TunnResult::err(WireGuardError::DestinationBufferTooSmall);
  const Nanos t = now();
  const Tai64n ts = next_timestamp(clock->wall_now(), last_timestamp_sent);
  last_timestamp_sent = ts;
  auto msg = dst.first<kInitiationSize>();
  pending = write_initiation(identity, allocate_index(), ts, msg);
  add_macs(msg);
  last_initiation_sent = t;
  retransmit_at = t + kRekeyTimeout + jitter();
  want_handshake = false;
  on_authenticated_sent(t);
  return TunnResult::write_to_network(msg);
}

TunnResult Tunn::State::consume_initiation(std::span<const std::uint8_t> msg, std::span<std::uint8_t> dst) {
  if (msg.size() != kInitiationSize) return TunnResult::err(WireGuardError::IncorrectPacketLength);
  if (!mac1_valid(msg)) return TunnResult::err(WireGuardError::InvalidMac);
  if (dst.size() < kResponseSize) return TunnResult::err(WireGuardError::DestinationBufferTooSmall);
  WireGuardError error{};
  auto init = read_initiation(identity, msg.first<kInitiationSize>(), error);
  if (!init) return TunnResult::err(error);
  // Replays carry an old timestamp; only a strictly newer one may change any state.
  if (peer_timestamp && !(init->timestamp > *peer_timestamp)) {
    return TunnResult::err(WireGuardError::WrongTai64nTimestamp);
  }
  peer_timestamp = init->timestamp;
  const Nanos t = now();
  auto out = dst.first<kResponseSize>();
  const std::uint32_t local = allocate_index();
  SessionKeys keys = write_response(identity, *init, local, out);
  add_macs(out);
  // The responder may send on the new keypair only once the initiator has used it.
  next = std::make_unique<Session>(local, init->remote_index, keys.send, keys.receive, t, false);
  previous.reset();
  on_authenticated_received(t);
  on_authenticated_sent(t);
  return TunnResult::write_to_network(out);
}

TunnResult Tunn::State::consume_response(std::span<const std::uint8_t> msg, std::span<std::uint8_t> dst) {
  if (msg.size() != kResponseSize) return TunnResult::err(WireGuardError::IncorrectPacketLength);
  if (!mac1_valid(msg)) return TunnResult::err(WireGuardError::InvalidMac);
  if (!pending) return TunnResult::err(WireGuardError::UnexpectedPacket);
  if (load_le32(msg.data() + 8) != pending->local_index) return TunnResult::err(WireGuardError::WrongIndex);
  WireGuardError error{};
  auto keys = read_response(identity, *pending, msg.first<kResponseSize>(), error);
  if (!keys) return TunnResult::err(error);
  const Nanos t = now();
  auto session = std::make_unique<Session>(pending->local_index, load_le32(msg.data() + 4), keys->send,
                                           keys->receive, t, true);
  pending.reset();
  // The peer may still be sending on an unconfirmed keypair of its own initiation.
  if (next) {
    previous = std::move(next);
    current.reset();
  } else {
    previous = std::move(current);
  }
  current = std::move(session);
  on_authenticated_received(t);
  on_handshake_complete(t);
  // Confirm the session at once: with a queued packet if one waits, else a keepalive.
  if (!queue.empty()) {
    auto result = send_queued(dst);
    if (result.kind != TunnResultKind::Err) return result;
  }
  return seal(*current, {}, dst, t);
}

TunnResult Tunn::State::seal(Session& s, std::span<const std::uint8_t> packet, std::span<std::uint8_t> dst,
                             Nanos t) {
  const std::size_t padded = (packet.size() + 15) & ~std::size_t{15};
  const std::size_t total = kTransportHeaderSize + padded + crypto::kTagLength;
  if (dst.size() < total) return TunnResult::err(WireGuardError::DestinationBufferTooSmall);
  std::uint8_t* out = dst.data();
  const std::uint64_t counter = s.send_counter++;
  std::uint8_t* body = out + kTransportHeaderSize;
  const std::uint8_t* in = packet.data();
  // Encrypt straight from the caller's packet; only a partly overlapping one is moved first.
  if (!packet.empty() && in != body && in < body + packet.size() && body < in + packet.size()) {
    std::memmove(body, in, packet.size());
    in = body;
  }
  store_le32(out, kTypeTransport);
  store_le32(out + 4, s.remote_index);
  store_le64(out + 8, counter);
  s.send.seal_padded(counter, in, packet.size(), padded - packet.size(), body);
  on_authenticated_sent(t);
  if (!packet.empty()) on_data_sent(t);
  // Keep the key fresh: the initiator of a session renews it before it grows old.
  if (s.is_initiator && (s.send_counter >= kRekeyAfterMessages || t - s.created >= kRekeyAfterTime)) {
    want_handshake = true;
  }
  return TunnResult::write_to_network(dst.first(total));
}

TunnResult Tunn::State::open(std::span<const std::uint8_t> msg, std::span<std::uint8_t> dst) {
  if (msg.size() < kTransportMinSize) return TunnResult::err(WireGuardError::IncorrectPacketLength);
  const std::uint32_t index = load_le32(msg.data() + 4);
  Session* s = nullptr;
  for (Session* candidate : {current.get(), next.get(), previous.get()}) {
    if (candidate != nullptr && candidate->local_index == index) s = candidate;
  }
  if (s == nullptr) return TunnResult::err(WireGuardError::WrongIndex);
  const Nanos t = now();
  if (!usable(s, t)) return TunnResult::err(WireGuardError::ConnectionExpired);
  const std::uint64_t counter = load_le64(msg.data() + 8);
  if (counter >= kRejectAfterMessages) return TunnResult::err(WireGuardError::InvalidCounter);
  if (!s->replay.accepts(counter)) return TunnResult::err(WireGuardError::DuplicateCounter);
  const std::size_t size = msg.size() - kTransportHeaderSize - crypto::kTagLength;
  if (dst.size() < size) return TunnResult::err(WireGuardError::DestinationBufferTooSmall);
  if (!s->receive.open(counter, msg.data() + kTransportHeaderSize, msg.size() - kTransportHeaderSize,
                       dst.data())) {
    return TunnResult::err(WireGuardError::InvalidAeadTag);
  }
  s->replay.mark(counter);
  if (s == next.get()) {
    // First packet on the keypair we answered: the initiator has confirmed it.
    previous = std::move(current);
    current = std::move(next);
    on_handshake_complete(t);
  }
  on_authenticated_received(t);
  if (s->is_initiator && t - s->created >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout) {
    want_handshake = true;
  }
  if (size == 0) return TunnResult::done();  // keepalive
  on_data_received(t);
  const std::uint8_t* p = dst.data();
  switch (p[0] >> 4) {
    case 4: {
      if (size < 20) break;
      const std::size_t len = static_cast<std::size_t>(p[2]) << 8 | p[3];
      if (len < 20 || len > size) break;
      return TunnResult::write_to_tunnel_v4(dst.first(len));
    }
    case 6: {
      if (size < 40) break;
      const std::size_t len = 40 + (static_cast<std::size_t>(p[4]) << 8 | p[5]);
      if (len > size) break;
      return TunnResult::write_to_tunnel_v6(dst.first(len));
    }
    default: break;
  }
  return TunnResult::err(WireGuardError::InvalidPacket);
}

TunnResult Tunn::State::send_queued(std::span<std::uint8_t> dst) {
  const Nanos t = now();
  if (queue.empty() || !usable(current.get(), t) || current->send_counter >= kRejectAfterMessages) {
    return TunnResult::done();
  }
  auto result = seal(*current, queue.front(), dst, t);
  if (result.kind == TunnResultKind::WriteToNetwork) queue.pop_front();
  return result;
}

void Tunn::State::clear_all() {
  pending.reset();
  previous.reset();
  current.reset();
  next.reset();
  queue.clear();
  retransmit_at.reset();
  keepalive_at.reset();
  new_handshake_at.reset();
  zero_keys_at.reset();
  want_handshake = false;
  handshake_attempts = 0;
}

}  // namespace korvo::wg
