// HTTP/1.1 codec pieces fed from memory: line reading, chunk decoding, head
// parsing limits and response framing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/http1_transport.h"
#include "net/http1_codec.h"
#include "net/stream.h"

namespace {

using corvane::net::BufferedReader;
using corvane::net::Millis;

// A stream over fixed bytes, handing them out in pieces of `step`.
class MemoryStream : public corvane::net::Stream {
 public:
  // step defaults to 3, so data arrives in small reads and reader logic is exercised across piece
  // boundaries.
  explicit MemoryStream(std::string data, std::size_t step = 3)
      : data_(std::move(data)), step_(step) {}
  std::size_t read_some(char* buf, std::size_t n) override {
    // Each read yields at most step bytes, and yields 0 once the data is used up, which readers
    // treat as end of stream.
    std::size_t k = std::min({n, step_, data_.size() - pos_});
    data_.copy(buf, k, pos_);
    pos_ += k;
    return k;
  }
  // Everything passed to write_all is appended to written in order, for tests to inspect.
  void write_all(std::string_view d) override { written += d; }
  // peek always reports no bytes available.
  std::size_t peek(char*, std::size_t) override { return 0; }
  void set_timeout(std::optional<Millis>) override {}
  void shutdown_write() noexcept override {}
  void close() noexcept override {}
  bool is_tls() const override { return false; }
  std::string alpn() const override { return ""; }
  std::string peer_ip() const override { return "127.0.0.1"; }
  int peer_port() const override { return 1; }
  int fd() const override { return -1; }
  std::string written;

 private:
  std::string data_;
  std::size_t pos_ = 0;
  std::size_t step_;
};

// A line may end in CRLF or a bare LF, and the terminator is stripped. A last line without a
// terminator is still returned, and after it read_line gives nullopt.
TEST(BufferedReader, ReadsLinesAcrossPieces) {
  MemoryStream s("one\r\ntwo\nthree", 2);
  BufferedReader r(s);
  EXPECT_EQ(r.read_line(), "one");
  EXPECT_EQ(r.read_line(), "two");
  EXPECT_EQ(r.read_line(), "three");
  EXPECT_EQ(r.read_line(), std::nullopt);
}

TEST(BufferedReader, RefusesOverlongLine) {
  MemoryStream s(std::string(100, 'a') + "\r\n", 7);
  BufferedReader r(s);
  // The argument caps line length: a 100-byte line under a cap of 50 throws length_error instead
  // of being cut short.
  EXPECT_THROW(r.read_line(50), std::length_error);
}

TEST(BufferedReader, ReadExactStopsAtEnd) {
  MemoryStream s("abcdef", 4);
  BufferedReader r(s);
  // read_exact returns fewer bytes when the stream ends early, and read_some then gives "".
  EXPECT_EQ(r.read_exact(4), "abcd");
  EXPECT_EQ(r.read_exact(10), "ef");
  EXPECT_EQ(r.read_some(10), "");
}

}  // namespace

#include <sys/socket.h>
#include <unistd.h>

namespace {

using corvane::ConnectionFailure;

// A connected pair of Unix stream sockets wrapped as plain streams, so what one end writes the
// other end reads.
struct SocketPair {
  corvane::net::StreamPtr a, b;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    a = corvane::net::make_plain_stream(fds[0]);
    b = corvane::net::make_plain_stream(fds[1]);
  }
};

TEST(PlainStream, ReadTimesOutAsTimeoutKind) {
  SocketPair p;
  // The peer writes nothing, so once the 50 ms timeout passes read_some throws ConnectionFailure
  // of kind timeout instead of blocking or returning.
  p.a->set_timeout(Millis(50));
  char c;
  try {
    p.a->read_some(&c, 1);
    FAIL() << "read returned";
  } catch (const ConnectionFailure& e) {
    EXPECT_EQ(e.kind(), ConnectionFailure::Kind::timeout);
  }
}

