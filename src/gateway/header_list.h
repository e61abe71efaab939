#pragma once
// Header lists and body chunk sequences shared by transports, router and relays.

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

using Header = std::pair<std::string, std::string>;
// Ordered (name, value) pairs; names may repeat and keep their case.
using HeaderList = std::vector<Header>;

// First value whose name equals `name` ignoring case; "" when none.
std::string header_value(const HeaderList& headers, std::string_view name);
bool has_header(const HeaderList& headers, std::string_view name);

// A lazily produced sequence of byte chunks, taken once front to back.
// next() may block until bytes arrive; it returns absent at the end and
// throws when producing fails (for example a client that went away).
// Chunks may be empty; consumers skip them.
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  virtual std::optional<std::string> next() = 0;
};
using ChunkSourcePtr = std::unique_ptr<ChunkSource>;

// A source over a fixed list of chunks (used by tests and simple callers).
ChunkSourcePtr make_vector_source(std::vector<std::string> chunks);
// A source that calls `fn` for each chunk.
ChunkSourcePtr make_function_source(std::function<std::optional<std::string>()> fn);

// Joins every chunk of a source; absent when it produced no chunk at all.
std::optional<std::string> collect_chunks(ChunkSource& chunks);

// Called once after the body is exhausted; a non-empty list ends the
// response as trailers.
using TrailerSource = std::function<std::optional<HeaderList>()>;

// A failure that a transport treats as the client (or the connection)
// having gone away: connection reset, aborted, broken pipe, time-out.
class ConnectionFailure : public std::runtime_error {
 public:
  enum class Kind { reset, aborted, broken_pipe, timeout, closed, other };
  ConnectionFailure(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

}  // namespace corvane
