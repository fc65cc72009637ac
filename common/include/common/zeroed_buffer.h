#pragma once
// Zero-filled memory that stays untouched (and so not resident) until the kernel writes into it:
// batch buffers sized for the largest packets cost only what the traffic actually fills.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

namespace korvo {

struct FreeDeleter {
  void operator()(std::uint8_t* p) const { std::free(p); }
};
using ZeroedBuffer = std::unique_ptr<std::uint8_t[], FreeDeleter>;

// Throws std::bad_alloc when the memory cannot be had.
inline ZeroedBuffer zeroed_buffer(std::size_t size) {
  auto* p = static_cast<std::uint8_t*>(std::calloc(size == 0 ? 1 : size, 1));
  if (!p) throw std::bad_alloc();
  return ZeroedBuffer(p);
}

}  // namespace korvo
