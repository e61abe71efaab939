#pragma once
// Connected byte streams over blocking sockets: plain TCP or TLS.
//
// A Stream owns its socket (and SSL object) and closes it on destruction.
// Reads and writes block; a time-out, reset or broken pipe is raised as
// ConnectionFailure (gateway/header_list.h) with the matching kind.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/header_list.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace corvane::net {

using Millis = std::chrono::milliseconds;

class Stream {
 public:
  virtual ~Stream() = default;
  // Up to `n` bytes; 0 at end of input. Throws ConnectionFailure.
  virtual std::size_t read_some(char* buf, std::size_t n) = 0;
  // Writes every byte. Throws ConnectionFailure.
  virtual void write_all(std::string_view data) = 0;
  // Peeks without consuming (plain TCP only; TLS returns 0). Honors the time-out.
  virtual std::size_t peek(char* buf, std::size_t n) = 0;
  // Time-out for every later read and write; absent means none.
  virtual void set_timeout(std::optional<Millis> timeout) = 0;
  // Half-close: shuts down the writing side. Never throws.
  virtual void shutdown_write() noexcept = 0;
  // Shuts both directions down and closes. Never throws; idempotent.
  virtual void close() noexcept = 0;
  virtual bool is_tls() const = 0;
  // Negotiated ALPN protocol ("" when none or plain).
  virtual std::string alpn() const = 0;
  virtual std::string peer_ip() const = 0;
  virtual int peer_port() const = 0;
  virtual int fd() const = 0;
};
using StreamPtr = std::unique_ptr<Stream>;

// Wraps an accepted or connected socket descriptor (ownership moves in).
StreamPtr make_plain_stream(int fd);

// Connects over TCP to host:port; the time-out applies to connecting and
// stays set for later reads and writes. Throws ConnectionFailure.
StreamPtr connect_tcp(const std::string& host, int port, std::optional<Millis> timeout);

// TLS client contexts (owned, freed on destruction).
class TlsClientContext {
 public:
  // Verifies certificates and host names: against `ca_bundle` alone when it
  // is non-empty, else the system trust store (honouring SSL_CERT_FILE and
  // SSL_CERT_DIR). `alpn` is a list of protocol names to offer. Throws
  // std::runtime_error when the bundle cannot be loaded.
  TlsClientContext(const std::string& ca_bundle, const std::vector<std::string>& alpn);
  ~TlsClientContext();
  TlsClientContext(const TlsClientContext&) = delete;
  TlsClientContext& operator=(const TlsClientContext&) = delete;
  SSL_CTX* native() const { return ctx_; }

 private:
  SSL_CTX* ctx_ = nullptr;
};

// Runs the client handshake over a connected plain stream (ownership moves
// in), checking `server_name`. Throws ConnectionFailure or std::runtime_error.
StreamPtr tls_connect(StreamPtr plain, const TlsClientContext& ctx, const std::string& server_name);

// The server-side TLS context of the listener.
class TlsServerContext {
 public:
  // Loads the chain and key; throws std::runtime_error with the reason.
  TlsServerContext(const std::string& cert_file, const std::string& key_file, bool offer_h2);
  ~TlsServerContext();
  TlsServerContext(const TlsServerContext&) = delete;
  TlsServerContext& operator=(const TlsServerContext&) = delete;
  SSL_CTX* native() const { return ctx_; }

 private:
  SSL_CTX* ctx_ = nullptr;
};

// Runs the server handshake on an accepted plain stream under `limit`.
// Throws ConnectionFailure on failure or time-out.
StreamPtr tls_accept(StreamPtr plain, const TlsServerContext& ctx, Millis limit);

// Buffered reading on top of a stream, for line- and length-based framing.
class BufferedReader {
 public:
  explicit BufferedReader(Stream& stream) : stream_(stream) {}
  // A line without its CRLF/LF; absent at end of input before any byte.
  // Throws ConnectionFailure, or std::length_error past `max_len`.
  std::optional<std::string> read_line(std::size_t max_len = 65536);
  // Up to `n` bytes, returning as soon as any are available; "" at end.
  std::string read_some(std::size_t n);
  // Exactly `n` bytes unless input ends first.
  std::string read_exact(std::size_t n);
  // Bytes already buffered but not yet consumed.
  std::string& buffered() { return buf_; }
  Stream& stream() { return stream_; }

 private:
  bool fill();
  Stream& stream_;
  std::string buf_;
};

}  // namespace corvane::net
