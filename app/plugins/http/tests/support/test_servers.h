#pragma once
// Loopback test peers for the bridge: a test CA, an HTTP(S) server with scripted replies, a DNS
// responder with a fixed record table, and a forward proxy that wants basic credentials.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace korvo::testing {

struct TestPki {
  std::string ca_pem;    // trust anchor
  std::string cert_pem;  // leaf for the server
  std::string key_pem;
  // A CA and a leaf for `names` (DNS names) and 127.0.0.1 / ::1.
  static TestPki make(const std::vector<std::string>& names);
};

// A listening TCP socket whose connections are each served on a thread of their own, and a stop
// pipe that ends the accept loop and that serving threads may watch to give up waiting.
class ConnectionAcceptor {
 public:
  using Serve = std::function<void(int fd)>;
  ConnectionAcceptor() = default;
  ConnectionAcceptor(const ConnectionAcceptor&) = delete;
  ConnectionAcceptor& operator=(const ConnectionAcceptor&) = delete;
  ~ConnectionAcceptor() { stop(); }
  // Listens on `host` (an IP) at `port` (0: ephemeral); `serve` owns each accepted socket.
  void start(const std::string& host, Serve serve, std::uint16_t port = 0);
  // Signals the stop pipe, then joins the accept loop and every serving thread.
  void stop();
  // Joins every serving thread once it has finished (connections still open keep it waiting).
  void wait_idle();
  std::uint16_t port() const { return port_; }
  int stop_fd() const { return stop_pipe_[0]; }
  int accepted() const { return accepted_; }

 private:
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  // Serving threads; finished ones are joined as new connections come, so that a long run of
  // connections keeps no dead threads (their stacks would count against the process).
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers_;
  std::atomic<int> accepted_{0};
};

// Waits on `cv` until `ready` holds; false when `bound` passed first. The bound only guards
// against a hang: it is far beyond any scheduling delay.
template <typename Ready>
bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Ready ready,
                std::chrono::seconds bound = std::chrono::seconds(60)) {
  return cv.wait_for(lock, bound, ready);
}

// Blocks until the peer of `fd` closes or resets the connection (true) or `stop_fd` becomes
// readable (false). What the peer sends meanwhile is read and dropped.
bool wait_for_peer_close(int fd, int stop_fd);

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  int connection = 0;  // which of the server's connections it came on, from 1
  std::vector<std::string> values(std::string_view name) const;
  bool has(std::string_view name) const { return !values(name).empty(); }
};

struct Reply {
  Reply() = default;
  Reply(int s, std::string r, std::vector<std::pair<std::string, std::string>> h, std::string b)
      : status(s), reason(std::move(r)), headers(std::move(h)), body(std::move(b)) {}

  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool stall = false;       // send nothing until the client goes away
  bool stall_body = false;  // send the head, then nothing more until the client goes away
  // When set, the head goes out at once and the body only once this is ready.
  std::shared_future<void> body_gate;
  // The connection stays open for the client's next request, until the client closes it (a
  // whole reply only).
  bool keep_alive = false;
  // When non-zero: the head and this many bytes of the body go out at once, and the rest only
  // once the client has read all of that. The connection is then left for the client to close, so
  // that it gets nothing past the body.
  std::size_t body_first_part = 0;
};

class HttpServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;
  // TLS when `pki` is given. Listens on `host` (an IP) at an ephemeral port.
  HttpServer(Handler handler, const TestPki* pki, const std::string& host = "127.0.0.1");
  ~HttpServer();
  std::uint16_t port() const { return acceptor_.port(); }
  std::vector<RecordedRequest> requests() const;
  int connections() const { return acceptor_.accepted(); }
  int stalled_clients_gone() const;
  // Wait for the n-th request to arrive, or for n stalled clients to have gone; false on a hang.
  bool wait_for_requests(std::size_t n) const;
  bool wait_for_stalled_clients_gone(int n) const;
  // Wait until the clients have read n bodies sent in two parts to their last byte; false on a
  // hang.
  bool wait_for_split_bodies_read(int n) const;
  // Forget the requests seen so far (long runs).
  void clear_requests();
  // Returns once every connection so far has been served to its end.
  void wait_idle() { acceptor_.wait_idle(); }

 private:
  void serve(int fd);
  Handler handler_;
  void* ctx_ = nullptr;  // SSL_CTX*
  mutable std::mutex log_mutex_;
  mutable std::condition_variable log_cv_;
  std::vector<RecordedRequest> log_;
  std::size_t seen_ = 0;
  int stalled_gone_ = 0;
  int split_bodies_read_ = 0;
  std::atomic<int> served_{0};
  ConnectionAcceptor acceptor_;
};

struct DnsQuery {
  std::string name;
  int type;  // 1 = A, 28 = AAAA
};

class DnsResponder {
 public:
  struct Records {
    std::vector<std::string> a;
    std::vector<std::string> aaaa;
  };
  // Names not in `records` get NXDOMAIN. A silent responder records queries and never answers.
  DnsResponder(std::map<std::string, Records> records, const std::string& host = "127.0.0.1",
               std::uint16_t port = 0, bool silent = false);
  ~DnsResponder();
  std::uint16_t port() const { return port_; }
  std::vector<DnsQuery> queries() const;
  // Wait for the n-th query to arrive; false on a hang.
  bool wait_for_queries(std::size_t n) const;

 private:
  void run();
  std::map<std::string, Records> records_;
  bool silent_ = false;
  int fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<DnsQuery> log_;
};

// Forward proxy (CONNECT and absolute-form requests). Every upstream connection goes to
// 127.0.0.1 at the requested port, whatever the host name.
class ProxyServer {
 public:
  ProxyServer(std::string username, std::string password, const std::string& host = "127.0.0.1",
              std::uint16_t port = 0);
  ~ProxyServer();
  std::uint16_t port() const { return acceptor_.port(); }
  struct Entry {
    std::string method;
    std::string target;
    bool authorized;
  };
  std::vector<Entry> log() const;

 private:
  void serve(int fd);
  std::string expected_auth_;
  mutable std::mutex log_mutex_;
  std::vector<Entry> log_;
  ConnectionAcceptor acceptor_;
};

}  // namespace korvo::testing
