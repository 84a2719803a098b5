// The updater as the program wires it, end to end: wire_updater's own machine, feed, backend and mark store
// against the loopback update host, bound through the assembly's host adapter, with a key made at test start and
// the signed stand-in installer on real files.

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/app/assembly/ports.hpp"
#include "core/rt/blocking.hpp"
#include "core/rt/clock.hpp"
#include "core/updater/fetch/manifest.hpp"
#include "core/updater/machine/port.hpp"
#include "core/updater/nsis/installer.hpp"
#include "shell/platform/linux/registry_standin.hpp"
#include "shell/startup_builders.hpp"
#include "shell/wiring/tray_clicks.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/patience.hpp"
#include "tests/support/setup_standin.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/update_host.hpp"

namespace velquarin_desktop_lib::wiring {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace up = desktop_core::updater;
namespace as = desktop_core::app::assembly;
namespace lp = platform::linux_ports;

// Pins the OS version, so the outcome does not depend on the machine that runs the test.
class FixedOs final : public up::OsVersionSource {
 public:
  std::optional<up::OsTriple> read() override { return up::OsTriple{10, 0, 22631}; }
};

// The notices the binding shows, waited for with a bound.
// The test may run as the superuser, whom the updater never lets install in place.
class NotElevated final : public up::ElevationPort {
 public:
  up::IoResult<bool> is_elevated() const override { return false; }
};

// Hands notices from the binding's callback to the waiting test thread; the mutex guards the list
// on both sides.
struct Notices {
  void add(std::string seen) {
    {
      std::lock_guard guard(lock);
      all.push_back(std::move(seen));
    }
    arrived.notify_all();
  }
  std::vector<std::string> wait_for_one() {
    std::unique_lock guard(lock);
    // The predicate is also checked before sleeping, so a notice that came earlier is not missed.
    // On a timeout the returned list is empty, and the test fails at its comparison instead of
    // hanging.
    arrived.wait_for(guard, vq_test::kPatience, [&] { return !all.empty(); });
    return all;
  }
  std::mutex lock;
  std::condition_variable arrived;
  std::vector<std::string> all;
};

std::span<const std::uint8_t> span_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  // With an error code, a directory that cannot be opened gives an empty list instead of an
  // exception.
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(dir, ignored)) names.push_back(entry.path().filename().string());
  return names;
}

