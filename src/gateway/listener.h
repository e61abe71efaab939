#pragma once
// The gateway's listener: one TCP port, plain or TLS, HTTP/1.1 and (when
// enabled) HTTP/2 side by side, one thread per accepted connection.

#include <memory>
#include <optional>
#include <string>

#include "net/stream.h"

namespace corvane {

// Time allowed for a client's TLS handshake; it runs on the connection's
// own thread, so a client that never finishes it holds up nobody else.
inline constexpr net::Millis TLS_HANDSHAKE_LIMIT{10000};

class Listener {
 public:
  // Binds 0.0.0.0:`port` with address reuse and listens. Absent on failure,
  // with the system's message for it in `error`.
  static std::unique_ptr<Listener> open(int port, std::string& error);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Accepts until the process ends; each connection is served on a detached
  // thread (connection threads do not keep the process alive). `tls` is
  // borrowed and must outlive the listener.
  [[noreturn]] void serve(const net::TlsServerContext* tls, bool http2_enabled);

  // Takes ownership of a listening socket descriptor.
  explicit Listener(int fd) : fd_(fd) {}

 private:
  int fd_;
};

// Serves one accepted connection on the calling thread: TLS handshake,
// protocol choice, the transport, the failure report, the close.
void serve_connection(net::StreamPtr connection, const net::TlsServerContext* tls,
                      bool http2_enabled);

// The one-line report for a peer that reset the connection.
std::string reset_report_line(const std::string& peer_ip, int peer_port);

}  // namespace corvane
