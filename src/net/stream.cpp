// Plain TCP and TLS streams over non-blocking descriptors driven by poll().
//
// Every socket is switched to non-blocking mode internally and each wait goes
// through poll() with the stream's time-out, so a time-out never depends on
// SO_RCVTIMEO semantics and a TLS object can be driven by several threads:
// the SSL object is only touched under `ssl_mutex_`, never while waiting for
// the socket, so one thread may sit in read_some() while another writes
// (the HTTP/2 connection does exactly that). OpenSSL forbids concurrent calls
// on one SSL object, which the mutex rules out.
#include "net/stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace corvane::net {
namespace {

using Kind = ConnectionFailure::Kind;

// EAGAIN is reported as a time-out, the same as ETIMEDOUT; any code not listed, such as
// ECONNREFUSED, becomes Kind::other.
Kind kind_of_errno(int err) {
  switch (err) {
    case ECONNRESET:
      return Kind::reset;
    case ECONNABORTED:
      return Kind::aborted;
    case EPIPE:
      return Kind::broken_pipe;
    case ETIMEDOUT:
    case EAGAIN:
      return Kind::timeout;
    default:
      return Kind::other;
  }
}

// Builds a message such as "recv: Connection reset by peer". Callers pass errno straight away,
// before any other call can overwrite it.
[[noreturn]] void throw_errno(int err, const std::string& what) {
  throw ConnectionFailure(kind_of_errno(err), what + ": " + std::strerror(err));
}

// Drains OpenSSL's per-thread error queue, joining every entry with "; ", so a later SSL call on
// this thread does not report stale errors. An empty queue yields the fixed fallback text.
std::string openssl_error_text() {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? std::string("unknown TLS error") : text;
}

// A failing F_GETFL leaves the descriptor as it was. O_NONBLOCK is what lets every blocking point
// go through poll() with the stream's time-out.
void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// An SSL object freed on every path out.
struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslDeleter>;

// Writes through a TLS socket BIO use write(2), which raises SIGPIPE on a
// closed peer; MSG_NOSIGNAL is not available there, so the signal is ignored
// process-wide the first time TLS is used.
void ignore_sigpipe_once() {
  // call_once changes the signal disposition at most once, even when several contexts are built at
  // the same time.
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// ALPN wire format: each name prefixed by its length (RFC 7301 section 3.1).
std::string alpn_wire(const std::vector<std::string>& names) {
  // An empty name, or one over 255 bytes, cannot carry a one-byte length prefix and is dropped
  // silently. For example, {"h2", "http/1.1"} becomes 1+2 + 1+8 = 12 bytes.
  std::string wire;
  for (const auto& n : names) {
    if (n.empty() || n.size() > 255) continue;
    wire.push_back(static_cast<char>(n.size()));
    wire += n;
  }
  return wire;
}

// Owns the descriptor it is given and closes it only in the destructor. Reads and writes loop on
// EAGAIN and block only inside wait().
class PlainStream final : public Stream {
 public:
  explicit PlainStream(int fd) : fd_(fd) {
    set_nonblocking(fd_);
    load_peer();
  }
  // Reads the peer's address; called again once a connect completes.
  void load_peer() {
    // getpeername fails on a socket whose connect is still in progress, leaving peer_ip_ empty and
    // the port at 0. Families other than IPv4 and IPv6 give an empty address.
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      // INET6_ADDRSTRLEN also fits any IPv4 text form.
      char host[INET6_ADDRSTRLEN] = {};
      if (addr.ss_family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&addr);
        ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
        peer_port_ = ntohs(a->sin_port);
      } else if (addr.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
        ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
        peer_port_ = ntohs(a->sin6_port);
      }
      peer_ip_ = host;
    }
  }
  // close() shuts the socket down first. The number is released only afterwards, once no other
  // thread should still be waiting on it.
  ~PlainStream() override {
    close();
    ::close(fd_);
  }
  PlainStream(const PlainStream&) = delete;
  PlainStream& operator=(const PlainStream&) = delete;

