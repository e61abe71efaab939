// HTTP/1.1 codec pieces fed from memory: line reading, chunk decoding, head
// parsing limits and response framing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/stream.h"

namespace {

using corvane::net::BufferedReader;
using corvane::net::Millis;

// A stream over fixed bytes, handing them out in pieces of `step`.
class MemoryStream : public corvane::net::Stream {
 public:
  explicit MemoryStream(std::string data, std::size_t step = 3) : data_(std::move(data)), step_(step) {}
  std::size_t read_some(char* buf, std::size_t n) override {
    std::size_t k = std::min({n, step_, data_.size() - pos_});
    data_.copy(buf, k, pos_);
    pos_ += k;
    return k;
  }
  void write_all(std::string_view d) override { written += d; }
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
  EXPECT_THROW(r.read_line(50), std::length_error);
}

TEST(BufferedReader, ReadExactStopsAtEnd) {
  MemoryStream s("abcdef", 4);
  BufferedReader r(s);
  EXPECT_EQ(r.read_exact(4), "abcd");
  EXPECT_EQ(r.read_exact(10), "ef");
  EXPECT_EQ(r.read_some(10), "");
}

}  // namespace

#include <sys/socket.h>
#include <unistd.h>

namespace {

using corvane::ConnectionFailure;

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
  EXPECT_EQ(p.b->peek(buf, 8), 5u);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(p.b->read_some(buf, 8), 5u);
  p.a->shutdown_write();
  EXPECT_EQ(p.b->read_some(buf, 8), 0u);
}

TEST(PlainStream, WriteToClosedPeerIsBrokenPipe) {
  SocketPair p;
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
