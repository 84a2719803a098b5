/*
 * Turns the answer of a possibly slow version reader into a short text, without making the caller
 * wait past a deadline. The coroutine races the pooled read against a sleep on the clock and
 * passes only a real answer on to the trimming function.
 */
#include "shell/startup/webview_version.hpp"

#include "core/rt/select.hpp"

namespace velquarin_desktop_lib::startup {

namespace rt = desktop_core::rt;

std::string webview_version_text(std::optional<std::string_view> read) {
  if (!read) return "unknown";
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  std::string_view text = *read;
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return "unknown";
  text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  // Cut by characters, not bytes: a UTF-8 sequence is never split.
  std::size_t chars = 0;
  std::size_t end = 0;
  while (end < text.size() && chars < kWebviewVersionCap) {
    // Takes a lead byte, then its continuation bytes (10xxxxxx): "é" (C3 A9) moves end by 2 but
    // chars by 1.
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    ++chars;
  }
  return std::string(text.substr(0, end));
}

boost::asio::awaitable<std::string> bounded_webview_version(rt::BlockingPool& pool, rt::Clock& clock,
                                                            WebviewVersionReader reader) {
  const rt::Instant deadline = rt::deadline_after(clock.now(), kWebviewReadBound);
  // Calling an empty std::function throws, so a missing reader counts as one that answered none.
  auto job = [reader = std::move(reader)] { return reader ? reader() : std::nullopt; };
  auto read = rt::spawn_blocking(pool, std::move(job));
  auto bound = clock.sleep_until(deadline);
  auto won = co_await rt::select_biased(std::move(read), std::move(bound));
  if (won.index() != 0) co_return "unknown";
  auto& answer = std::get<0>(won);
  if (!answer || !*answer) co_return "unknown";
  co_return webview_version_text(**answer);
}

}  // namespace velquarin_desktop_lib::startup