  // Waits until the descriptor is ready for `events` within the time-out
  // (or `limit` when given). Throws ConnectionFailure(timeout) on expiry.
  void wait(short events, std::optional<Millis> limit = std::nullopt) const {
    // A per-call limit overrides the stream's time-out; with neither, poll gets -1 and waits
    // without limit. Each EINTR restarts the full wait, so an interrupted wait can last longer
    // than t in total.
    std::optional<Millis> t = limit ? limit : timeout();
    for (;;) {
      pollfd p{fd_, events, 0};
      // A positive result only means poll reported something, which may be an error or hang-up
      // condition. The caller's next recv or send then surfaces the real error.
      int r = ::poll(&p, 1, t ? static_cast<int>(t->count()) : -1);
      if (r > 0) return;
      // Zero means the whole interval passed with nothing ready.
      if (r == 0) throw ConnectionFailure(Kind::timeout, "timed out");
      if (errno != EINTR) throw_errno(errno, "poll");
    }
  }

  // recv returns 0 only at the peer's orderly end of input, and that 0 is passed on. Answering n
  // == 0 early keeps 0 meaning end of input.
  std::size_t read_some(char* buf, std::size_t n) override {
    if (n == 0) return 0;
    for (;;) {
      ssize_t r = ::recv(fd_, buf, n, 0);
      if (r >= 0) return static_cast<std::size_t>(r);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) throw_errno(errno, "recv");
      wait(POLLIN);
    }
  }

  // MSG_NOSIGNAL turns a closed peer into EPIPE (broken_pipe) instead of SIGPIPE. Partial sends
  // shrink the view and loop, so returning means every byte went to the kernel.
  void write_all(std::string_view data) override {
    while (!data.empty()) {
      ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (r >= 0) {
        data.remove_prefix(static_cast<std::size_t>(r));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) throw_errno(errno, "send");
      wait(POLLOUT);
    }
  }

  // Like read_some, but MSG_PEEK leaves the bytes queued, so a later read_some returns them again.
  std::size_t peek(char* buf, std::size_t n) override {
    if (n == 0) return 0;
    for (;;) {
      ssize_t r = ::recv(fd_, buf, n, MSG_PEEK);
      if (r >= 0) return static_cast<std::size_t>(r);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) throw_errno(errno, "recv");
      wait(POLLIN);
    }
  }

  // Negative durations clamp to 0, which makes any wait that would block throw timeout at once;
  // nullopt is stored as -1, meaning no limit. The value is atomic, so another thread may change
  // it while a wait is running; the new value applies from the next poll.
  void set_timeout(std::optional<Millis> timeout) override {
    timeout_ms_.store(timeout ? std::max<long long>(0, timeout->count()) : -1);
  }
  std::optional<Millis> timeout() const {
    long long t = timeout_ms_.load();
    if (t < 0) return std::nullopt;
    return Millis(t);
  }

  // Half-close: the peer sees end of input while this side can still read.
  void shutdown_write() noexcept override { ::shutdown(fd_, SHUT_WR); }
  // The descriptor itself is released by the destructor, so that a thread
  // still polling it never sees the number reused by another connection.
  void close() noexcept override {
    // exchange makes repeated or concurrent calls shut the socket down only once. After shutdown,
    // recv on the descriptor reports end of input and send fails.
    if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
  }
  bool is_tls() const override { return false; }
  std::string alpn() const override { return ""; }
  std::string peer_ip() const override { return peer_ip_; }
  int peer_port() const override { return peer_port_; }
  int fd() const override { return fd_; }

 private:
  int fd_;
  std::atomic<long long> timeout_ms_{-1};
  std::atomic<bool> closed_{false};
  std::string peer_ip_;
  int peer_port_ = 0;
};