TEST(PlainStream, RoundTripPeekAndEnd) {
  SocketPair p;
  p.a->write_all("hello");
  char buf[8];
  // peek shows the 5 bytes without consuming them, so read_some then returns the same 5. Once the
  // writer shuts down its side, a read returns 0.
  EXPECT_EQ(p.b->peek(buf, 8), 5u);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(p.b->read_some(buf, 8), 5u);
  p.a->shutdown_write();
  EXPECT_EQ(p.b->read_some(buf, 8), 0u);
}

TEST(PlainStream, WriteToClosedPeerIsBrokenPipe) {
  SocketPair p;
  // Destroying b closes that end. The loop writes up to 100 pieces of 64 KiB because early writes
  // can still fit in the socket buffer before the failure appears. Either broken_pipe or reset is
  // accepted.
  p.b.reset();
  try {
    for (int i = 0; i < 100; ++i) p.a->write_all(std::string(65536, 'x'));
    FAIL() << "writes kept succeeding";
  } catch (const ConnectionFailure& e) {
    EXPECT_TRUE(e.kind() == ConnectionFailure::Kind::broken_pipe ||
                e.kind() == ConnectionFailure::Kind::reset);
  }
}

}  // namespace

namespace {

using corvane::HeaderList;
using corvane::net::HeadResult;
using corvane::net::ReadMode;

// Pulls pieces until next returns an empty optional, keeping them in order.
std::vector<std::string> drain(corvane::ChunkSource& src) {
  std::vector<std::string> out;
  while (auto piece = src.next()) out.push_back(*piece);
  return out;
}

// --- chunked decoding ---

struct ChunkCase {
  const char* name;
  std::string wire;
  // Upper bound on the size of each piece the decoder yields.
  std::size_t max_piece;
  // Exact pieces expected in fill mode; in any mode only their concatenation must match.
  std::vector<std::string> pieces;
  std::string left_on_connection;  // bytes that must remain for the next request
  // Set when draining must throw ConnectionFailure.
  bool fails;
};

class ChunkedDecoding : public ::testing::TestWithParam<ChunkCase> {};

// Each case runs in both read modes over a stream that hands out 5 bytes at a time. Fill mode must
// give exactly the listed pieces. Any mode may split differently, but it must yield the same
// bytes, finish the body and leave the same bytes behind.
TEST_P(ChunkedDecoding, YieldsPiecesAndLeavesTheRest) {
  const auto& c = GetParam();
  for (ReadMode mode : {ReadMode::fill, ReadMode::any}) {
    MemoryStream s(c.wire, 5);
    BufferedReader r(s);
    auto body = corvane::net::make_chunked_body(r, c.max_piece, mode);
    if (c.fails) {
      EXPECT_THROW(drain(*body), corvane::ConnectionFailure) << c.name;
      // After an expected failure nothing else is checked for that mode.
      continue;
    }
    auto pieces = drain(*body);
    if (mode == ReadMode::fill) {
      EXPECT_EQ(pieces, c.pieces) << c.name;
    }
    std::string joined, expected;
    for (auto& p : pieces) joined += p;
    for (auto& p : c.pieces) expected += p;
    EXPECT_EQ(joined, expected) << c.name;
    EXPECT_TRUE(body->finished()) << c.name;
    // Reading up to 1 MiB takes whatever is left, which checks that the decoder consumed exactly
    // the body and its trailers and no more.
    EXPECT_EQ(r.read_exact(1 << 20), c.left_on_connection) << c.name;
  }
}

// 26 letters, which is 1A as a hexadecimal chunk size.
const std::string kAlphabet = "abcdefghijklmnopqrstuvwxyz";

// Extensions after ';' are ignored, and trailers are read and discarded. A 10-byte chunk with
// max_piece 4 splits into 4, 4 and 2. Input that ends mid-chunk yields what arrived without error,
// and a blank size line ends the body. A non-hex size, data past the declared size, a 17-digit
// size too big for 64 bits, and 200 trailer lines each fail.
INSTANTIATE_TEST_SUITE_P(
    Table, ChunkedDecoding,
    ::testing::Values(
        ChunkCase{"extension ignored", "5;x=1\r\nhello\r\n0\r\n\r\n", 65536, {"hello"}, "", false},
        ChunkCase{"two chunks, hex size",
                  "3\r\nabc\r\n1A\r\n" + kAlphabet + "\r\n0\r\n\r\nNEXT",
                  65536,
                  {"abc", kAlphabet},
                  "NEXT",
                  false},
        ChunkCase{"trailers are consumed",
                  "2\r\nhi\r\n0\r\nX-Sum: 1\r\nX-Other: 2\r\n\r\nGET / HTTP/1.1\r\n",
                  65536,
                  {"hi"},
                  "GET / HTTP/1.1\r\n",
                  false},
        ChunkCase{"large chunk split",
                  "a\r\n0123456789\r\n0\r\n\r\n",
                  4,
                  {"0123", "4567", "89"},
                  "",
                  false},
        ChunkCase{"input ends mid-chunk", "5\r\nab", 65536, {"ab"}, "", false},
        ChunkCase{"blank size line ends body", "\r\nrest", 65536, {}, "rest", false},
        ChunkCase{"size not hexadecimal", "zz\r\nab\r\n0\r\n\r\n", 65536, {}, "", true},
        ChunkCase{"data longer than size", "3\r\nabcdef\r\n0\r\n\r\n", 65536, {"abc"}, "", true},
        ChunkCase{"size overflows", "fffffffffffffffff\r\n", 65536, {}, "", true},
        ChunkCase{"endless trailers",
                  "0\r\n" +
                      [] {
                        std::string t;
                        for (int i = 0; i < 200; ++i) t += "X: y\r\n";
                        return t;
                      }() +
                      "\r\n",
                  65536,
                  {},
                  "",
                  true}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so every other character becomes
      // '_'.
      std::string n = info.param.name;
      for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// --- Content-Length bodies ---

TEST(LengthBody, PiecesOfAtMost64KiB) {
  // The stream hands out 70000 bytes at once, yet the 150000-byte body is yielded as 65536, 65536
  // and 18928 (150000 − 131072). The "NEXT" after it stays unread.
  MemoryStream s(std::string(150000, 'x') + "NEXT", 70000);
  BufferedReader r(s);
  auto body =
      corvane::net::make_length_body(r, 150000, corvane::net::kMaxBodyPiece, ReadMode::fill);
  std::vector<std::size_t> sizes;
  for (auto& p : drain(*body)) sizes.push_back(p.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{65536, 65536, 18928}));
  EXPECT_EQ(r.read_exact(10), "NEXT");
}

// 100 bytes are declared but only 40 arrive: they come as one piece, the body reports finished,
// and no error is raised.
TEST(LengthBody, ShortInputEndsQuietly) {
  MemoryStream s(std::string(40, 'x'), 16);
  BufferedReader r(s);
  auto body = corvane::net::make_length_body(r, 100, corvane::net::kMaxBodyPiece, ReadMode::fill);
  auto pieces = drain(*body);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].size(), 40u);
  EXPECT_TRUE(body->finished());
}

