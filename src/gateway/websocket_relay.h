#pragma once
// WebSocket relay: HTTP/1.1 Upgrade and HTTP/2 extended CONNECT, both towards
// an HTTP/1.1 upstream.

#include <string_view>

#include "gateway/routing.h"
#include "net/stream.h"

namespace corvane {

// The HTTP/1.1 form: called by the HTTP/1.1 transport's _proxy_websocket.
// `client` is the client connection and `client_reader` its buffered reader
// (bytes already buffered are client-to-upstream data).
void proxy_websocket_http1(RoutingMixin& request, net::Stream& client,
                           net::BufferedReader& client_reader, std::string_view target_base,
                           const ExtraHeaders& extra_headers);

}  // namespace corvane
