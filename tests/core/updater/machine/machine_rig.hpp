#pragma once

// An updater machine on an io_context driven by hand, a virtual clock and a real blocking pool, with a fake
// installer backend and notice sink, and a scripted check pass in place of the real one. Each run of the pass
// takes the next script of `scripts` (or `script` when none is queued): it begins checking as the pass does,
// waits its time on the virtual clock, then ends the run the way the script says.

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "core/rt/blocking.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/spawn.hpp"
#include "core/updater/machine/machine.hpp"
#include "core/updater/machine/schedule.hpp"
#include "tests/support/io_drive.hpp"
#include "tests/support/log_capture.hpp"

namespace machine_rig {

namespace um = desktop_core::updater::machine;
namespace nsis = desktop_core::updater::nsis;
namespace rt = desktop_core::rt;
namespace asio = boost::asio;
using Version = desktop_core::util::version::Version;
using namespace std::chrono_literals;

inline constexpr Version kRunning{3, 0, 2};
const rt::PanicNote kNote{"test", "test task panicked"};

inline nsis::CandidateToken candidate(std::string name, Version version = {3, 0, 3}) {
  nsis::CandidateToken token;
  token.path = std::move(name);
  token.version = version;
  return token;
}

// Records every call; the discard of "broken" and, with fail_sweep, the sweep throw. The discard of "slow" and
// every sweep wait at the rig's gate until it is opened.
class FakeBackend final : public um::InstallerBackend {
 public:
  explicit FakeBackend(vq_test::Gate* hold) : hold_(hold) {}
  // The machine's own steps use only discard and sweep; the rest answers as a backend with nothing to do.
  bool available() override { return true; }
  um::PreflightVerdict preflight() override { return um::PreflightVerdict::ready(); }
  std::expected<nsis::CandidateToken, um::FailureStage> stage(const std::filesystem::path&,
                                                              const desktop_core::updater::fetch::UpdateManifest&,
                                                              const std::optional<desktop_core::updater::OsVersion>&,
                                                              const rt::CancelToken&) override {
    return std::unexpected(um::FailureStage::of(um::FailureStage::Tag::io));
  }
  std::expected<void, um::FailureStage> verify(const nsis::CandidateToken&) override { return {}; }
  std::expected<void, um::FailureStage> launch(const nsis::CandidateToken&, desktop_core::updater::LaunchGate&,
                                               bool) override {
    return {};
  }
  void discard(const nsis::CandidateToken& token) override {
    if (token.path == "slow") hold_->wait();
    add("discard " + token.path.string());
    if (token.path == "broken") throw std::runtime_error("discard");
  }
  void sweep(bool candidates_only) override {
    hold_->wait();
    add(candidates_only ? "sweep candidates" : "sweep all");
    if (fail_sweep) throw std::runtime_error("sweep");
  }
  std::vector<std::string> calls() const {
    std::lock_guard guard(lock_);
    return calls_;
  }
  bool fail_sweep = false;