TEST(UpdaterWiring, ANewerOfferEndsReadyWithItsCandidateHeldAndOneNotice) {
  vq_test::LogCapture logs;
  vq_test::TempDir temp;
  // Resolving symbolic links once gives the paths built from the root one form, which the
  // comparison of the candidate's directory at the end relies on.
  const fs::path root = fs::canonical(temp.path());
  const fs::path install = root / "install";
  const fs::path data = root / "data";
  fs::create_directories(install);
  fs::create_directories(data);
  // Any program serves as the running one, in the install directory the registry stand-in records.
  fs::copy_file(vq_test::setup_standin_program(), install / "VelquarinDesktop.exe");
  const fs::path registry_file = root / std::string(lp::kRegistryFileName);
  ASSERT_EQ(lp::write_install_record(lp::RegistryStandin(registry_file), "Velquarin", install.string(), "3.0.2"), 0u);

  vq_test::UpdateHost host;
  // The bucket is passed to manifest_url here and to the binding as its cohort below. The two have
  // to agree, so that the updater asks for the very path that has a reply registered.
  constexpr std::uint8_t kBucket = 3;
  const auto key_id = host.config(data)->public_key.key_id;
  const std::string name = up::nsis::expected_installer_name("Velquarin", {3, 0, 3});
  const std::string installer = vq_test::setup_standin_bytes("3.0.3");
  const std::string path = "/zelmo/3.0.3/" + name;
  vq_test::Reply manifest;
  // The signature is made over the same bytes the host serves and takes in the installer's name,
  // so neither may change between signing and serving.
  manifest.body =
      vq_test::manifest_text("3.0.3", vq_test::update_url(path), host.signer.sign(span_of(installer), name).base64);
  host.server.on("GET", up::fetch::manifest_url(*host.endpoints, key_id, true, kBucket)->path(), manifest);
  vq_test::Reply served;
  served.body = installer;
  host.server.on("GET", path, served);

  desktop_core::rt::BlockingPool pool{4};
  asio::io_context io;
  // Keeps run() from returning while no handler is queued. It has to be reset before the join,
  // which would otherwise wait for ever.
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });

  UpdaterInputs in;
  in.runtime = desktop_core::app::RuntimeHandle{io.get_executor(), &pool};
  // Virtual: the feed's deadlines and the schedule's next tick never come; the first check starts at the binding.
  in.clock = std::make_shared<desktop_core::rt::VirtualClock>();
  in.data_dir = data;
  // Equal to the version in the install record and lower than the offered 3.0.3, so the offer
  // counts as newer.
  in.settings.current_version = "3.0.2";
  in.settings.public_key = host.signer.public_key_text();
  in.target = up::Target::windows;
  in.endpoints = host.endpoints;
  in.running_exe = install / "VelquarinDesktop.exe";
  in.registry_file = registry_file;
  in.os_source = std::make_shared<FixedOs>();
  in.elevation = std::make_shared<NotElevated>();
  UpdaterWiring wired = wire_updater(std::move(in));
  ASSERT_TRUE(wired.spawn_schedule);

  // Declared before the host and the binding, whose callback refers to it, so that it is destroyed
  // after them.
  Notices notices;
  const auto updater = as::UpdaterHost::over_port(wired.port);
  wired.spawn_schedule();
  as::UpdaterBinding binding;
  binding.notice = [&notices](const desktop_core::app::effects::NoticeRequest& request, const std::string& language) {
    notices.add(std::to_string(static_cast<int>(request.kind)) + " " + request.version + " " + language);
  };
  binding.language = [] { return std::string("en"); };
  binding.cohort = kBucket;
  // The tray's check before the binding does not run: it is heard as failed, not as the program up to date.
  const std::optional<desktop_core::app::effects::tray_actions::TrayCheck> early_check =
      tray_updater(updater, io.get_executor()).operations->update_check();
  ASSERT_TRUE(early_check);
  // The coroutine runs on the runner's thread while this one blocks. Waiting on the runner's
  // thread itself would stop the only thread able to finish it.
  const auto early = desktop_core::rt::spawn(io.get_executor(), (*early_check)(),
                                             {"tests::updater_wiring", "the tray's check panicked"})
                         .wait_blocking();
  ASSERT_TRUE(early);
  EXPECT_EQ(early->kind, desktop_core::app::effects::tray_actions::TrayCheckOutcome::Kind::failed);
  updater->bind(std::move(binding));

  // The notice is the signal that the check has come to a result, so the status, the ready update
  // and the tray are read only after it.
  const std::vector<std::string> seen = notices.wait_for_one();
  const up::machine::UpdaterStatus status = wired.port->status();
  const std::optional<up::machine::ReadyUpdate> ready = wired.port->ready_update();
  const TrayUpdater tray = tray_updater(updater, io.get_executor());
  const desktop_core::i18n::UpdaterTrayStatus tray_status = tray.entries->status();
  // The drain runs on the io context too, so its result has to be awaited before the guard is
  // dropped and the runner joined.
  auto drained = desktop_core::rt::spawn(io.get_executor(), wired.port->drain(std::chrono::seconds(2)),
                                         {"tests::updater_wiring", "the drain panicked"});
  const auto left = drained.wait_blocking();
  work.reset();
  runner.join();

  const std::string update_downloaded =
      std::to_string(static_cast<int>(desktop_core::app::effects::NoticeRequest::Kind::update_downloaded));
  // Comparing the whole list also shows that no second notice had come by then.
  EXPECT_EQ(seen, std::vector<std::string>{update_downloaded + " 3.0.3 en"});
  EXPECT_EQ(static_cast<int>(status.kind), 3);
  EXPECT_EQ(status.version, (desktop_core::util::version::Version{3, 0, 3}));
  EXPECT_EQ(logs.count("INFO desktop_core::updater::machine: updater: an update is ready code=ready"), 1u);
  ASSERT_TRUE(ready) << testing::PrintToString(logs.lines());
  EXPECT_EQ(ready->candidate.path.parent_path(), data / "updates" / "candidates");
  EXPECT_TRUE(fs::is_regular_file(ready->candidate.path));
  for (const std::string& left_over : names_in(data / "updates")) EXPECT_FALSE(left_over.ends_with(".part"));
  EXPECT_EQ(tray_status, (desktop_core::i18n::UpdaterTrayStatus{desktop_core::i18n::UpdaterTrayStatus::Tag::ready, 0,
                                                                  {3, 0, 3}}));
  // Only the presence of a check is tested; it is not started, as the io context no longer has a
  // thread running it.
  EXPECT_TRUE(tray.operations->update_check());
  // The outer value says that the drain's task ended normally; the inner optional is the drain's
  // own result and has to be empty.
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, std::nullopt);
}

// The io context is never run, so both answers have to come at once, without any coroutine. The
// empty operation tells the caller that there is no check to start.
TEST(UpdaterWiring, WithoutAnUpdaterTheTrayEntriesAreIdleAndOfferNoCheck) {
  asio::io_context io;
  const TrayUpdater tray = tray_updater(as::UpdaterHost::null_object(), io.get_executor());
  EXPECT_EQ(tray.entries->status(), desktop_core::i18n::UpdaterTrayStatus{});
  EXPECT_FALSE(tray.operations->update_check());
}

}  // namespace
}  // namespace velquarin_desktop_lib::wiring