// Drives a non-blocking SSL call: retries after waiting for whatever the
// library asked for. `op` returns the SSL call's result (> 0 on success).
class TlsStream final : public Stream {
 public:
  // ssl_ was bound to plain's descriptor. Members are destroyed in reverse order, so ssl_ is freed
  // before plain_ closes that descriptor.
  TlsStream(std::unique_ptr<PlainStream> plain, SslPtr ssl)
      : plain_(std::move(plain)), ssl_(std::move(ssl)) {}
  // close() sends close_notify at most once and shuts the socket down; the members then free the
  // SSL object and the descriptor.
  ~TlsStream() override { close(); }
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // Runs the handshake; `limit` bounds the whole exchange.
  void handshake(Millis limit) {
    // One deadline covers the whole exchange, and each wait gets only what is left. For example, a
    // 10000 ms limit with 3000 ms already used lets the next poll wait about 7000 ms.
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int r;
      int err;
      {
        // The lock covers only the SSL call. It is released before polling, so another thread's
        // write is not held up by this wait.
        std::lock_guard lock(ssl_mutex_);
        ERR_clear_error();
        r = SSL_do_handshake(ssl_.get());
        // The error queue is cleared before the call and SSL_get_error is read under the same
        // lock. A stale entry, or another thread's call in between, would change the result it
        // reports.
        err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), r);
      }
      if (r == 1) return;
      auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
      // The deadline is checked only after a failed attempt, so a handshake that completes on its
      // last try still succeeds.
      if (left.count() <= 0) throw ConnectionFailure(Kind::timeout, "TLS handshake timed out");
      if (err == SSL_ERROR_WANT_READ) {
        plain_->wait(POLLIN, left);
      } else if (err == SSL_ERROR_WANT_WRITE) {
        plain_->wait(POLLOUT, left);
      } else {
        fail(err, "TLS handshake");
      }
    }
  }

  std::size_t read_some(char* buf, std::size_t n) override {
    if (n == 0) return 0;
    for (;;) {
      int r;
      int err;
      std::size_t got = 0;
      {
        std::lock_guard lock(ssl_mutex_);
        ERR_clear_error();
        r = SSL_read_ex(ssl_.get(), buf, n, &got);
        err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), r);
      }
      if (r == 1) return got;
      // A close_notify from the peer becomes end of input (0), matching PlainStream. With
      // SSL_OP_IGNORE_UNEXPECTED_EOF, set in both contexts below, a bare TCP close is reported the
      // same way.
      if (err == SSL_ERROR_ZERO_RETURN) return 0;
      if (err == SSL_ERROR_WANT_READ) {
        plain_->wait(POLLIN);
      } else if (err == SSL_ERROR_WANT_WRITE) {
        plain_->wait(POLLOUT);
      } else {
        fail(err, "TLS read");
      }
    }
  }

  // SSL_write_ex may need to read, for example during a key update, which is why WANT_READ waits
  // for POLLIN. All waits use the stream's time-out.
  void write_all(std::string_view data) override {
    while (!data.empty()) {
      int r;
      int err;
      std::size_t put = 0;
      {
        std::lock_guard lock(ssl_mutex_);
        ERR_clear_error();
        r = SSL_write_ex(ssl_.get(), data.data(), data.size(), &put);
        err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), r);
      }
      if (r == 1) {
        data.remove_prefix(put);
        continue;
      }
      // A retried SSL_write must repeat the same buffer, which it does here:
      // `data` is unchanged until the call succeeds (SSL_MODE_ENABLE_PARTIAL_WRITE
      // is off, so success means everything was written).
      if (err == SSL_ERROR_WANT_WRITE) {
        plain_->wait(POLLOUT);
      } else if (err == SSL_ERROR_WANT_READ) {
        plain_->wait(POLLIN);
      } else if (err == SSL_ERROR_ZERO_RETURN) {
        // A write after the peer's close_notify ends the same way as EPIPE on a plain socket.
        throw ConnectionFailure(Kind::broken_pipe, "TLS write: peer closed the connection");
      } else {
        fail(err, "TLS write");
      }
    }
  }

  std::size_t peek(char*, std::size_t) override { return 0; }
  // Every TLS wait goes through plain_->wait, so this one value governs both layers.
  void set_timeout(std::optional<Millis> timeout) override { plain_->set_timeout(timeout); }
  // shut_ is shared with close(), so close_notify is queued at most once, whichever is called
  // first.
  void shutdown_write() noexcept override {
    {
      std::lock_guard lock(ssl_mutex_);
      if (!shut_) {
        shut_ = true;
        ERR_clear_error();
        SSL_shutdown(ssl_.get());  // close_notify, best effort (non-blocking)
      }
    }
    plain_->shutdown_write();
  }
  void close() noexcept override {
    {
      std::lock_guard lock(ssl_mutex_);
      if (!shut_) {
        shut_ = true;
        ERR_clear_error();
        SSL_shutdown(ssl_.get());
      }
      // Clears anything SSL_shutdown left on this thread's error queue, so it cannot appear in the
      // text of a later, unrelated error.
      ERR_clear_error();
    }
    plain_->close();
  }
  bool is_tls() const override { return true; }
  // Returns an empty string when no protocol was agreed, the same as PlainStream.
  std::string alpn() const override {
    std::lock_guard lock(ssl_mutex_);
    const unsigned char* data = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(ssl_.get(), &data, &len);
    return data ? std::string(reinterpret_cast<const char*>(data), len) : std::string();
  }
  std::string peer_ip() const override { return plain_->peer_ip(); }
  int peer_port() const override { return plain_->peer_port(); }
  int fd() const override { return plain_->fd(); }

 private:
  // SSL_ERROR_SYSCALL with errno 0 means the socket ended with no system or TLS reason, reported
  // as reset. With an errno, the kind follows it (ECONNRESET → reset). Any other error becomes
  // Kind::other, carrying OpenSSL's queued text.
  [[noreturn]] void fail(int err, const char* what) {
    if (err == SSL_ERROR_SYSCALL) {
      // errno is copied before ERR_clear_error, which could change it.
      int e = errno;
      ERR_clear_error();
      if (e == 0) throw ConnectionFailure(Kind::reset, std::string(what) + ": connection lost");
      throw_errno(e, what);
    }
    std::string text = openssl_error_text();
    throw ConnectionFailure(Kind::other, std::string(what) + ": " + text);
  }

  std::unique_ptr<PlainStream> plain_;
  mutable std::mutex ssl_mutex_;  // guards ssl_ and shut_
  SslPtr ssl_;
  bool shut_ = false;
};

