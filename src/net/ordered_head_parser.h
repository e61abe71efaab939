#pragma once
// A Beast parser for message heads that keeps every field in arrival order.
//
// Beast's own message container files a repeated field name next to its
// first occurrence, which reorders fields such as Set-Cookie a, X-Up,
// Set-Cookie b. A relay must pass fields on in the order they came, so the
// head is collected here, field by field, while Beast does the validating.
// Include only from .cpp files: it pulls in Beast.

#include <boost/beast/http/basic_parser.hpp>
#include <string>

#include "gateway/header_list.h"

namespace corvane::net {

template <bool isRequest>
class OrderedHeadParser : public boost::beast::http::basic_parser<isRequest> {
 public:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;

  std::string method;
  std::string target;
  int status = 0;
  std::string reason;
  int version = 11;
  HeaderList fields;

 private:
  void on_request_impl(boost::beast::http::verb, string_view method_str, string_view target_str,
                       int v, error_code&) override {
    method.assign(method_str.data(), method_str.size());
    target.assign(target_str.data(), target_str.size());
    version = v;
  }
  void on_response_impl(int code, string_view reason_str, int v, error_code&) override {
    status = code;
    reason.assign(reason_str.data(), reason_str.size());
    version = v;
  }
  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     error_code&) override {
    fields.emplace_back(std::string(name.data(), name.size()),
                        std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  // Bodies are read by our own sources; the parser never sees them.
  void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
    return body.size();
  }
  void on_finish_impl(error_code&) override {}
};

}  // namespace corvane::net
