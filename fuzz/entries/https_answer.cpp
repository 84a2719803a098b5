// An HTTPS answer read as the port reads it: heads through the port's parser and read buffer until the final
// one (informational heads read past), then the body in pieces of a buffer the input sizes. A final head has a
// three-digit status, token names and values without line breaks; a body piece stays in its buffer; a body
// read to its end has its declared length (none after 1xx, 204 and 304) and no more bytes than came.

#include <algorithm>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include "core/net/https/answer_parser.hpp"
#include "fuzz/entries.hpp"

namespace vq_fuzz {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace https = desktop_core::net::https;
using boost::system::error_code;

// The answer's bytes in reads of one size (0: all that is left), then the end of the stream.
class PiecesStream {
 public:
  PiecesStream(std::string_view bytes, std::size_t read_size) : bytes_(bytes), read_size_(read_size) {}

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& error) {
    if (at_ == bytes_.size()) {
      error = asio::error::eof;
      return 0;
    }
    std::size_t n = bytes_.size() - at_;
    if (read_size_ > 0) n = std::min(n, read_size_);
    n = asio::buffer_copy(buffers, asio::buffer(bytes_.data() + at_, n));
    at_ += n;
    error = {};
    return n;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    error_code error;
    const std::size_t n = read_some(buffers, error);
    if (error) throw boost::system::system_error(error);
    return n;
  }

 private:
  std::string_view bytes_;
  std::size_t read_size_;
  std::size_t at_ = 0;
};

}  // namespace

Broken https_answer(std::string_view input) {
  // [read size (0: all at once)][body piece size (0: the port's)][answer]
  if (input.size() < 2) return std::nullopt;
  const std::size_t read_size = static_cast<unsigned char>(input[0]);
  const auto piece = static_cast<unsigned char>(input[1]);
  const std::size_t piece_size = piece == 0 ? https::kChunkSize : piece;
  const std::string_view answer = input.substr(2);

  PiecesStream stream(answer, read_size);
  https::ReadBuffer buffer{https::kReadBufferLimit};
  std::optional<https::AnswerParser> parser;
  // Every informational head takes at least "HTTP/1.1 100 \r\n\r\n".
  for (std::size_t heads = 0;; ++heads) {
    if (heads > answer.size() / 17 + 1) return "more heads than the answer holds";
    parser.emplace();
    error_code error;
    bhttp::read_header(stream, buffer, *parser, error);
    if (error) return std::nullopt;
    if (!https::is_informational(parser->status())) break;
  }
  const unsigned status = parser->status();
  // Three digits, as they came: "099" is a status of 99 (no caller takes it for success).
  if (status > 999) return fmt::format("a final head of status {}", status);
  const auto headers = parser->take_headers();
  for (const auto& header : headers.entries()) {
    if (!desktop_core::net::http::is_token(header.name)) return "a field name that is no token";
    const std::string_view value = header.value.view();
    if (value.find_first_of("\r\n") != std::string_view::npos) return "a field value with a line break";
  }

  std::vector<std::uint8_t> piece_buffer(piece_size);
  std::uint64_t body = 0;
  for (std::size_t reads = 0; !parser->is_done(); ++reads) {
    if (reads > answer.size() + 2) return "body reads that take nothing";
    parser->set_target(piece_buffer);
    error_code error;
    bhttp::read_some(stream, buffer, *parser, error);
    if (error == bhttp::error::need_buffer) error = {};
    if (parser->produced() > piece_buffer.size()) return "a body piece over its buffer";
    body += parser->produced();
    if (error) break;
  }
  if (body > answer.size()) return "more body than bytes came";
  // A 1xx, 204 or 304 answer has no body, whatever its head declares.
  const bool bodiless = (status >= 100 && status < 200) || status == 204 || status == 304;
  if (bodiless && body > 0) return fmt::format("a body of {} bytes after status {}", body, status);
  if (parser->is_done() && !bodiless) {
    const auto length = parser->content_length();
    if (length && *length != body) return fmt::format("a body of {} bytes read to its end, {} declared", body, *length);
  }
  return std::nullopt;
}

}  // namespace vq_fuzz