// --- request heads ---

struct HeadCase {
  const char* name;
  std::string wire;
  HeadResult::Kind kind;
  int status;    // for errors
  bool chunked;  // for heads
  std::uint64_t length;
};

class HeadParsing : public ::testing::TestWithParam<HeadCase> {};

// A step of 4096 means most heads arrive in one read, while the long cases still need many.
TEST_P(HeadParsing, ClassifiesRequest) {
  const auto& c = GetParam();
  MemoryStream s(c.wire, 4096);
  BufferedReader r(s);
  HeadResult res = corvane::net::read_request_head(r);
  ASSERT_EQ(res.kind, c.kind) << c.name << " " << res.error_text;
  if (c.kind == HeadResult::Kind::error) {
    EXPECT_EQ(res.error_status, c.status) << c.name;
  }
  if (c.kind == HeadResult::Kind::head) {
    EXPECT_EQ(res.head.chunked, c.chunked) << c.name;
    EXPECT_EQ(res.head.content_length, c.length) << c.name;
  }
}

// A GET head with n distinct X- fields, for testing the field-count limit.
std::string many_fields(int n) {
  std::string s = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < n; ++i) s += "X-" + std::to_string(i) + ": v\r\n";
  return s + "\r\n";
}

using K = HeadResult::Kind;
// Blank lines before the request line are skipped. chunked must be the last transfer coding.
// Transfer-Encoding with Content-Length is 400 in either order. Content-Length must be a number
// and must agree when repeated. HTTP/2 request lines and the preface get 505. 100 fields pass and
// 101 give 431. A 70000-byte field gives 431 and a 70000-byte target gives 414. Empty input or a
// head cut off midway counts as end, not error.
INSTANTIATE_TEST_SUITE_P(
    Table, HeadParsing,
    ::testing::Values(
        HeadCase{"plain GET", "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", K::head, 0, false, 0},
        HeadCase{"leading blank lines", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", K::head, 0, false, 0},
        HeadCase{"content length", "POST / HTTP/1.1\r\nContent-Length: 12\r\n\r\n", K::head, 0,
                 false, 12},
        HeadCase{"gzip then chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
                 K::head, 0, true, 0},
        HeadCase{"chunked not last", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
                 K::error, 400, false, 0},
        HeadCase{"TE and CL together",
                 "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
                 K::error, 400, false, 0},
        HeadCase{"CL and TE together",
                 "POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
                 K::error, 400, false, 0},
        HeadCase{"empty CL", "POST / HTTP/1.1\r\nContent-Length: \r\n\r\n", K::error, 400, false,
                 0},
        HeadCase{"CL not a number", "POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", K::error, 400,
                 false, 0},
        HeadCase{"conflicting CL",
                 "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", K::error, 400,
                 false, 0},
        HeadCase{"HTTP/2.0 line", "GET / HTTP/2.0\r\n\r\n", K::error, 505, false, 0},
        HeadCase{"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", K::error, 505, false, 0},
        HeadCase{"garbage", "\x01\x02 / HTTP/1.1\r\n\r\n", K::error, 400, false, 0},
        HeadCase{"no version", "GET /\r\n\r\n", K::error, 400, false, 0},
        HeadCase{"101 fields", many_fields(101), K::error, 431, false, 0},
        HeadCase{"100 fields", many_fields(100), K::head, 0, false, 0},
        HeadCase{"huge field", "GET / HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n",
                 K::error, 431, false, 0},
        HeadCase{"huge target", "GET /" + std::string(70000, 'a') + " HTTP/1.1\r\n\r\n", K::error,
                 414, false, 0},
        HeadCase{"nothing", "", K::end, 0, false, 0},
        HeadCase{"closed mid-head", "GET / HTTP/1.1\r\nHost", K::end, 0, false, 0}),
    [](const auto& info) {
      // Same name rule as the chunked table.
      std::string n = info.param.name;
      for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST(HeadParsing, KeepsFieldsInOrderWithDuplicates) {
  // A repeated name after another field stays where it arrived.
  MemoryStream s(
      "GET /a?b=1 HTTP/1.0\r\nX-One: 1\r\nset-COOKIE: a\r\nX-Two: 2\r\nSet-Cookie: b\r\n\r\nrest",
      7);
  BufferedReader r(s);
  HeadResult res = corvane::net::read_request_head(r);
  ASSERT_EQ(res.kind, K::head);
  EXPECT_EQ(res.head.method, "GET");
  EXPECT_EQ(res.head.target, "/a?b=1");
  // The version is stored as major times ten plus minor, so HTTP/1.0 is 10.
  EXPECT_EQ(res.head.version, 10);
  EXPECT_FALSE(res.head.keep_alive);  // HTTP/1.0 without keep-alive
  // Names keep the case they were sent in, and no two fields are merged.
  EXPECT_EQ(res.head.headers,
            (HeaderList{{"X-One", "1"}, {"set-COOKIE", "a"}, {"X-Two", "2"}, {"Set-Cookie", "b"}}));
  // The head parser stops right after the blank line, leaving the body bytes in the reader.
  EXPECT_EQ(r.read_exact(4), "rest");
}

// --- response framing ---

TEST(ResponseFraming, HeadLineFieldsAndInjection) {
  struct Case {
    int status;
    HeaderList fields;
    std::string expected;
  } cases[] = {
      {200, {{"Content-Length", "2"}}, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n"},
      {299, {}, "HTTP/1.1 299 \r\n\r\n"},
      {302,
       {{"Location", "/x\r\nSet-Cookie: evil=1"}},
       "HTTP/1.1 302 Found\r\nLocation: /x  Set-Cookie: evil=1\r\n\r\n"},
      {404, {{"Bad Name", "v"}, {"X", "y"}}, "HTTP/1.1 404 Not Found\r\nX: y\r\n\r\n"},
  };
  // Known statuses get their reason phrase, and 299 gets an empty one after the space. CR and LF
  // in a value each become a space, so a value cannot begin a new line. A field whose name
  // contains a space is dropped.
  for (const auto& c : cases)
    EXPECT_EQ(corvane::net::serialize_response_head(c.status, c.fields), c.expected);
}

TEST(ResponseFraming, ChunkFrames) {
  // The size is lowercase hex without leading zeros, so 65536 becomes "10000". An empty piece
  // frames to nothing, so it can never look like the terminating zero-size chunk.
  EXPECT_EQ(corvane::net::frame_chunk(kAlphabet), "1a\r\n" + kAlphabet + "\r\n");
  EXPECT_EQ(corvane::net::frame_chunk(""), "");
  EXPECT_EQ(corvane::net::frame_chunk(std::string(65536, 'x')).substr(0, 7), "10000\r\n");
}

TEST(ResponseFraming, ImfFixdate) {
  // 784111777 seconds after the epoch; the output is the fixed GMT form with abbreviated day and
  // month names and a two-digit day.
  auto t = std::chrono::system_clock::from_time_t(784111777);
  EXPECT_EQ(corvane::net::imf_fixdate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
}

// Streamed responses written by the transport: declared length unframed,
// otherwise chunked; empty pieces produce nothing; HEAD gets no body.
TEST(ResponseFraming, StreamedResponses) {
  struct Case {
    const char* method;
    int status;
    HeaderList fields;
    std::vector<std::string> pieces;
    std::string expected_body;  // what follows the head
    bool chunked_field;
  } cases[] = {
      {"GET", 200, {{"content-LENGTH", "5"}}, {"he", "", "llo"}, "hello", false},
      {"GET",
       200,
       {},
       {kAlphabet, "", "!"},
       "1a\r\n" + kAlphabet + "\r\n1\r\n!\r\n0\r\n\r\n",
       true},
      {"GET", 200, {}, {}, "0\r\n\r\n", true},
      {"HEAD", 200, {}, {"abc"}, "", true},
      {"GET", 304, {}, {"abc"}, "", false},
  };
  // Each case writes into a fresh MemoryStream through a Handler, and the command field selects
  // HEAD or GET handling.
  for (const auto& c : cases) {
    MemoryStream s("");
    corvane::Handler h(s);
    h.command = c.method;
    auto src = corvane::make_vector_source(c.pieces);
    h._stream_response(c.status, c.fields, *src);
    // The head ends at the first blank line, and everything after it is body.
    auto split = s.written.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos);
    std::string head = s.written.substr(0, split + 4);
    // A declared content-LENGTH of 5 is recognised despite its case, and its pieces are sent
    // unframed as "hello". Without a length the body is chunked and ends with a zero-size chunk.
    // HEAD still gets the chunked field but no body, and 304 gets neither.
    EXPECT_EQ(s.written.substr(split + 4), c.expected_body) << c.method << " " << c.status;
    EXPECT_EQ(head.find("Transfer-Encoding: chunked") != std::string::npos, c.chunked_field);
    EXPECT_EQ(head.rfind("HTTP/1.1 ", 0), 0u);
    // Every streamed response carries Server and Date fields, whatever its status.
    EXPECT_NE(head.find("\r\nServer: CorvaneNative/1.0"), std::string::npos);
    EXPECT_NE(head.find("\r\nDate: "), std::string::npos);
  }
}

}  // namespace
