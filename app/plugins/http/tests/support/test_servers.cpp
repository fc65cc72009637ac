#include "test_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace korvo::testing {
namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// What `write` puts into a memory BIO.
template <class Write>
std::string bio_text(Write write) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string pem_of(X509* cert) {
  return bio_text([&](BIO* bio) { PEM_write_bio_X509(bio, cert); });
}

std::string pem_of(EVP_PKEY* key) {
  return bio_text([&](BIO* bio) { PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) throw std::runtime_error("extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* make_cert(EVP_PKEY* key, X509* issuer, const std::string& cn, long serial) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  return cert;
}

int listen_on(const std::string& host, std::uint16_t port, int type, std::uint16_t& bound) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (host.find(':') != std::string::npos) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(port);
    inet_pton(AF_INET6, host.c_str(), &s6->sin6_addr);
    len = sizeof(sockaddr_in6);
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &s4->sin_addr);
    len = sizeof(sockaddr_in);
  }
  int fd = socket(ss.ss_family, type | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) throw std::runtime_error("bind " + host);
  if (type == SOCK_STREAM) listen(fd, 64);
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  bound = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                         : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

// Accepts until the stop pipe is readable.
int accept_or_stop(int listen_fd, int stop_fd) {
  pollfd fds[2] = {{listen_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return -1;
    if (fds[0].revents) return accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  }
}

struct Conn {
  int fd;
  SSL* ssl = nullptr;
  long read(char* buf, std::size_t n) {
    if (ssl) {
      int r = SSL_read(ssl, buf, static_cast<int>(n));
      return r > 0 ? r : 0;
    }
    auto r = ::recv(fd, buf, n, 0);
    return r > 0 ? r : 0;
  }
  bool write(std::string_view data) {
    while (!data.empty()) {
      long w = ssl ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                   : ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (w <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(w));
    }
    return true;
  }
};

// An address as /proc/net/tcp and /proc/net/tcp6 show it.
std::string proc_net_address(const sockaddr_storage& address) {
  char text[48];
  if (address.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(address);
    std::uint32_t words[4];
    std::memcpy(words, &a.sin6_addr, sizeof words);
    std::snprintf(text, sizeof text, "%08X%08X%08X%08X:%04X", words[0], words[1], words[2], words[3],
                  ntohs(a.sin6_port));
  } else {
    const auto& a = reinterpret_cast<const sockaddr_in&>(address);
    std::uint32_t word;
    std::memcpy(&word, &a.sin_addr, sizeof word);
    std::snprintf(text, sizeof text, "%08X:%04X", word, ntohs(a.sin_port));
  }
  return text;
}

// Bytes written on the connection `fd` that its peer, a socket of this network namespace, has
// not read yet: unsent or unacknowledged here, or waiting in the peer's receive queue. Nothing
// when either end is no longer an open connection.
std::optional<long> unread_by_peer(int fd) {
  sockaddr_storage self{}, peer{};
  socklen_t len = sizeof self;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) != 0) return std::nullopt;
  len = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return std::nullopt;
  const std::string here = proc_net_address(self), there = proc_net_address(peer);
  std::ifstream table(self.ss_family == AF_INET6 ? "/proc/net/tcp6" : "/proc/net/tcp");
  std::optional<long> queued_here, queued_there;
  std::string line;
  std::getline(table, line);  // column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;  // queues: "tx_queue:rx_queue", in hex
    fields >> slot >> local >> remote >> state >> queues;
    const auto colon = queues.find(':');
    if (state != "01" || colon == std::string::npos) continue;  // established connections only
    if (local == here && remote == there) queued_here = std::stol(queues.substr(0, colon), nullptr, 16);
    if (local == there && remote == here) queued_there = std::stol(queues.substr(colon + 1), nullptr, 16);
  }
  if (!queued_here || !queued_there) return std::nullopt;
  return *queued_here + *queued_there;
}

// Waits until the peer has read everything written on `fd`: true then, false once the peer has
// gone or `stop_fd` is readable. Socket queues announce nothing, so they are looked at each
// millisecond.
bool read_by_peer(int fd, int stop_fd) {
  for (;;) {
    const auto unread = unread_by_peer(fd);
    if (!unread) return false;
    if (*unread == 0) return true;
    pollfd stop{stop_fd, POLLIN, 0};
    if (poll(&stop, 1, 1) > 0) return false;
  }
}

