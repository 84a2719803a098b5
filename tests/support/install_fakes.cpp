/*
 * Stands in for the install flow with scripted answers: the test sets admissions and the install's
 * outcome, and each step logs its call under the mutex, so that the order of the steps can be
 * checked afterwards.
 */
#include "tests/support/install_fakes.hpp"

#include <stdexcept>

namespace vq_test {

namespace {

const desktop_core::rt::PanicNote kInstallNote{"tests::install", "the install task panicked"};

boost::asio::awaitable<ui::InstallResult> install_task(ui::InstallResult result, bool panics) {
  // Thrown when the coroutine runs, not when it is called, so the failure arises in the spawned
  // task and not in spawn_install().
  if (panics) throw std::runtime_error("the install failed");
  co_return result;
}

}  // namespace

FakeInstallFlow::Admission FakeInstallFlow::admit_install() {
  std::lock_guard guard(mutex_);
  calls_.emplace_back("admit");
  if (admissions_.empty()) return std::unexpected(ui::Refusal::not_ready);
  Admission answer = admissions_.front();
  // The last admission stays and repeats: a script of A, B answers A, B, B. An empty script
  // refuses with not_ready.
  if (admissions_.size() > 1) admissions_.pop_front();
  return answer;
}

std::shared_ptr<desktop_core::app::lifecycle::ExitWatch> FakeInstallFlow::user_attempt(
    const desktop_core::util::version::Version& version) {
  {
    std::lock_guard guard(mutex_);
    calls_.push_back("attempt " + version.fmt());
  }
  return desktop_core::app::lifecycle::ExitWatch::create(desktop_core::app::lifecycle::kUndecided, std::nullopt);
}

desktop_core::rt::JoinHandle<ui::InstallResult> FakeInstallFlow::spawn_install(
    std::shared_ptr<desktop_core::app::lifecycle::ExitWatch>) {
  {
    std::lock_guard guard(mutex_);
    calls_.emplace_back("spawn");
  }
  // The outcome is read here, so later changes to it do not reach this task.
  auto task = install_task(install_result.load(), install_panics.load());
  return desktop_core::rt::spawn(runtime_.executor, std::move(task), kInstallNote);
}

void FakeInstallFlow::script(std::deque<Admission> admissions) {
  std::lock_guard guard(mutex_);
  admissions_ = std::move(admissions);
}

std::vector<std::string> FakeInstallFlow::calls() const {
  std::lock_guard guard(mutex_);
  return calls_;
}

}  // namespace vq_test