// When the stream is not a PlainStream, the throw destroys it with the argument. Otherwise the
// Stream pointer gives up ownership just before the PlainStream pointer takes it, so the object
// always has exactly one owner.
std::unique_ptr<PlainStream> take_plain(StreamPtr stream) {
  auto* plain = dynamic_cast<PlainStream*>(stream.get());
  if (!plain) throw std::runtime_error("TLS needs a plain TCP stream underneath");
  stream.release();
  return std::unique_ptr<PlainStream>(plain);
}

// A null result or a failing SSL_set_fd throws. SslPtr frees the half-built object on that path.
SslPtr new_ssl(SSL_CTX* ctx, int fd) {
  SslPtr ssl(SSL_new(ctx));
  if (!ssl) throw std::runtime_error("SSL_new: " + openssl_error_text());
  if (SSL_set_fd(ssl.get(), fd) != 1)
    throw std::runtime_error("SSL_set_fd: " + openssl_error_text());
  return ssl;
}

// Server-side ALPN choice: the first of our protocols, in our order of
// preference, that the client offers; no ALPN at all when none matches.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned int inlen, void* arg) {
  // A null arg means h2 is left out, so only http/1.1 can be chosen.
  const bool offer_h2 = arg != nullptr;
  static const unsigned char kH2[] = {'h', '2'};
  static const unsigned char kHttp11[] = {'h', 't', 't', 'p', '/', '1', '.', '1'};
  struct Choice {
    const unsigned char* name;
    unsigned char len;
  };
  const Choice prefs[] = {{kH2, 2}, {kHttp11, 8}};
  for (const auto& pref : prefs) {
    if (pref.name == kH2 && !offer_h2) continue;
    // Walks the client's length-prefixed list once for each of our preferences. An entry whose
    // length would run past inlen ends that walk. Because our order comes first, a client offering
    // http/1.1 before h2 still gets h2 when it is enabled.
    for (unsigned int i = 0; i < inlen;) {
      unsigned int len = in[i];
      if (i + 1 + len > inlen) break;
      if (len == pref.len && std::memcmp(in + i + 1, pref.name, len) == 0) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  // NOACK lets the handshake go on with no protocol selected; alpn() then returns "".
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

// The returned stream owns fd and closes it when destroyed.
StreamPtr make_plain_stream(int fd) {
  return std::make_unique<PlainStream>(fd);
}

// Tries each resolved address in order and returns the first that connects. The time-out bounds
// each attempt separately, so the total can be several time-outs. After a failure on every
// address, the error of the last one is thrown.
StreamPtr connect_tcp(const std::string& host, int port, std::optional<Millis> timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  // Bracketed IPv6 literals come from URLs; getaddrinfo wants them bare.
  std::string name = host;
  // "[::1]" becomes "::1"; the original host is kept for messages.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    throw ConnectionFailure(Kind::other, "cannot resolve " + host + ": " + ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  std::string last_error = "no address";
  Kind last_kind = Kind::other;
  for (addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
    // SOCK_CLOEXEC keeps the descriptor out of any child started by exec.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_error = std::strerror(errno);
      continue;
    }
    // Because the socket is now non-blocking, connect returns EINPROGRESS instead of blocking. On
    // each `continue` the stream is destroyed and the descriptor closed.
    auto stream = std::make_unique<PlainStream>(fd);  // owns fd from here on
    stream->set_timeout(timeout);
    int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    // Immediate failures record their kind and move on to the next address.
    if (r != 0 && errno != EINPROGRESS) {
      last_kind = kind_of_errno(errno);
      last_error = std::strerror(errno);
      continue;
    }
    if (r != 0) {
      try {
        // The socket becomes writable when the connect finishes, whether it succeeded or failed;
        // SO_ERROR below tells which.
        stream->wait(POLLOUT);
      } catch (const ConnectionFailure& e) {
        last_kind = e.kind();
        last_error = e.what();
        continue;
      }
      // A nonzero SO_ERROR is the connect's own failure, for example ECONNREFUSED.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        last_kind = kind_of_errno(err);
        last_error = std::strerror(err);
        continue;
      }
    }
    // Disables Nagle's algorithm so small writes go out at once; a failing setsockopt is ignored.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    stream->load_peer();
    return stream;
  }
  throw ConnectionFailure(last_kind,
                          "cannot connect to " + host + ":" + service + ": " + last_error);
}