// Reads one request head (and body by content-length). False on EOF.
bool read_request(Conn& c, std::string& pending, RecordedRequest& out) {
  char buf[4096];
  std::size_t end;
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    long n = c.read(buf, sizeof buf);
    if (n <= 0) return false;
    pending.append(buf, static_cast<std::size_t>(n));
  }
  std::string head = pending.substr(0, end);
  pending.erase(0, end + 4);
  auto first_end = head.find("\r\n");
  std::string first = head.substr(0, first_end);
  auto sp1 = first.find(' '), sp2 = first.rfind(' ');
  out.method = first.substr(0, sp1);
  out.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t pos = first_end == std::string::npos ? head.size() : first_end + 2;
  while (pos < head.size()) {
    auto eol = head.find("\r\n", pos);
    if (eol == std::string::npos) eol = head.size();
    std::string line = head.substr(pos, eol - pos);
    pos = eol + 2;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    out.headers.emplace_back(lower(line.substr(0, colon)), value);
  }
  std::size_t length = 0;
  for (const auto& v : out.values("content-length")) length = std::stoul(v);
  while (pending.size() < length) {
    long n = c.read(buf, sizeof buf);
    if (n <= 0) return false;
    pending.append(buf, static_cast<std::size_t>(n));
  }
  out.body = pending.substr(0, length);
  pending.erase(0, length);
  return true;
}

int connect_local(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void relay(int a, int b, int stop_fd) {
  char buf[16384];
  pollfd fds[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 3, -1) < 0) continue;
    if (fds[2].revents) return;
    for (int i = 0; i < 2; ++i) {
      if (!fds[i].revents) continue;
      auto n = recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      if (send(fds[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
    }
  }
}

std::string base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

std::vector<std::string> RecordedRequest::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (n == name) out.push_back(v);
  }
  return out;
}

