#pragma once
// One transport keypair: its receiver indexes, one cipher context per direction, the send
// counter and the replay window.

#include <chrono>
#include <cstdint>

#include "crypto.h"
#include "replay.h"

namespace korvo::wg {

struct Session {
  Session(std::uint32_t local, std::uint32_t remote, const SecretKey& send_key,
          const SecretKey& receive_key, std::chrono::nanoseconds created_at, bool initiator)
      : local_index(local), remote_index(remote), send(send_key), receive(receive_key),
        created(created_at), is_initiator(initiator) {}

  std::uint32_t local_index;
  std::uint32_t remote_index;
  crypto::AeadKey send;
  crypto::AeadKey receive;
  std::uint64_t send_counter = 0;
  ReplayWindow replay;
  std::chrono::nanoseconds created;
  bool is_initiator;
};

}  // namespace korvo::wg
