#pragma once
// The HTTP/1.1 transport: one Handler serves one client connection.
//
// Lifecycle: the listener hands a connected (and, with TLS, handshaken)
// stream to a Handler on the connection's own thread and calls handle().
// handle() reads a request head, answers parse failures itself, hands every
// accepted request to the router (_dispatch) and, once the router returns,
// drains what is left of the request body before reading the next request
// on the same connection. It returns when the connection should close;
// failures that must reach the listener's report (a client that reset the
// connection, a malformed body) escape it as exceptions.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/routing.h"
#include "net/http1_codec.h"
#include "net/stream.h"

namespace corvane {

// Value of the Server field; it begins with the product token.
inline constexpr std::string_view SERVER_BANNER = "CorvaneNative/1.0 C++20";

class Handler : public RoutingMixin {
 public:
  // Borrows `stream` for the handler's lifetime.
  explicit Handler(net::Stream& stream);

  // Serves requests until the connection is to close.
  void handle();

  std::string _header(std::string_view name) override;
  HeaderList _all_headers() override;
  std::string _peer_ip() override;
  std::string _scheme() override;
  std::optional<std::string> _read_request_body() override;
  ChunkSourcePtr _iter_request_body_chunks() override;
  void _send_text(std::string_view text, int status = 200) override;
  void _send_html(std::string_view markup, int status = 200) override;
  void _send_json(const Json& value, int status = 200) override;
  void _send_empty(int status, const ExtraHeaders& extra_headers = {}) override;
  void _redirect(std::string_view url, int status = 302,
                 const std::vector<std::string>& cookies = {}) override;
  void _send_raw_response(int status, const HeaderList& headers, std::string_view body) override;
  void _stream_response(int status, const HeaderList& headers, ChunkSource& chunks) override;
  void _proxy_websocket(std::string_view target_base,
                        const ExtraHeaders& extra_headers = {}) override;

 private:
  // Reads and serves one request; false when the connection is to close.
  bool handle_one_request();
  // The server's own error answer; the connection closes after it.
  void send_error(int status, std::string_view explain);
  // Writes head and body in one piece; the head gains Server and Date.
  void send_complete(int status, HeaderList fields, std::string_view body);
  std::string head_bytes(int status, const HeaderList& fields) const;
  // Whether a response to the current request may carry body bytes.
  bool body_allowed(int status) const;
  // Reads what the router left of the request body, so that none of it is
  // parsed as the next request; false when the connection must close instead.
  bool drain_request_body();

  net::Stream& stream_;
  net::BufferedReader reader_;
  net::RequestHead head_;
  std::unique_ptr<net::BodySource> body_;  // the current request's body
  bool close_after_response_ = false;
};

// Wall-clock Date field value, IMF-fixdate.
std::string http_date_now();

}  // namespace corvane
