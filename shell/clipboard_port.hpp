#pragma once

// The clipboard port: Unicode text read and written on the desktop shell's event loop, which alone may touch the
// clipboard. A call posts its work to the loop and waits for the answer up to a bound; a loop that is gone or
// does not answer in time gives none (read) or false (write). Never call it on the loop's own thread: it would
// wait for itself.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velquarin_desktop_lib::clipboard {

// The clipboard as the loop's thread sees it.
class ClipboardAccess {
 public:
  virtual ~ClipboardAccess() = default;
  // The clipboard's text; the empty text when it holds no text; none on a failure.
  virtual std::optional<std::string> read_text() = 0;
  // Replaces the clipboard's content with the text; false on a failure.
  virtual bool write_text(const std::string& text) = 0;
};

// Runs a closure on the loop's thread; false when the loop is gone (the closure is dropped).
using PostToLoop = std::function<bool(std::function<void()>)>;

inline constexpr std::chrono::milliseconds kClipboardWait{2000};

class ClipboardPort {
 public:
  ClipboardPort(PostToLoop post, std::shared_ptr<ClipboardAccess> access,
                std::chrono::milliseconds wait = kClipboardWait)
      : post_(std::move(post)), access_(std::move(access)), wait_(wait) {}

  std::optional<std::string> read_text() const;
  bool write_text(const std::string& text) const;

 private:
  PostToLoop post_;
  std::shared_ptr<ClipboardAccess> access_;
  std::chrono::milliseconds wait_;
};

}  // namespace velquarin_desktop_lib::clipboard
