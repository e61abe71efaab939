// Wraps a PCRE2 pattern compiled once in UTF mode, with three matching modes that differ only in
// the anchoring flags they pass to the shared run. The compiled code lives in a private Code
// holder that frees it when the pattern is destroyed. Each match allocates and frees its own match
// data, so matching never writes to the shared code.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "common/regex.h"

#include <pcre2.h>

namespace corvane {

struct Pcre2Pattern::Code {
  pcre2_code* code = nullptr;
  ~Code() {
    if (code) pcre2_code_free(code);
  }
};

Pcre2Pattern::Pcre2Pattern(std::string_view pattern, bool caseless)
    : code_(std::make_unique<Code>()) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  // PCRE2_MATCH_INVALID_UTF lets subjects containing invalid UTF-8 be matched instead of being
  // rejected with an error.
  uint32_t options = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
  if (caseless) options |= PCRE2_CASELESS;
  code_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options,
                              &error, &offset, nullptr);
  if (!code_->code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw RegexError("invalid regular expression '" + std::string(pattern) + "' at offset " +
                     std::to_string(offset) + ": " + reinterpret_cast<const char*>(message));
  }
}

Pcre2Pattern::~Pcre2Pattern() = default;

bool Pcre2Pattern::run(std::string_view subject, unsigned options, bool whole) const {
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_->code, nullptr);
  if (!data) return false;
  int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                       options, data, nullptr);
  // Any negative code, whether no match or a matching error, counts as no match.
  bool ok = rc >= 0;
  // ENDANCHORED already forces the match to end at the subject's end; the offset check also
  // confirms that the match starts at 0 and covers the whole subject.
  if (ok && whole) {
    PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    ok = ovector[0] == 0 && ovector[1] == subject.size();
  }
  pcre2_match_data_free(data);
  return ok;
}

bool Pcre2Pattern::search(std::string_view subject) const {
  return run(subject, 0, false);
}
bool Pcre2Pattern::match_prefix(std::string_view subject) const {
  return run(subject, PCRE2_ANCHORED, false);
}
bool Pcre2Pattern::full_match(std::string_view subject) const {
  return run(subject, PCRE2_ANCHORED | PCRE2_ENDANCHORED, true);
}

}  // namespace corvane