TestPki TestPki::make(const std::vector<std::string>& names) {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  X509* ca = make_cert(ca_key, nullptr, "Korvo Test CA", 1);
  add_ext(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(ca, ca, NID_subject_key_identifier, "hash");
  X509_sign(ca, ca_key, EVP_sha256());

  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* leaf = make_cert(key, ca, names.empty() ? "localhost" : names[0], 2);
  std::string san = "IP:127.0.0.1,IP:::1";
  for (const auto& n : names) san += ",DNS:" + n;
  add_ext(leaf, ca, NID_subject_alt_name, san);
  add_ext(leaf, ca, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(leaf, ca, NID_ext_key_usage, "serverAuth");
  add_ext(leaf, ca, NID_authority_key_identifier, "keyid:always");
  X509_sign(leaf, ca_key, EVP_sha256());

  TestPki pki{pem_of(ca), pem_of(leaf), pem_of(key)};
  X509_free(leaf);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
  return pki;
}

void ConnectionAcceptor::start(const std::string& host, Serve serve, std::uint16_t port) {
  if (pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  listen_fd_ = listen_on(host, port, SOCK_STREAM, port_);
  acceptor_ = std::thread([this, serve = std::move(serve)] {
    for (;;) {
      int fd = accept_or_stop(listen_fd_, stop_pipe_[0]);
      if (fd < 0) return;
      ++accepted_;
      std::lock_guard lock(mutex_);
      std::erase_if(workers_, [](Worker& w) {
        if (!w.done->load()) return false;
        w.thread.join();
        return true;
      });
      auto done = std::make_shared<std::atomic<bool>>(false);
      workers_.push_back({std::thread([serve, fd, done] {
                            // A client that went away fails a TLS write with EPIPE instead of
                            // raising SIGPIPE (OpenSSL writes with plain write()).
                            sigset_t pipe_signal;
                            sigemptyset(&pipe_signal);
                            sigaddset(&pipe_signal, SIGPIPE);
                            pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
                            serve(fd);
                            done->store(true);
                          }),
                          done});
    }
  });
}

void ConnectionAcceptor::wait_idle() {
  std::vector<Worker> finished;
  {
    std::lock_guard lock(mutex_);
    finished.swap(workers_);
  }
  for (auto& w : finished) w.thread.join();
}

void ConnectionAcceptor::stop() {
  if (!acceptor_.joinable()) return;
  (void)!write(stop_pipe_[1], "x", 1);
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (auto& w : workers_) w.thread.join();
    workers_.clear();
  }
  close(listen_fd_);
  close(stop_pipe_[0]);
  close(stop_pipe_[1]);
  listen_fd_ = stop_pipe_[0] = stop_pipe_[1] = -1;
}

HttpServer::HttpServer(Handler handler, const TestPki* pki, const std::string& host)
    : handler_(std::move(handler)) {
  if (pki) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(pki->cert_pem.data(), static_cast<int>(pki->cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO* kb = BIO_new_mem_buf(pki->key_pem.data(), static_cast<int>(pki->key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cb);
    BIO_free(kb);
    ctx_ = ctx;
  }
  acceptor_.start(host, [this](int fd) { serve(fd); });
}

HttpServer::~HttpServer() {
  // Every serving thread is gone before the TLS context goes.
  acceptor_.stop();
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard lock(log_mutex_);
  return log_;
}

int HttpServer::stalled_clients_gone() const {
  std::lock_guard lock(log_mutex_);
  return stalled_gone_;
}

bool HttpServer::wait_for_requests(std::size_t n) const {
  std::unique_lock lock(log_mutex_);
  return wait_until(log_cv_, lock, [&] { return seen_ >= n; });
}

bool HttpServer::wait_for_stalled_clients_gone(int n) const {
  std::unique_lock lock(log_mutex_);
  return wait_until(log_cv_, lock, [&] { return stalled_gone_ >= n; });
}

bool HttpServer::wait_for_split_bodies_read(int n) const {
  std::unique_lock lock(log_mutex_);
  return wait_until(log_cv_, lock, [&] { return split_bodies_read_ >= n; });
}

void HttpServer::clear_requests() {
  std::lock_guard lock(log_mutex_);
  log_.clear();
}

bool wait_for_peer_close(int fd, int stop_fd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    while (poll(fds, 2, -1) < 0) {
    }
    if (fds[1].revents) return false;
    char buf[4096];
    auto n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
}

void HttpServer::serve(int fd) {
  Conn c{fd};
  if (ctx_) {
    c.ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(c.ssl, fd);
    if (SSL_accept(c.ssl) != 1) {
      SSL_free(c.ssl);
      close(fd);
      return;
    }
  }
  const int connection = ++served_;
  std::string pending;
  for (RecordedRequest req; read_request(c, pending, req); req = RecordedRequest{}) {
    req.connection = connection;
    {
      std::lock_guard lock(log_mutex_);
      log_.push_back(req);
      ++seen_;
    }
    log_cv_.notify_all();
    Reply reply = handler_(req);
    auto stalled = [&] {
      if (!wait_for_peer_close(fd, acceptor_.stop_fd())) return;
      {
        std::lock_guard lock(log_mutex_);
        ++stalled_gone_;
      }
      log_cv_.notify_all();
    };
    // The head's lines up to its length, which each kind of reply ends in its own way.
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    for (const auto& [n, v] : reply.headers) out += n + ": " + v + "\r\n";
    if (reply.stall) {
      stalled();
    } else if (reply.stall_body) {
      out += "Content-Length: 1000000\r\nConnection: close\r\n\r\n";
      c.write(out);
      stalled();
    } else if (reply.body_first_part > 0) {
      out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
      const std::string_view body = reply.body;
      const std::size_t first = std::min(reply.body_first_part, body.size());
      const int stop_fd = acceptor_.stop_fd();
      if (c.write(out + std::string(body.substr(0, first))) && read_by_peer(fd, stop_fd) &&
          c.write(body.substr(first)) && read_by_peer(fd, stop_fd)) {
        {
          std::lock_guard lock(log_mutex_);
          ++split_bodies_read_;
        }
        log_cv_.notify_all();
      }
      wait_for_peer_close(fd, stop_fd);
    } else {
      out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
      out += reply.keep_alive ? "\r\n" : "Connection: close\r\n\r\n";
      if (reply.body_gate.valid()) {
        c.write(out);
        out.clear();
        reply.body_gate.wait();
      }
      if (req.method != "HEAD") out += reply.body;
      c.write(out);
      if (reply.keep_alive) continue;
    }
    break;
  }
  if (c.ssl) {
    SSL_shutdown(c.ssl);
    SSL_free(c.ssl);
  }
  close(fd);
}

DnsResponder::DnsResponder(std::map<std::string, Records> records, const std::string& host, std::uint16_t port,
                           bool silent)
    : records_(std::move(records)), silent_(silent) {
  if (pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  fd_ = listen_on(host, port, SOCK_DGRAM, port_);
  thread_ = std::thread([this] { run(); });
}

DnsResponder::~DnsResponder() {
  (void)!write(stop_pipe_[1], "x", 1);
  thread_.join();
  close(fd_);
  close(stop_pipe_[0]);
  close(stop_pipe_[1]);
}

std::vector<DnsQuery> DnsResponder::queries() const {
  std::lock_guard lock(mutex_);
  return log_;
}

bool DnsResponder::wait_for_queries(std::size_t n) const {
  std::unique_lock lock(mutex_);
  return wait_until(cv_, lock, [&] { return log_.size() >= n; });
}

void DnsResponder::run() {
  unsigned char buf[1500];
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    auto n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 12) continue;
    std::size_t pos = 12;
    std::string name;
    while (pos < static_cast<std::size_t>(n) && buf[pos] != 0) {
      std::size_t len = buf[pos++];
      if (!name.empty()) name += '.';
      name.append(reinterpret_cast<char*>(buf + pos), len);
      pos += len;
    }
    ++pos;
    if (pos + 4 > static_cast<std::size_t>(n)) continue;
    int qtype = (buf[pos] << 8) | buf[pos + 1];
    std::size_t question_end = pos + 4;
    name = lower(name);
    {
      std::lock_guard lock(mutex_);
      log_.push_back({name, qtype});
    }
    cv_.notify_all();
    if (silent_) continue;
    std::vector<unsigned char> out(buf, buf + question_end);
    out[2] = static_cast<unsigned char>(0x80 | (buf[2] & 0x01));  // QR, RD copied
    out[3] = 0x80;                                                 // RA
    out[6] = out[7] = out[8] = out[9] = out[10] = out[11] = 0;
    auto it = records_.find(name);
    if (it == records_.end()) {
      out[3] |= 3;  // NXDOMAIN
    } else {
      std::vector<std::string> answers = qtype == 1 ? it->second.a : qtype == 28 ? it->second.aaaa
                                                                                 : std::vector<std::string>{};
      out[7] = static_cast<unsigned char>(answers.size());
      for (const auto& text : answers) {
        unsigned char addr[16];
        int len = qtype == 1 ? 4 : 16;
        inet_pton(qtype == 1 ? AF_INET : AF_INET6, text.c_str(), addr);
        const unsigned char rr[] = {0xC0, 0x0C, 0, static_cast<unsigned char>(qtype), 0, 1, 0, 0, 0, 60, 0,
                                    static_cast<unsigned char>(len)};
        out.insert(out.end(), rr, rr + sizeof rr);
        out.insert(out.end(), addr, addr + len);
      }
    }
    sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
  }
}

ProxyServer::ProxyServer(std::string username, std::string password, const std::string& host, std::uint16_t port)
    : expected_auth_("Basic " + base64(username + ":" + password)) {
  acceptor_.start(host, [this](int fd) { serve(fd); }, port);
}

ProxyServer::~ProxyServer() { acceptor_.stop(); }

std::vector<ProxyServer::Entry> ProxyServer::log() const {
  std::lock_guard lock(log_mutex_);
  return log_;
}

void ProxyServer::serve(int fd) {
  Conn c{fd};
  std::string pending;
  RecordedRequest req;
  if (!read_request(c, pending, req)) {
    close(fd);
    return;
  }
  auto auth = req.values("proxy-authorization");
  const bool authorized = auth.size() == 1 && auth[0] == expected_auth_;
  {
    std::lock_guard lock(log_mutex_);
    log_.push_back({req.method, req.target, authorized});
  }
  if (!authorized) {
    c.write("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"test\"\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n");
    close(fd);
    return;
  }
  std::string authority = req.target;
  std::string path = "/";
  if (req.method != "CONNECT") {
    auto scheme_end = authority.find("://");
    if (scheme_end != std::string::npos) authority.erase(0, scheme_end + 3);
    if (auto slash = authority.find('/'); slash != std::string::npos) {
      path = authority.substr(slash);
      authority.resize(slash);
    }
  }
  auto colon = authority.rfind(':');
  std::uint16_t port = colon == std::string::npos ? 80 : static_cast<std::uint16_t>(std::stoi(authority.substr(colon + 1)));
  int up = connect_local(port);
  if (up < 0) {
    c.write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    close(fd);
    return;
  }
  if (req.method == "CONNECT") {
    c.write("HTTP/1.1 200 Connection established\r\n\r\n");
  } else {
    std::string out = req.method + " " + path + " HTTP/1.1\r\n";
    for (const auto& [n, v] : req.headers) {
      if (n != "proxy-authorization") out += n + ": " + v + "\r\n";
    }
    out += "\r\n" + req.body;
    send(up, out.data(), out.size(), MSG_NOSIGNAL);
  }
  if (!pending.empty()) send(up, pending.data(), pending.size(), MSG_NOSIGNAL);
  relay(fd, up, acceptor_.stop_fd());
  close(up);
  close(fd);
}

}  // namespace korvo::testing