// Peers are verified against the given bundle, or the system's default paths when it is empty. A
// constructor that throws gets no destructor call, so the context is freed and nulled before the
// throw.
TlsClientContext::TlsClientContext(const std::string& ca_bundle,
                                   const std::vector<std::string>& alpn) {
  ignore_sigpipe_once();
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (!ctx_) throw std::runtime_error("SSL_CTX_new: " + openssl_error_text());
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  bool loaded = ca_bundle.empty()
                    ? SSL_CTX_set_default_verify_paths(ctx_) == 1
                    : SSL_CTX_load_verify_locations(ctx_, ca_bundle.c_str(), nullptr) == 1;
  if (!loaded) {
    std::string text = openssl_error_text();
    SSL_CTX_free(ctx_);
    ctx_ = nullptr;
    throw std::runtime_error("cannot load CA certificates" +
                             (ca_bundle.empty() ? std::string() : " from " + ca_bundle) + ": " +
                             text);
  }
  // An empty wire string means no ALPN extension is offered.
  std::string wire = alpn_wire(alpn);
  if (!wire.empty()) {
    SSL_CTX_set_alpn_protos(ctx_, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned int>(wire.size()));
  }
}

TlsClientContext::~TlsClientContext() {
  SSL_CTX_free(ctx_);
}

// Brackets are stripped as in connect_tcp. An IP literal is checked against the certificate's IP
// entries; a host name is sent as SNI and checked as the expected host.
StreamPtr tls_connect(StreamPtr plain_stream, const TlsClientContext& ctx,
                      const std::string& server_name) {
  auto plain = take_plain(std::move(plain_stream));
  SslPtr ssl = new_ssl(ctx.native(), plain->fd());
  SSL_set_connect_state(ssl.get());
  std::string name = server_name;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  in6_addr probe{};
  // probe is sized for in6_addr so that either family fits.
  bool is_ip = ::inet_pton(AF_INET, name.c_str(), &probe) == 1 ||
               ::inet_pton(AF_INET6, name.c_str(), &probe) == 1;
  if (is_ip) {
    // An address is matched against the certificate's IP entries (RFC 6125
    // section 1.7.2); SNI must not carry an address (RFC 6066 section 3).
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), name.c_str());
  } else if (!name.empty()) {
    SSL_set_tlsext_host_name(ssl.get(), name.c_str());
    SSL_set1_host(ssl.get(), name.c_str());
  }
  SSL* raw = ssl.get();
  // With no stream time-out set, the handshake is bounded at 60000 ms.
  std::optional<Millis> timeout = plain->timeout();
  auto stream = std::make_unique<TlsStream>(std::move(plain), std::move(ssl));
  try {
    stream->handshake(timeout.value_or(Millis(60000)));
  } catch (const ConnectionFailure& e) {
    // raw stays valid because the stream owns the SSL object. A verification result other than
    // X509_V_OK becomes a runtime_error naming the reason, separate from ConnectionFailure;
    // otherwise the original failure is rethrown.
    long verify = SSL_get_verify_result(raw);
    if (verify != X509_V_OK) {
      throw std::runtime_error(std::string("certificate verify failed: ") +
                               X509_verify_cert_error_string(verify));
    }
    throw;
  }
  return stream;
}

