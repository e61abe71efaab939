// The HTTP/1.1 relay towards the upstream.
//
// Lifecycle of one relay (RoutingMixin::_proxy_to), on the request's thread:
//   1. prepare: parse the target base, build the request target and the
//      forwarded header map;
//   2. take the first piece of the client's body (a failure here belongs to
//      the client side and passes to the transport);
//   3. connect (TLS for https), send the head and stream the body as it
//      arrives, read the response head; any failure up to here is answered
//      with an empty 502 and one "relay to" line;
//   4. hand the head and a lazily read body to the client transport's
//      _stream_response; from now on the response is never turned into a
//      502, a failure only ends it (one "stream from" line when it escapes the
//      transport);
//   5. close the upstream connection on every path out.
// Neither body is buffered whole: request pieces go upstream as the client
// sends them, response pieces of at most 16,384 bytes go to the client as
// soon as they arrive.

#include "gateway/upstream_relay.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>

#include "common/console.h"
#include "common/text.h"
#include "gateway/gateway_config.h"
#include "gateway/identity.h"
#include "net/http1_client.h"
#include "net/stream.h"

namespace corvane {

namespace {

constexpr std::chrono::seconds RELAY_TIMEOUT{30};
constexpr std::size_t MAX_RESPONSE_PIECE = 16384;

template <std::size_t N>
bool in_set(const std::array<std::string_view, N>& set, std::string_view name) {
  const std::string lower = to_lower(name);
  return std::find(set.begin(), set.end(), lower) != set.end();
}

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// Port text of an authority: digits only, 0 to 65,535. Absent for "".
struct PortText {
  bool valid = true;
  std::optional<int> port;
};
PortText read_port(std::string_view text) {
  if (text.empty()) return {};
  if (text.size() > 5 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return {false, std::nullopt};
  }
  const int value = std::stoi(std::string(text));
  if (value > 65535) return {false, std::nullopt};
  return {true, value};
}

// A field that would break the request framing if written: CR, LF or NUL
// anywhere, or a name that is not an RFC 9110 §5.6.2 token.
bool unsafe_field(const Header& h) {
  if (h.first.empty()) return true;
  for (char c : h.first) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == ':') return true;
  }
  return h.second.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
}

std::string kind_name(ConnectionFailure::Kind kind) {
  switch (kind) {
    case ConnectionFailure::Kind::reset:
      return "connection reset";
    case ConnectionFailure::Kind::aborted:
      return "connection aborted";
    case ConnectionFailure::Kind::broken_pipe:
      return "broken pipe";
    case ConnectionFailure::Kind::timeout:
      return "timed out";
    case ConnectionFailure::Kind::closed:
      return "connection closed";
    case ConnectionFailure::Kind::other:
      break;
  }
  return "connection error";
}

bool is_chunked_request(const HeaderList& client_headers) {
  for (const auto& [name, value] : client_headers) {
    if (iequals(name, "Transfer-Encoding") &&
        to_lower(value).find("chunked") != std::string::npos) {
      return true;
    }
  }
  return false;
}

bool expects_body(std::string_view method) {
  const std::string m = to_upper(method);
  return m == "POST" || m == "PUT" || m == "PATCH";
}

