// Route paths, query and cookie parsing, and the request context.
#include <gtest/gtest.h>

#include "fake_transport.h"
#include "gateway/routing.h"

using namespace corvane;
using corvane::testing::FakeTransport;

namespace {

// Paths are returned without decoding: percent escapes and dot segments are kept, and the query
// and fragment are dropped. A leading "//" begins an authority, so "//x/.auth/me" routes as
// "/.auth/me" and "//x" has an empty path. An absolute-form target loses its scheme and host,
// while a colon later in a path is not taken for a scheme.
TEST(RoutePath, IsThePathComponentUndecoded) {
  const std::pair<const char*, const char*> cases[] = {
      {"/healthz", "/healthz"},
      {"/healthz?x=1", "/healthz"},
      {"/a/b#frag", "/a/b"},
      {"/%2Eauth/me", "/%2Eauth/me"},
      {"/a/../b", "/a/../b"},
      {"//x/.auth/me", "/.auth/me"},
      {"//x", ""},
      {"http://host:8080/p?q", "/p"},
      {"/x:y/z", "/x:y/z"},
      {"/", "/"},
  };
  for (const auto& [target, route] : cases) EXPECT_EQ(route_path_of(target), route) << target;
  EXPECT_EQ(query_of("/p?a=1#f"), "a=1");
  // A '?' after '#' belongs to the fragment, so the query is empty.
  EXPECT_EQ(query_of("/p#f?a=1"), "");
}

// A repeated name keeps its first position and takes the last value, giving a=4 first in the
// result. Quoted values may hold ';', and their backslash escapes are undone, including the octal
// \101 which becomes A. Spaces around names and values are trimmed, and a part without '=' is
// skipped.
TEST(Cookies, QuotedValuesRepeatedNamesAndBlanks) {
  auto cookies = parse_cookie_header(
      R"(a=1; b="x\"y\\z";c = 3 ;a=4;  empty=; quoted="semi;colon"; oct="\101B")");
  std::vector<std::pair<std::string, std::string>> expected = {
      {"a", "4"},    {"b", "x\"y\\z"},         {"c", "3"},
      {"empty", ""}, {"quoted", "semi;colon"}, {"oct", "AB"}};
  EXPECT_EQ(cookies, expected);
  EXPECT_TRUE(parse_cookie_header("").empty());
  EXPECT_EQ(parse_cookie_header("novalue; k=v").size(), 1u);
}

// The first of repeated values wins. A bare key gives an empty string, not the default. %2F and
// '+' decode to '/' and a space. The client IP is the trimmed first X-Forwarded-For entry; when
// that entry is blank, the peer address passed to the constructor is used rather than the next
// entry.
TEST(RequestContext, QueryClientIpAndProto) {
  FakeTransport t("GET", "/p?a=1&a=2&flag&enc=%2Fx+y",
                  {{"X-Forwarded-For", " 203.0.113.5 , 10.0.0.1"}, {"X-Forwarded-Proto", "https"}});
  EXPECT_EQ(t._query_param("a"), "1");
  EXPECT_EQ(t._query_param("flag", "d"), "");
  EXPECT_EQ(t._query_param("enc"), "/x y");
  EXPECT_EQ(t._query_param("missing", "d"), "d");
  EXPECT_EQ(t._client_ip(), "203.0.113.5");
  EXPECT_EQ(t._effective_proto(), "https");

  FakeTransport bare("GET", "/", {{"X-Forwarded-For", " , 10.0.0.1"}}, "192.0.2.7", "https");
  EXPECT_EQ(bare._client_ip(), "192.0.2.7");
  EXPECT_EQ(bare._effective_proto(), "https");
}

// /healthz answers any method, with or without a query, with a text 200. Unknown /.auth paths,
// including one reached through a "//host" authority prefix, get an empty 404.
TEST(Dispatch, HealthzAndUnknownAuthPaths) {
  struct Case {
    const char* method;
    const char* target;
    const char* kind;
    int status;
  };
  const Case cases[] = {
      {"GET", "/healthz", "text", 200},
      {"POST", "/healthz?probe=1", "text", 200},
      {"GET", "/.auth/other", "empty", 404},
      {"DELETE", "/.auth/x/y", "empty", 404},
      {"GET", "//host/.auth/other", "empty", 404},
  };
  for (const auto& c : cases) {
    FakeTransport t(c.method, c.target);
    t._dispatch();
    ASSERT_EQ(t.responses.size(), 1u) << c.target;
    EXPECT_EQ(t.only().kind, c.kind) << c.target;
    EXPECT_EQ(t.only().status, c.status) << c.target;
  }
  FakeTransport ok("GET", "/healthz");
  ok._dispatch();
  EXPECT_EQ(ok.only().body, "ok");
}

// With trailers, a whole response is recorded as raw with the trailers appended after its headers.
// Streaming joins the chunks, skipping the empty one, and never calls the trailer callback.
TEST(Contract, DefaultTrailerPrimitives) {
  FakeTransport t("GET", "/");
  t._send_response_with_trailers(200, {{"a", "1"}}, "body", {{"grpc-status", "0"}});
  EXPECT_EQ(t.only().kind, "raw");
  EXPECT_EQ(t.only().headers, (HeaderList{{"a", "1"}, {"grpc-status", "0"}}));
  bool called = false;
  auto chunks = make_vector_source({"x", "", "y"});
  t._stream_response_with_trailers(200, {}, *chunks, [&] {
    called = true;
    return std::optional<HeaderList>();
  });
  EXPECT_FALSE(called);
  EXPECT_EQ(t.responses.at(1).body, "xy");
}

}  // namespace
