// Placeholder until the WebSocket relay lands.
#include "gateway/websocket_relay.h"

namespace corvane {
void proxy_websocket_http1(RoutingMixin& request, net::Stream&, net::BufferedReader&,
                           std::string_view, const ExtraHeaders&) {
  request._send_empty(501);
}
}  // namespace corvane
