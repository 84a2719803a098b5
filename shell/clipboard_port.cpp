#include "shell/clipboard_port.hpp"

#include <future>

namespace velquarin_desktop_lib::clipboard {

namespace {

// Posts work and waits for its answer; the promise is shared so that work that runs after the wait gave up
// still has somewhere to put its answer.
template <class T>
std::optional<T> on_loop(const PostToLoop& post, std::chrono::milliseconds wait, std::function<T()> work) {
  auto promise = std::make_shared<std::promise<T>>();
  auto answer = promise->get_future();
  const bool posted = post([promise, work = std::move(work)] {
    try {
      promise->set_value(work());
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  if (!posted || answer.wait_for(wait) != std::future_status::ready) return std::nullopt;
  try {
    return answer.get();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> ClipboardPort::read_text() const {
  auto access = access_;
  auto answer = on_loop<std::optional<std::string>>(post_, wait_, [access] { return access->read_text(); });
  return answer ? *answer : std::nullopt;
}

bool ClipboardPort::write_text(const std::string& text) const {
  auto access = access_;
  return on_loop<bool>(post_, wait_, [access, text] { return access->write_text(text); }).value_or(false);
}

}  // namespace velquarin_desktop_lib::clipboard
