/*
 * Stands in for the real connection under RoutingMixin, so tests can run routing without sockets.
 * The constructor puts the method and target into the inherited command and path, and the header,
 * peer and scheme hooks answer from fixed values. Every send, redirect or stream call appends one
 * RecordedResponse, whose kind names the primitive used. A test builds the transport, calls
 * _dispatch(), and then inspects responses, usually through only() after asserting that exactly
 * one entry exists. Request-body hooks read body_chunks, which a test fills before dispatching.
 */
#pragma once
// A transport double for unit tests: a request given as values, and every
// response primitive recorded.
#include <optional>
#include <string>
#include <vector>

#include "gateway/routing.h"

namespace corvane::testing {

// One entry per response primitive call. The text, html and json senders add a single fixed
// Content-Type header, while the other kinds keep exactly the headers they were given.
struct RecordedResponse {
  std::string kind;  // text, html, json, empty, redirect, raw, stream
  int status = 0;
  HeaderList headers;
  std::string body;
};

class FakeTransport : public RoutingMixin {
 public:
  // Method and target go into the inherited command and path fields, so routing sees them as if
  // they came from a parsed request line; the target still carries its raw query string.
  FakeTransport(std::string method, std::string target, HeaderList headers = {},
                std::string peer = "10.0.0.9", std::string scheme = "http")
      : headers_(std::move(headers)), peer_(std::move(peer)), scheme_(std::move(scheme)) {
    command = std::move(method);
    path = std::move(target);
  }

  std::vector<RecordedResponse> responses;
  std::vector<std::string> body_chunks;

  std::string _header(std::string_view name) override { return header_value(headers_, name); }
  HeaderList _all_headers() override { return headers_; }
  std::string _peer_ip() override { return peer_; }
  std::string _scheme() override { return scheme_; }
  // No chunks yields nullopt, which is not the same as an empty body; chunks {"ab", "c"} yield
  // "abc", and chunks that are all empty yield "".
  std::optional<std::string> _read_request_body() override {
    if (body_chunks.empty()) return std::nullopt;
    std::string all;
    for (const auto& c : body_chunks) all += c;
    return all;
  }
  ChunkSourcePtr _iter_request_body_chunks() override { return make_vector_source(body_chunks); }
  void _send_text(std::string_view text, int status) override {
    record("text", status, {{"Content-Type", "text/plain; charset=utf-8"}}, text);
  }
  void _send_html(std::string_view markup, int status) override {
    record("html", status, {{"Content-Type", "text/html; charset=utf-8"}}, markup);
  }
  void _send_json(const Json& value, int status) override {
    record("json", status, {{"Content-Type", "application/json; charset=utf-8"}},
           json_spaced(value));
  }
  void _send_empty(int status, const ExtraHeaders& extra) override {
    record("empty", status, extra, "");
  }
  // Location comes first, then one Set-Cookie per cookie in the order given; the handler tests
  // rely on this order when they compare cookie lists.
  void _redirect(std::string_view url, int status,
                 const std::vector<std::string>& cookies) override {
    HeaderList h{{"Location", std::string(url)}};
    for (const auto& c : cookies) h.emplace_back("Set-Cookie", c);
    record("redirect", status, h, "");
  }
  void _send_raw_response(int status, const HeaderList& headers, std::string_view body) override {
    record("raw", status, headers, body);
  }
  // Drains the source until next() comes back empty, so the entry holds the whole streamed body,
  // just as a raw response would.
  void _stream_response(int status, const HeaderList& headers, ChunkSource& chunks) override {
    std::string body;
    while (auto c = chunks.next()) body += *c;
    record("stream", status, headers, body);
  }

  // at(0) throws std::out_of_range when nothing was recorded; it reads only the first entry, so
  // callers assert a size of one before using it.
  const RecordedResponse& only() const { return responses.at(0); }

 private:
  void record(std::string kind, int status, HeaderList headers, std::string_view body) {
    responses.push_back({std::move(kind), status, std::move(headers), std::string(body)});
  }
  HeaderList headers_;
  std::string peer_;
  std::string scheme_;
};

}  // namespace corvane::testing
