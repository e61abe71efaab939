#pragma once
// WebSocket relay: HTTP/1.1 Upgrade (RFC 6455 section 4) and HTTP/2 extended
// CONNECT (RFC 8441), both towards an HTTP/1.1 upstream. After the upstream's
// 101 the relay copies bytes both ways without looking into frames.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/routing.h"
#include "net/stream.h"

namespace corvane {

namespace net {
class Http2Connection;
class InboundQueue;
}  // namespace net

// The fields of the upstream handshake: the client's fields in order minus
// identity fields (also when spelt with "_" for "-"), a repeated identical
// name keeping its last value at its first position, then each extra header
// replacing same-named fields whatever their case. Hop-by-hop fields stay:
// Connection, Upgrade and Sec-WebSocket-* are the handshake. For an extended
// CONNECT, Connection and Upgrade (which HTTP/2 forbids) come first and a
// Sec-WebSocket-Key is generated when the client sent none.
HeaderList build_websocket_handshake_fields(const HeaderList& client_headers,
                                            const ExtraHeaders& extra_headers,
                                            bool extended_connect);

// The handshake request in one piece: request line, fields, empty line.
// Absent when a field cannot be written in Latin-1 (`utf8_fields`: the
// fields are UTF-8 text, as HTTP/2 clients' are; otherwise they are taken as
// the bytes the client sent).
std::optional<std::string> build_websocket_handshake(std::string_view method,
                                                     std::string_view target,
                                                     const HeaderList& fields, bool utf8_fields);

// The status word of an answer head: the second of at most three parts of
// its first line split at single blanks; absent when there is none.
std::optional<std::string> websocket_status_word(std::string_view head);

// The HTTP/1.1 form: called by the HTTP/1.1 transport's _proxy_websocket.
// `client` is the client connection and `client_reader` its buffered reader
// (bytes already buffered are client-to-upstream data).
void proxy_websocket_http1(RoutingMixin& request, net::Stream& client,
                           net::BufferedReader& client_reader, std::string_view target_base,
                           const ExtraHeaders& extra_headers);

// The extended CONNECT form, on the HTTP/2 stream `stream_id` of `conn`,
// whose request body arrives through `inbound`.
void proxy_websocket_http2(RoutingMixin& request, net::Http2Connection& conn,
                           std::int32_t stream_id, net::InboundQueue& inbound,
                           std::string_view target_base, const ExtraHeaders& extra_headers);

// Copies bytes both ways until both directions are done: client to upstream
// on a thread of its own (starting with `client_buffered`, bytes the client
// sent along with its handshake), upstream to client on the calling thread.
// Each direction half-closes its destination when it ends. Returns when the
// upstream-to-client direction has ended and the other one has too, or at
// most 5 seconds later, after cutting the client connection's reading side.
void _relay_bidirectional(net::Stream& client, net::Stream& upstream,
                          std::string client_buffered = {});

}  // namespace corvane
