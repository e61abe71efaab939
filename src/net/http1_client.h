#pragma once
// A blocking HTTP/1.1 client connection for one request and its answer.
//
// The caller chooses the framing: it passes the exact header fields to send
// (written verbatim, Latin-1) and says whether the body goes chunked.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/header_list.h"
#include "net/stream.h"

namespace corvane::net {

struct Http1ResponseHead {
  int status = 0;
  std::string reason;
  HeaderList headers;  // in order, duplicates kept
};

class Http1ClientConnection {
 public:
  // Connects to host:port (over TLS with `tls` and `host` as server name when
  // `tls` is given). `timeout` applies to connecting and to every later read
  // and write. Throws ConnectionFailure / std::runtime_error.
  Http1ClientConnection(const std::string& host, int port, std::optional<Millis> timeout,
                        const TlsClientContext* tls = nullptr);
  ~Http1ClientConnection();

  // Writes the request line and the fields exactly as given. A field value
  // that cannot be written in Latin-1 throws std::runtime_error.
  void send_head(std::string_view method, std::string_view target, const HeaderList& headers);
  // One body piece; with `chunked` it is framed as one chunk (empty pieces skipped).
  void send_body(std::string_view data, bool chunked);
  // Ends a chunked body with the terminating chunk.
  void finish_chunked_body();
  // Reads the response head, skipping interim 1xx answers (101 excepted).
  Http1ResponseHead read_response_head();
  // The response body as it arrives, de-chunked, pieces of at most
  // `max_piece` bytes, each read returning as soon as any bytes are there.
  // The source borrows this connection.
  ChunkSourcePtr response_body(std::string_view request_method, const Http1ResponseHead& head,
                               std::size_t max_piece = 16384);
  Stream& stream() { return *stream_; }
  void close() noexcept;

 private:
  StreamPtr stream_;
  std::unique_ptr<BufferedReader> reader_;
};

}  // namespace corvane::net
