// The gateway's listener and the per-connection step.
#include "gateway/listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/console.h"
#include "gateway/http1_transport.h"
#include "gateway/http2_transport.h"

namespace corvane {
namespace {

std::string client_address(const std::string& ip, int port) {
  return "('" + ip + "', " + std::to_string(port) + ")";
}

// The listener's default report: a block naming the peer and the failure.
void report_failure(const std::string& ip, int port, const std::string& kind,
                    const std::string& what) {
  const std::string rule(40, '-');
  print_err(rule + "\nException occurred during processing of request from " +
            client_address(ip, port) + "\n" + kind + ": " + what + "\n" + rule);
}

}  // namespace

std::string reset_report_line(const std::string& peer_ip, int peer_port) {
  return "[app] connection from " + client_address(peer_ip, peer_port) +
         " reset (peer disconnected)";
}

std::unique_ptr<Listener> Listener::open(int port, std::string& error) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::strerror(errno);
    return nullptr;
  }
  auto listener = std::make_unique<Listener>(fd);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    error = std::strerror(errno);
    return nullptr;
  }
  return listener;
}

Listener::~Listener() {
  ::close(fd_);
}

void Listener::serve(const net::TlsServerContext* tls, bool http2_enabled) {
  for (;;) {
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: give running connections a moment to finish
        // rather than spinning on a listener that stays readable.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      continue;
    }
    int on = 1;
    // Streamed pieces go out at once instead of waiting for Nagle's timer.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    net::StreamPtr connection = net::make_plain_stream(fd);
    try {
      // The stream moves into the thread, which owns it until it closes.
      std::thread([conn = std::move(connection), tls, http2_enabled]() mutable {
        serve_connection(std::move(conn), tls, http2_enabled);
      }).detach();
    } catch (const std::system_error& e) {
      print_err(std::string("[app] cannot start a connection thread: ") + e.what());
    }
  }
}

void serve_connection(net::StreamPtr connection, const net::TlsServerContext* tls,
                      bool http2_enabled) {
  const std::string ip = connection->peer_ip();
  const int port = connection->peer_port();
  if (tls) {
    try {
      connection = net::tls_accept(std::move(connection), *tls, TLS_HANDSHAKE_LIMIT);
    } catch (const std::exception&) {
      // A failed or abandoned handshake is no request: nothing to report.
      return;
    }
  }
  try {
    bool http2 = false;
    if (http2_enabled) {
      http2 = connection->is_tls() ? connection->alpn() == "h2"
                                   : _looks_like_http2_preface(*connection);
    }
    if (http2) {
      serve_http2_connection(*connection);
    } else {
      Handler handler(*connection);
      handler.handle();
    }
  } catch (const ConnectionFailure& e) {
    switch (e.kind()) {
      case ConnectionFailure::Kind::reset:
      case ConnectionFailure::Kind::aborted:
      case ConnectionFailure::Kind::broken_pipe:
        print_err(reset_report_line(ip, port));
        break;
      case ConnectionFailure::Kind::timeout:
      case ConnectionFailure::Kind::closed:
        break;  // an idle or vanished client is closed quietly
      case ConnectionFailure::Kind::other:
        report_failure(ip, port, "ConnectionFailure", e.what());
        break;
    }
  } catch (const std::exception& e) {
    report_failure(ip, port, "Error", e.what());
  }
  connection->close();
}

}  // namespace corvane