// The HTTP/1.1 relay proper: one request and its answer over a fresh upstream
// connection, closed on every path out. The response body source borrows the
// connection, which outlives the transport's use of it.
void relay_http1(RoutingMixin& request, const RelayPlan& plan, const HeaderList& client_headers) {
  const TargetBase& t = plan.target;
  const std::string where =
      t.host + ":" + std::to_string(t.port) + " (tls=" + (t.tls ? "True" : "False") + ")";

  ChunkSourcePtr client_body = request._iter_request_body_chunks();
  std::optional<std::string> first_piece;
  while (auto piece = client_body->next()) {
    if (!piece->empty()) {
      first_piece = std::move(piece);
      break;
    }
  }

  std::optional<net::Http1ClientConnection> conn;
  net::Http1ResponseHead head;
  try {
    HeaderList forwarded = plan.headers;
    // RFC 9112 §6.3: with Transfer-Encoding present, Content-Length is not
    // the body's length and a proxy must not pass it on; forwarding both the
    // decoded body and the client's Content-Length would let the rest of the
    // body be read upstream as a second request.
    if (is_chunked_request(client_headers)) {
      std::erase_if(forwarded, [](const Header& h) { return iequals(h.first, "Content-Length"); });
    }
    for (const auto& h : forwarded) {
      if (unsafe_field(h)) throw std::runtime_error("field " + h.first + " cannot be forwarded");
    }

    HeaderList fields;
    if (!has_header(forwarded, "Host")) fields.emplace_back("Host", t.host_field());
    if (!has_header(forwarded, "Accept-Encoding"))
      fields.emplace_back("Accept-Encoding", "identity");
    const std::string declared_text = header_value(forwarded, "Content-Length");
    const bool has_length = has_header(forwarded, "Content-Length");
    std::optional<long long> declared;
    if (has_length) {
      declared = parse_int(declared_text);
      if (!declared || *declared < 0) throw std::runtime_error("invalid Content-Length");
    }
    bool chunked = false;
    if (first_piece && !has_length) {
      fields.emplace_back("Transfer-Encoding", "chunked");
      chunked = true;
    } else if (!first_piece && !has_length && expects_body(request.command)) {
      fields.emplace_back("Content-Length", "0");
    }
    fields.insert(fields.end(), forwarded.begin(), forwarded.end());

    conn.emplace(t.host, t.port, std::chrono::duration_cast<net::Millis>(RELAY_TIMEOUT),
                 t.tls ? &upstream_ssl_context() : nullptr);
    conn->send_head(request.command, plan.request_path, fields);
    if (first_piece) {
      long long sent = 0;
      auto send = [&](const std::string& piece) {
        sent += static_cast<long long>(piece.size());
        // Never more bytes than announced: the excess would be read upstream
        // as the start of another request.
        if (declared && sent > *declared) {
          throw std::runtime_error("request body longer than its Content-Length");
        }
        conn->send_body(piece, chunked);
      };
      send(*first_piece);
      first_piece.reset();
      while (auto piece = client_body->next()) {
        if (!piece->empty()) send(*piece);
      }
      if (chunked) conn->finish_chunked_body();
    }
    head = conn->read_response_head();
  } catch (const std::exception& e) {
    print_err("[app] upstream HTTP/1.1 relay to " + where + " failed: " + describe_failure(e));
    if (conn) conn->close();
    request._send_empty(502);
    return;
  }

  HeaderList response_fields;
  for (const auto& h : head.headers) {
    if (!is_hop_by_hop(h.first)) response_fields.push_back(h);
  }
  try {
    ChunkSourcePtr upstream_body = conn->response_body(request.command, head, MAX_RESPONSE_PIECE);
    request._stream_response(head.status, response_fields, *upstream_body);
  } catch (const std::exception& e) {
    print_err("[app] upstream HTTP/1.1 stream from " + where + " failed: " + describe_failure(e));
  }
  conn->close();
}

RelayPlan prepare_relay(RoutingMixin& request, const TargetBase& target,
                        const std::optional<std::string>& path_override,
                        const ExtraHeaders& extra_headers,
                        const std::vector<std::string>& strip_headers, bool http2,
                        const HeaderList& client_headers) {
  RelayPlan plan;
  plan.target = target;
  plan.http2 = http2;
  plan.request_path = target.base_path + (path_override ? *path_override : request.path);
  if (http2) {
    const auto& only_port = gateway_config().APPSERVICE_HTTP20_ONLY_PORT;
    if (only_port && *only_port != 0) plan.target.port = *only_port;
  }
  plan.headers = build_forwarded_headers(client_headers, strip_headers, extra_headers, http2);
  return plan;
}

}  // namespace

bool is_hop_by_hop(std::string_view name) {
  return in_set(HOP_BY_HOP, name);
}
bool is_hop_by_hop_http2(std::string_view name) {
  return in_set(HOP_BY_HOP_HTTP2, name);
}

std::string TargetBase::host_field() const {
  const bool ipv6 = host.find(':') != std::string::npos;
  std::string out = ipv6 ? "[" + host + "]" : host;
  const int default_port = tls ? 443 : 80;
  if (port != default_port) out += ":" + std::to_string(port);
  return out;
}

std::optional<TargetBase> parse_target_base(std::string_view url) {
  std::string_view rest = trim_view(url);
  TargetBase out;
  // RFC 3986 §3.1: a scheme starts with a letter, then letters, digits, "+-.".
  const auto colon = rest.find(':');
  if (colon != std::string_view::npos && colon > 0 &&
      ((rest[0] >= 'a' && rest[0] <= 'z') || (rest[0] >= 'A' && rest[0] <= 'Z')) &&
      std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(colon),
                  is_scheme_char)) {
    out.scheme = to_lower(rest.substr(0, colon));
    rest.remove_prefix(colon + 1);
  }
  std::string_view authority;
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto end = rest.find_first_of("/?#");
    authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  const std::string_view path = rest.substr(0, rest.find_first_of("?#"));

  // userinfo@host:port (RFC 3986 §3.2)
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port_text;
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    host =
        authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    if (close != std::string_view::npos) {
      const std::string_view after = authority.substr(close + 1);
      if (after.starts_with(":")) port_text = after.substr(1);
    }
  } else if (const auto c = authority.find(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port_text = authority.substr(c + 1);
  }
  const PortText port = read_port(port_text);
  if (!port.valid) return std::nullopt;

  out.host = host.empty() ? "127.0.0.1" : to_lower(host);
  out.tls = out.scheme == "https";
  out.port = port.port && *port.port != 0 ? *port.port : (out.tls ? 443 : 80);
  out.base_path = rstrip_chars(path, '/');
  return out;
}