 private:
  void add(std::string call) {
    std::lock_guard guard(lock_);
    calls_.push_back(std::move(call));
  }
  vq_test::Gate* hold_;
  mutable std::mutex lock_;
  std::vector<std::string> calls_;
};

class FakeNotices final : public um::NoticeSink {
 public:
  void notify(const um::UpdateNotice& notice, std::string_view language) override {
    std::lock_guard guard(lock_);
    const std::string what =
        notice.kind == um::UpdateNotice::Kind::check_failed ? "check_failed" : "update_ready " + notice.version;
    seen_.push_back(what + " " + std::string(language));
  }
  std::vector<std::string> seen() const {
    std::lock_guard guard(lock_);
    return seen_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> seen_;
};

class FixedLanguage final : public um::LanguageSource {
 public:
  std::string language() override { return "de"; }
};

struct Script {
  enum class End : std::uint8_t { up_to_date, fail, ready, panic, close };
  End end = End::up_to_date;
  rt::Duration takes = rt::Duration::zero();  // on the virtual clock, before the end
  Version version{3, 0, 3};                   // ready
};

// The pass's first step: a run begins checking unless a candidate is ready or an install has it.
inline void begin_checking(um::UpdaterMachine& machine) {
  machine.with_state([](um::MachineState& state) {
    if (!std::holds_alternative<um::kinds::Ready>(state.kind) && !state.installing) state.kind = um::kinds::Checking{};
  });
  machine.publish_status();
}

inline asio::awaitable<um::CheckReply> scripted_pass(std::shared_ptr<um::UpdaterMachine> machine,
                                                     std::shared_ptr<rt::Clock> clock, Script script) {
  begin_checking(*machine);
  if (script.takes > rt::Duration::zero()) {
    const rt::WaitStatus slept = co_await clock->sleep_for(script.takes);
    if (slept != rt::WaitStatus::ready) co_return machine->fail_check("cut");
  }
  switch (script.end) {
    case Script::End::up_to_date: co_return machine->settle_state(um::kinds::Idle{}).reply;
    case Script::End::fail: co_return machine->fail_check("network");
    case Script::End::ready: {
      machine->settle_state(um::kinds::Downloading{});
      nsis::CandidateToken staged = candidate("c" + script.version.fmt(), script.version);
      co_return machine->announce_ready(std::move(staged), script.version);
    }
    case Script::End::panic: throw std::runtime_error("pass");
    case Script::End::close: {
      // A fetch that ends only with the close.
      const rt::WaitStatus closed = co_await machine->close_token().cancelled();
      (void)closed;
      co_return machine->fail_check("network");
    }
  }
  co_return machine->current_reply();
}

struct Rig {
  Rig() {
    um::MachineParts parts;
    parts.executor = io.get_executor();
    parts.blocking = &pool;
    parts.clock = clock;
    parts.installer = backend;
    parts.running = kRunning;
    parts.pass = [this](std::shared_ptr<um::UpdaterMachine> m) { return next_pass(std::move(m)); };
    machine = um::UpdaterMachine::create(std::move(parts));
  }
  ~Rig() {
    hold.open();
    settle();
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  void bind() { machine->bind(um::Binding{notices, std::make_shared<FixedLanguage>(), 3}); }
  rt::JoinHandle<um::CheckReply> check() { return rt::spawn(io.get_executor(), machine->check(), kNote); }
  rt::JoinHandle<void> check_detached(bool user) {
    return rt::spawn(io.get_executor(), machine->check_detached(user), kNote);
  }
  template <class T>
  rt::JoinHandle<T> spawn(asio::awaitable<T> task) {
    return rt::spawn(io.get_executor(), std::move(task), kNote);
  }
  // Runs, moving the virtual clock from wake-up to wake-up, until `done` holds or nothing is left to wait for.
  template <class Done>
  bool run_until(Done done) {
    return vq_test::drive(io, *clock, pool, done, &hold);
  }
  void settle() { vq_test::settle(io, pool, &hold); }
  // A ready candidate of `version` held without a run, as a finished pass leaves it.
  void make_ready(Version version = {3, 0, 3}) {
    machine->with_state([&](um::MachineState& state) {
      state.kind = um::kinds::Ready{candidate("c" + version.fmt(), version), version};
    });
    machine->publish_status();
  }
  um::StatusKind kind() { return machine->status().kind; }

  asio::awaitable<um::CheckReply> next_pass(std::shared_ptr<um::UpdaterMachine> m) {
    Script next = script;
    if (!scripts.empty()) {
      next = scripts.front();
      scripts.pop_front();
    }
    starts.push_back(clock->now());
    return scripted_pass(std::move(m), clock, next);
  }

  vq_test::LogCapture logs;
  std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>();
  rt::BlockingPool pool{4};
  vq_test::Gate hold{&pool};
  asio::io_context io;
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>(&hold);
  std::shared_ptr<FakeNotices> notices = std::make_shared<FakeNotices>();
  Script script;
  std::deque<Script> scripts;
  std::vector<rt::Instant> starts;  // when each run's pass began
  std::shared_ptr<um::UpdaterMachine> machine;
};

inline std::string line(std::string_view level, std::string_view text) {
  return std::string(level) + " desktop_core::updater::machine: " + std::string(text);
}

}  // namespace machine_rig
