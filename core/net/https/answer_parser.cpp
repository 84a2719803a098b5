/*
 * Collects the status, the fields and the body bytes as Beast's parser calls back. Body bytes go
 * to the target set before each read, so set_target must come before any body is parsed.
 */
#include "core/net/https/answer_parser.hpp"

#include <algorithm>

#include <boost/beast/http/error.hpp>

namespace desktop_core::net::https {

AnswerParser::AnswerParser() {
  header_limit(kHeadLimit);
  body_limit(boost::none);  // the callers' caps are the limits
}

void AnswerParser::on_response_impl(int code, string_view, int, error_code&) { status_ = static_cast<unsigned>(code); }

void AnswerParser::on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code&) {
  if (is_header_done()) return;  // a trailer
  headers_.add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
}

std::size_t AnswerParser::store(string_view body, error_code& ec) {
  // With room for 536 bytes, a body of 1000 stores 536 and reports need_buffer; the returned count
  // leaves the other 464 to the next read.
  const std::size_t n = std::min(body.size(), target_.size() - produced_);
  std::copy_n(body.data(), n, reinterpret_cast<char*>(target_.data() + produced_));
  produced_ += n;
  if (n < body.size()) ec = boost::beast::http::error::need_buffer;
  return n;
}

}  // namespace desktop_core::net::https
