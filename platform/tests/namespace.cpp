#include "namespace.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace korvo::test {
namespace {

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

void bring_up_loopback() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0) << errno_text("socket");
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  ASSERT_EQ(::ioctl(s, SIOCGIFFLAGS, &ifr), 0) << errno_text("SIOCGIFFLAGS lo");
  ifr.ifr_flags |= IFF_UP;
  ASSERT_EQ(::ioctl(s, SIOCSIFFLAGS, &ifr), 0) << errno_text("SIOCSIFFLAGS lo");
  ::close(s);
}

void run_on_thread(const std::function<void()>& body) {
  std::thread t(body);
  t.join();
}

}  // namespace

std::optional<std::string> namespaces_unavailable() {
  if (::geteuid() != 0) return "not running as root";
  std::optional<std::string> why;
  run_on_thread([&] {
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) why = errno_text("unshare");
  });
  return why;
}

void in_network_namespace(const std::function<void()>& body) {
  run_on_thread([&] {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << errno_text("unshare(CLONE_NEWNET)");
    bring_up_loopback();
    if (::testing::Test::HasFatalFailure()) return;
    body();
  });
}

void in_private_namespaces(const std::function<void(const std::string&)>& body) {
  char dir_template[] = "/tmp/korvo-plat-nsXXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr) << errno_text("mkdtemp");
  const std::filesystem::path dir = dir_template;
  const std::string resolv = (dir / "resolv.conf").string();
  std::ofstream(resolv).close();

  run_on_thread([&] {
    ASSERT_EQ(::unshare(CLONE_NEWNET | CLONE_NEWNS), 0) << errno_text("unshare");
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
        << errno_text("make / private");
    ASSERT_EQ(::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), 0)
        << errno_text("tmpfs /run");
    ASSERT_EQ(::mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0)
        << errno_text("bind /etc/resolv.conf");
    bring_up_loopback();
    if (::testing::Test::HasFatalFailure()) return;
    body(resolv);
  });
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace korvo::test