void merge_forwarded_fields(HeaderList& out, const HeaderList& client_headers,
                            const std::function<bool(std::string_view)>& leave_out,
                            const ExtraHeaders& extra_headers) {
  for (const auto& [name, value] : client_headers) {
    if (leave_out(name)) continue;
    auto same =
        std::find_if(out.begin(), out.end(), [&](const Header& h) { return h.first == name; });
    if (same != out.end()) {
      same->second = value;
    } else {
      out.emplace_back(name, value);
    }
  }
  for (const auto& [name, value] : extra_headers) {
    std::erase_if(out, [&](const Header& h) { return iequals(h.first, name); });
    out.emplace_back(name, value);
  }
}

HeaderList build_forwarded_headers(const HeaderList& client_headers,
                                   const std::vector<std::string>& strip_headers,
                                   const ExtraHeaders& extra_headers, bool http2_upstream) {
  std::vector<std::string> strip_folded;
  strip_folded.reserve(strip_headers.size());
  for (const auto& s : strip_headers) strip_folded.push_back(fold_header_name(s));

  HeaderList out;
  merge_forwarded_fields(
      out, client_headers,
      [&](std::string_view name) {
        if (http2_upstream ? is_hop_by_hop_http2(name) : is_hop_by_hop(name)) return true;
        return std::find(strip_folded.begin(), strip_folded.end(), fold_header_name(name)) !=
               strip_folded.end();
      },
      extra_headers);
  return out;
}

std::unique_ptr<net::TlsClientContext> _build_upstream_ssl_context(
    const std::vector<std::string>& alpn_protocols) {
  return std::make_unique<net::TlsClientContext>(trim(gateway_config().SSL_CA_BUNDLE),
                                                 alpn_protocols);
}

namespace {

// Built once, then shared read-only by every request thread (an SSL_CTX may
// be used by many SSL objects at once once it is no longer modified).
struct UpstreamContexts {
  std::unique_ptr<net::TlsClientContext> http1;
  std::unique_ptr<net::TlsClientContext> h2;
};

std::mutex contexts_mutex;                   // guards `contexts` while it is built
std::unique_ptr<UpstreamContexts> contexts;  // set once, never replaced

const UpstreamContexts& upstream_contexts() {
  std::lock_guard<std::mutex> lock(contexts_mutex);
  if (!contexts) {
    auto built = std::make_unique<UpstreamContexts>();
    built->http1 = _build_upstream_ssl_context();
    built->h2 = _build_upstream_ssl_context({"h2"});
    contexts = std::move(built);
  }
  return *contexts;
}

}  // namespace

void init_upstream_ssl_contexts() {
  upstream_contexts();
}
const net::TlsClientContext& upstream_ssl_context() {
  return *upstream_contexts().http1;
}
const net::TlsClientContext& upstream_ssl_context_h2() {
  return *upstream_contexts().h2;
}

std::string describe_failure(const std::exception& e) {
  if (const auto* cf = dynamic_cast<const ConnectionFailure*>(&e)) {
    return kind_name(cf->kind()) + ": " + cf->what();
  }
  return std::string("error: ") + e.what();
}

bool RoutingMixin::_is_grpc_request() {
  return istarts_with(to_lower(_header("Content-Type")), "application/grpc");
}

bool RoutingMixin::_wants_http2_upstream() {
  const GatewayConfig& cfg = gateway_config();
  if (!cfg.HTTP20_ENABLED) return false;
  if (cfg.HTTP20_PROXY_MODE == "all") return true;
  if (cfg.HTTP20_PROXY_MODE == "grpc-only") return _is_grpc_request();
  return false;
}

void RoutingMixin::_proxy_to(std::string_view target_base,
                             const std::optional<std::string>& path_override,
                             const ExtraHeaders& extra_headers,
                             const std::vector<std::string>& strip_headers, bool force_http1) {
  const std::optional<TargetBase> target = parse_target_base(target_base);
  if (!target) {
    throw std::invalid_argument("upstream URL " + std::string(target_base) +
                                " has a port outside 0-65535");
  }
  // The relay-mode rule is evaluated here; the HTTP/2 upstream relay is not
  // part of this build yet, so every relay currently travels over HTTP/1.1.
  [[maybe_unused]] const bool wants_http2 = !force_http1 && _wants_http2_upstream();
  const HeaderList client_headers = _all_headers();
  const RelayPlan plan = prepare_relay(*this, *target, path_override, extra_headers, strip_headers,
                                       /*http2=*/false, client_headers);
  relay_http1(*this, plan, client_headers);
}

}  // namespace corvane
