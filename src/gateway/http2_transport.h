#pragma once
// HTTP/2 on the gateway's port: preface detection, the connection server and
// the per-stream transport.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/routing.h"
#include "net/http2_session.h"
#include "net/stream.h"

namespace corvane {

// True when a plain connection starts like the HTTP/2 client preface
// (peeks up to 24 bytes, waiting at most 0.5 s; consumes nothing).
bool _looks_like_http2_preface(net::Stream& stream);

// Serves one HTTP/2 connection on the calling thread until it ends.
void serve_http2_connection(net::Stream& stream);

// The stream thread's entry: decodes the header block, routes the request
// and answers 500 when the router fails before its response has begun.
void dispatch_http2_stream(net::Http2Connection& conn, std::int32_t stream_id,
                           net::RawHeaders raw_headers, std::shared_ptr<net::InboundQueue> inbound);

// The request's regular fields from decoded ones: pseudo-headers left out,
// several cookie fields joined with "; " into one field placed after the
// others (RFC 9113 section 8.2.3), and a Host field from :authority put first
// when the request has none.
struct Http2RequestHead {
  std::map<std::string, std::string> pseudo;  // a repeated name keeps its last value
  HeaderList headers;
};
Http2RequestHead build_http2_request_head(const HeaderList& decoded);

// The transport of one HTTP/2 request stream.
class Http2StreamHandler : public RoutingMixin {
 public:
  Http2StreamHandler(net::Http2Connection& conn, std::int32_t stream_id,
                     const Http2RequestHead& head, std::shared_ptr<net::InboundQueue> inbound);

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
  void _send_response_with_trailers(int status, const HeaderList& headers, std::string_view body,
                                    const HeaderList& trailers) override;
  void _send_response(int status, const HeaderList& headers, std::string_view body);
  void _stream_response(int status, const HeaderList& headers, ChunkSource& chunks) override;
  void _stream_response_with_trailers(int status, const HeaderList& headers, ChunkSource& chunks,
                                      const TrailerSource& get_trailers) override;
  bool _is_websocket_upgrade_request() override;
  void _proxy_websocket(std::string_view target_base,
                        const ExtraHeaders& extra_headers = {}) override;

  std::int32_t stream_id() const { return _stream_id; }

 private:
  net::Http2Connection& _conn;
  const std::int32_t _stream_id;
  std::shared_ptr<net::InboundQueue> _inbound_queue;
  std::string _protocol_pseudo;
  std::string _scheme_value;
  HeaderList _headers;
};

}  // namespace corvane
