#pragma once

// A window state over a real configuration store in a temporary directory, the effects over a recording UI, the
// fakes of the dialogs, the link opener and the login item, a hand-driven io_context with a blocking pool and a
// virtual clock. A test may hand in an updater, an install flow and a usage reader before make().

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/app/windows/window_state.hpp"
#include "core/rt/blocking.hpp"
#include "core/rt/spawn.hpp"
#include "core/store/config_store.hpp"
#include "core/worker/supervisor/supervisor.hpp"
#include "tests/support/assembly_fakes.hpp"
#include "tests/support/io_drive.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/store_fakes.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/window_fakes.hpp"

namespace window_test {

namespace win = desktop_core::app::windows;
namespace as = desktop_core::app::assembly;
namespace fx = desktop_core::app::effects;
namespace cs = desktop_core::store::config_store;
namespace lc = desktop_core::app::lifecycle;
namespace rt = desktop_core::rt;
namespace sv = desktop_core::worker::supervisor;
namespace asio = boost::asio;

const rt::PanicNote kNote{"tests::windows", "test task panicked"};

// The tray model and the slot's worker status; nothing else of the state source is read here.
class SlotState final : public fx::StateSource {
 public:
  explicit SlotState(std::shared_ptr<const as::WorkerSlot> slot) : slot_(std::move(slot)) {}
  desktop_core::i18n::TrayModel tray_model() override { return {}; }
  sv::StatusPair worker_state() override { return slot_->status(); }

 private:
  std::shared_ptr<const as::WorkerSlot> slot_;
};

// An outcome as "ok", "refused" or "cancelled", then the state's worker status and error code when it has a state:
// "ok state running none".
inline std::string summary(const std::optional<win::ServerOutcome>& o) {
  if (!o) return "no answer";
  std::string text = o->cancelled ? "cancelled" : o->ok ? "ok" : "refused";
  if (o->cancelled && !o->ok) text += " but not ok";
  if (o->state) {
    const auto& server = o->state->server;
    text += " state " + std::string(sv::status_name(server.status)) + " " +
            std::string(server.error_code ? sv::error_code_name(*server.error_code) : "none");
  }
  return text;
}

// The confirmation as the translations' step asks it, with stand-in texts.
inline bool ask_step(win::DialogPort& dialogs, std::string_view language, bool interrupts) {
  if (!interrupts) return true;
  return dialogs.confirm(std::string(language) + ":title", "body", "Cancel", "Stop");
}

struct Harness {
  Harness() {
    auto opened = cs::open(dir.path(), wall);
    EXPECT_TRUE(opened);
    config = std::move(*opened);
  }
  std::shared_ptr<win::WindowState> make(std::shared_ptr<const as::WorkerSlot> slot = nullptr) {
    if (!slot) slot = std::make_shared<as::WorkerSlot>();
    worker = slot;
    win::WindowInputs in;
    in.runtime = {io.get_executor(), &pool};
    in.exit = flags;
    in.worker = slot;
    in.effects = fx::Effects::create(io.get_executor(), ui, std::make_shared<SlotState>(slot), nullptr, nullptr);
    in.config = config;
    in.dialogs = dialogs;
    in.links = links;
    in.login_item = login_item;
    in.updater = updater;
    in.install_flow = install_flow;
    in.usage = usage;
    in.clock = clock;
    in.lookup = [](std::string_view language, std::string_view key) {
      return std::string(language) + ":" + std::string(key);
    };
    in.confirm = ask_step;
    in.app_version = "3.0.2";
    in.system_locale = "de-DE";
    return win::WindowState::create(std::move(in));
  }

  // Runs the operation as a task until it ends; time moves only when nothing is at work.
  template <class T>
  std::optional<T> run(asio::awaitable<T> op) {
    auto task = rt::spawn(io.get_executor(), std::move(op), kNote);
    vq_test::drive(io, *clock, pool, [&] { return task.finished(); }, &gate);
    auto end = task.take();
    if (!end || !end->has_value()) return std::nullopt;
    return std::move(**end);
  }
  bool run(asio::awaitable<void> op) {
    auto task = rt::spawn(io.get_executor(), std::move(op), kNote);
    vq_test::drive(io, *clock, pool, [&] { return task.finished(); }, &gate);
    auto end = task.take();
    return end && end->has_value();
  }
  void settle() { vq_test::settle(io, pool, &gate); }

  std::optional<bool> stored_flag() const {
    auto guard = config->lock();
    return guard.document().dashboard_intro_shown_v1;
  }
  // The identity of config.json as written last: an atomic replace gives it a new one.
  std::uintmax_t config_file_id() const {
    struct stat info {};
    ::stat((dir / "config.json").c_str(), &info);
    return info.st_ino;
  }

  vq_test::LogCapture logs;
  std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>();
  asio::io_context io;
  rt::BlockingPool pool{4, "windows-test"};
  vq_test::Gate gate{&pool};
  vq_test::TempDir dir;
  vq_test::FixedWallClock wall{1'700'000'000'000};
  std::shared_ptr<cs::ConfigStore> config;
  std::shared_ptr<vq_test::Journal> journal = std::make_shared<vq_test::Journal>();
  std::shared_ptr<vq_test::FakeUi> ui = std::make_shared<vq_test::FakeUi>(journal);
  std::shared_ptr<vq_test::FakeDialogs> dialogs = std::make_shared<vq_test::FakeDialogs>();
  std::shared_ptr<vq_test::FakeLinkOpener> links = std::make_shared<vq_test::FakeLinkOpener>();
  std::shared_ptr<vq_test::FakeLoginItem> login_item = std::make_shared<vq_test::FakeLoginItem>();
  std::shared_ptr<as::UpdaterHost> updater;                                   // null: no updater
  std::shared_ptr<desktop_core::app::update_install::InstallFlowPort> install_flow;  // null: nothing admitted
  std::shared_ptr<win::UsageProvider> usage;                                  // null: nothing to read
  std::shared_ptr<lc::ClosingFlags> flags = std::make_shared<lc::ClosingFlags>();
  std::shared_ptr<const as::WorkerSlot> worker;
};

}  // namespace window_test
