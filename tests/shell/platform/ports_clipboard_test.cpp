#include "shell/clipboard_port.hpp"

#include <gtest/gtest.h>

namespace velquarin_desktop_lib::clipboard {
namespace {

class FakeClipboard final : public ClipboardAccess {
 public:
  // Starts as a present but empty text, which the port must keep apart from nullopt, an unreadable
  // clipboard.
  std::optional<std::string> text = std::string();
  bool writable = true;
  std::optional<std::string> read_text() override { return text; }
  bool write_text(const std::string& value) override {
    if (writable) text = value;
    return writable;
  }
};

TEST(ClipboardPort, RunsOnTheLoopAndAnswersNothingWhenTheLoopDoesNot) {
  auto board = std::make_shared<FakeClipboard>();
  const ClipboardPort inline_loop([](std::function<void()> fn) { fn(); return true; }, board);
  EXPECT_EQ(inline_loop.read_text(), std::optional<std::string>(""));
  EXPECT_TRUE(inline_loop.write_text("copied"));
  EXPECT_EQ(inline_loop.read_text(), std::optional<std::string>("copied"));
  board->writable = false;
  EXPECT_FALSE(inline_loop.write_text("lost"));
  board->text.reset();
  EXPECT_EQ(inline_loop.read_text(), std::nullopt);

  const ClipboardPort gone([](std::function<void()>) { return false; }, board);
  EXPECT_EQ(gone.read_text(), std::nullopt);
  EXPECT_FALSE(gone.write_text("x"));

  // A loop that takes the work but does not run it in time: nothing is answered, and running it later is safe.
  std::vector<std::function<void()>> queued;
  const ClipboardPort stalled([&](std::function<void()> fn) { queued.push_back(std::move(fn)); return true; }, board,
                              std::chrono::milliseconds(0));
  board->writable = true;
  EXPECT_FALSE(stalled.write_text("late"));
  ASSERT_EQ(queued.size(), 1u);
  // The write has long returned and its argument is gone, so the queued work must own its copy of
  // "late".
  queued.front()();
  EXPECT_EQ(board->text, std::optional<std::string>("late"));
}

}  // namespace
}  // namespace velquarin_desktop_lib::clipboard
