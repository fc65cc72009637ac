#pragma once
// Minimal rtnetlink client shared by the routing layer and the stand-in tools: build a request,
// send it, and read the kernel's acknowledgement or dump. Errors are errno values.

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <vector>

namespace korvo::platform::netlink {

// One request message under construction: header, fixed payload, then attributes.
class Request {
 public:
  Request(std::uint16_t type, std::uint16_t flags);

  // Appends the family-specific fixed header (rtmsg, ifaddrmsg, ifinfomsg...).
  template <typename T>
  void payload(const T& value) {
    append(&value, sizeof value);
  }
  void attr(std::uint16_t type, const void* data, std::size_t len);
  void attr_u32(std::uint16_t type, std::uint32_t value) { attr(type, &value, sizeof value); }

  nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(buf_.data()); }
  std::span<const std::uint8_t> bytes() const { return buf_; }

 private:
  void append(const void* data, std::size_t len);
  std::vector<std::uint8_t> buf_;
};

// Attributes of one message, indexed by type (later duplicates win).
class Attributes {
 public:
  Attributes(const rtattr* first, std::size_t len);
  const rtattr* get(std::uint16_t type) const;
  std::span<const std::uint8_t> data(std::uint16_t type) const;
  bool u32(std::uint16_t type, std::uint32_t& out) const;

 private:
  std::vector<const rtattr*> by_type_;
};

class Socket {
 public:
  static std::expected<Socket, int> open();
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  // Sends the request with an acknowledgement asked for; the ack's error number on failure.
  std::expected<void, int> execute(Request& request);
  // Sends a dump request and hands every reply message to `on_message`.
  std::expected<void, int> dump(Request& request,
                                const std::function<void(const nlmsghdr&)>& on_message);

 private:
  explicit Socket(int fd) : fd_(fd) {}
  std::expected<void, int> send(Request& request);
  // Reads replies to `seq` until the ack (or the end of a dump).
  std::expected<void, int> receive(std::uint32_t seq,
                                   const std::function<void(const nlmsghdr&)>* on_message);

  int fd_ = -1;
  std::uint32_t seq_ = 0;
};

}  // namespace korvo::platform::netlink
