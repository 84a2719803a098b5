#pragma once

// The reader of an HTTPS answer: its heads, the fields in their arrival order, and its body in pieces. Included
// only by the port and its checks; it brings in Beast's parser.

#include <cstddef>
#include <cstdint>
#include <span>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include "core/net/http/headers.hpp"
#include "core/net/https/https_port.hpp"
#include "core/util/secret.hpp"

namespace desktop_core::net::https {

// Body pieces are parsed into one buffer of this size per connection.
inline constexpr std::size_t kChunkSize = 64 * 1024;
// What the read buffer may hold at once: a whole head, or one read's worth of body and framing. Trailers past it
// fail the read rather than grow the buffer.
inline constexpr std::size_t kReadBufferLimit = kHeadLimit + kChunkSize;

using ReadBuffer = boost::beast::basic_flat_buffer<util::secret::WipingAllocator<char>>;

// An informational head (1xx but 101) is read past to the next one.
constexpr bool is_informational(unsigned status) { return status >= 100 && status < 200 && status != 101; }

// One answer head and its body. The fields go straight into the answer's header map in their arrival order (no
// field container of the parser's own, whose values stop at 64 KiB), trailers are dropped, and body bytes are
// copied into the piece buffer the reader sets before each read (a read that fills it stops with need_buffer).
class AnswerParser final : public boost::beast::http::basic_parser<false> {
 public:
  AnswerParser();

  unsigned status() const { return status_; }
  http::HeaderMap take_headers() { return std::move(headers_); }

  // Where the next body bytes go; `produced()` counts them.
  void set_target(std::span<std::uint8_t> target) {
    target_ = target;
    produced_ = 0;
  }
  std::size_t produced() const { return produced_; }

 private:
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view, string_view, int, error_code&) override {}
  void on_response_impl(int code, string_view, int, error_code&) override;
  void on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code&) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code& ec) override { return store(body, ec); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override { return store(body, ec); }
  void on_finish_impl(error_code&) override {}

  std::size_t store(string_view body, error_code& ec);

  unsigned status_ = 0;
  http::HeaderMap headers_;
  std::span<std::uint8_t> target_;
  std::size_t produced_ = 0;
};

}  // namespace desktop_core::net::https
