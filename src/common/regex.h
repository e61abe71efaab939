#pragma once
// Perl-style regular expressions (PCRE2), compiled once and shared
// read-only between threads.

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvane {

class RegexError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Pcre2Pattern {
 public:
  // Throws RegexError naming the pattern, the offset and the reason.
  explicit Pcre2Pattern(std::string_view pattern, bool caseless = false);
  ~Pcre2Pattern();
  Pcre2Pattern(const Pcre2Pattern&) = delete;
  Pcre2Pattern& operator=(const Pcre2Pattern&) = delete;

  // The pattern is found anywhere in `subject`.
  bool search(std::string_view subject) const;
  // The pattern matches at the start of `subject`.
  bool match_prefix(std::string_view subject) const;
  // The pattern matches the whole of `subject`.
  bool full_match(std::string_view subject) const;

 private:
  bool run(std::string_view subject, unsigned options, bool whole) const;
  struct Code;
  std::unique_ptr<Code> code_;
};

}  // namespace corvane
