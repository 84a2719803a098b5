/*
 * Scripted doubles that log each call as text under a mutex and then answer from public fields the
 * test sets. Every dialog method goes through called(), which logs before it waits, so a test can
 * see in calls() that a dialog is open while its thread is still held. The accessors return copies
 * taken under the lock.
 */
#include "tests/support/window_fakes.hpp"

#include <stdexcept>

namespace vq_test {

namespace {
std::string joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) {
    // Empty parts after the first text keep their place: "a", "", "b" gives "a||b".
    if (!out.empty()) out.push_back('|');
    out += part;
  }
  return out;
}
}  // namespace

void FakeDialogs::called(std::string call) {
  {
    std::lock_guard guard(mutex_);
    calls_.push_back(std::move(call));
  }
  // The lock is released by now; held over the wait, it would block calls() and count() until the
  // gate opens.
  if (gate) gate->wait();
  if (during) during();
  if (panics) throw std::runtime_error("the dialog backend failed");
}

bool FakeDialogs::confirm(std::string_view title, std::string_view body, std::string_view first,
                          std::string_view second) {
  called("confirm " + joined({title, body, first, second}));
  // Read after called() returns, so a test can still change the answer while the dialog is held
  // open.
  return answer.load();
}

win::ConfirmAnswer FakeDialogs::confirm_tristate(std::string_view title, std::string_view body,
                                                 std::string_view first, std::string_view second) {
  called("tristate " + joined({title, body, first, second}));
  return tristate;
}

void FakeDialogs::inform(std::string_view title, std::string_view body) { called("inform " + joined({title, body})); }

void FakeDialogs::inform_with_label(std::string_view title, std::string_view body, std::string_view label) {
  called("label " + joined({title, body, label}));
}

std::vector<std::string> FakeDialogs::calls() const {
  std::lock_guard guard(mutex_);
  return calls_;
}

std::size_t FakeDialogs::count() const {
  std::lock_guard guard(mutex_);
  return calls_.size();
}

bool FakeLinkOpener::open_window_link(win::LinkRule rule, const desktop_core::net::url::Url& link) {
  std::lock_guard guard(mutex_);
  // The rule is logged as its enum number, so expected strings depend on the values of LinkRule.
  calls_.push_back(std::to_string(static_cast<int>(rule)) + " " + link.href());
  return answer.load();
}

std::vector<std::string> FakeLinkOpener::calls() const {
  std::lock_guard guard(mutex_);
  return calls_;
}

bool FakeLoginItem::available() {
  std::lock_guard guard(mutex_);
  calls_.emplace_back("available");
  return is_available.load();
}

win::LoginItemAnswer FakeLoginItem::set(bool enabled) {
  {
    std::lock_guard guard(mutex_);
    calls_.push_back(enabled ? "set 1" : "set 0");
  }
  if (gate) gate->wait();
  if (during) during();
  return answer.load();
}

std::vector<std::string> FakeLoginItem::calls() const {
  std::lock_guard guard(mutex_);
  return calls_;
}

}  // namespace vq_test