// The fail lambda frees the context before throwing, for the same reason as in the client
// constructor.
TlsServerContext::TlsServerContext(const std::string& cert_file, const std::string& key_file,
                                   bool offer_h2) {
  ignore_sigpipe_once();
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (!ctx_) throw std::runtime_error(openssl_error_text());
  auto fail = [this](const std::string& text) {
    SSL_CTX_free(ctx_);
    ctx_ = nullptr;
    throw std::runtime_error(text);
  };
  // access() gives an errno message such as "No such file or directory" naming the file, before
  // OpenSSL is asked to read it.
  for (const std::string* file : {&cert_file, &key_file}) {
    if (::access(file->c_str(), R_OK) != 0) {
      int e = errno;
      fail(std::string(std::strerror(e)) + ": '" + *file + "'");
    }
  }
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Clears the queue so that openssl_error_text reports only errors from the calls below.
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(ctx_, cert_file.c_str()) != 1) {
    fail("certificate chain " + cert_file + ": " + openssl_error_text());
  }
  if (SSL_CTX_use_PrivateKey_file(ctx_, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    fail("private key " + key_file + ": " + openssl_error_text());
  }
  if (SSL_CTX_check_private_key(ctx_) != 1) {
    fail("private key does not match the certificate: " + openssl_error_text());
  }
  // The callback reads only whether h2 is offered; any non-null pointer means yes.
  SSL_CTX_set_alpn_select_cb(ctx_, select_alpn, offer_h2 ? static_cast<void*>(ctx_) : nullptr);
}

TlsServerContext::~TlsServerContext() {
  SSL_CTX_free(ctx_);
}

// Unlike tls_connect, the handshake is bounded by `limit` rather than the stream's time-out.
StreamPtr tls_accept(StreamPtr plain_stream, const TlsServerContext& ctx, Millis limit) {
  auto plain = take_plain(std::move(plain_stream));
  SslPtr ssl = new_ssl(ctx.native(), plain->fd());
  SSL_set_accept_state(ssl.get());
  auto stream = std::make_unique<TlsStream>(std::move(plain), std::move(ssl));
  stream->handshake(limit);
  return stream;
}

// --- BufferedReader ---

bool BufferedReader::fill() {
  // Reads at most 16 KiB per call. false means end of input only; read errors throw.
  char chunk[16384];
  std::size_t n = stream_.read_some(chunk, sizeof chunk);
  if (n == 0) return false;
  buf_.append(chunk, n);
  return true;
}

// Returns the line without its "\n" or "\r\n", for example "GET / HTTP/1.1\r\n" → "GET /
// HTTP/1.1". A line longer than max_len bytes, terminator excluded, throws length_error.
std::optional<std::string> BufferedReader::read_line(std::size_t max_len) {
  std::size_t scanned = 0;
  for (;;) {
    std::size_t nl = buf_.find('\n', scanned);
    if (nl != std::string::npos) {
      std::size_t end = nl;
      // A bare "\n" terminator is accepted too; only one CR directly before it is removed.
      if (end > 0 && buf_[end - 1] == '\r') --end;
      if (end > max_len) throw std::length_error("line too long");
      std::string line = buf_.substr(0, end);
      buf_.erase(0, nl + 1);
      return line;
    }
    // A line may still end in a CR that belongs to its terminator.
    if (buf_.size() > max_len + 1) throw std::length_error("line too long");
    // The next find starts where this scan stopped, so bytes already searched are not searched
    // again.
    scanned = buf_.size();
    // At end of input, a final line without a terminator is returned as it is; nullopt means
    // nothing at all was left.
    if (!fill()) {
      if (buf_.empty()) return std::nullopt;
      std::string line = std::move(buf_);
      buf_.clear();
      return line;
    }
  }
}

// Reads the socket only when the buffer is empty, and returns at most n bytes. "" means end of
// input, or n == 0.
std::string BufferedReader::read_some(std::size_t n) {
  if (n == 0) return {};
  if (buf_.empty() && !fill()) return {};
  std::size_t take = std::min(n, buf_.size());
  std::string out = buf_.substr(0, take);
  buf_.erase(0, take);
  return out;
}

// Returns fewer than n bytes when input ends first; callers must compare the size.
std::string BufferedReader::read_exact(std::size_t n) {
  while (buf_.size() < n) {
    if (!fill()) break;
  }
  std::size_t take = std::min(n, buf_.size());
  std::string out = buf_.substr(0, take);
  buf_.erase(0, take);
  return out;
}

}  // namespace corvane::net
