#pragma once

// One clean-up pass: finds the older build's install through the port, proves it, offers or performs its
// removal, keeps what it decided in electron-cleanup.json and reports each decision once. Synchronous and
// blocking (the removal window and the uninstaller wait block its thread); run once per process start on the
// "electron-cleanup" thread, the only writer of the clean-up's three files.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "core/app/electron_cleanup/cleanup_port.hpp"
#include "core/app/electron_cleanup/run/codes.hpp"
#include "core/app/electron_cleanup/run/report.hpp"
#include "core/app/electron_cleanup/run/state.hpp"
#include "core/app/electron_cleanup/run/state_store.hpp"
#include "core/import/txn/context.hpp"

namespace desktop_core::updater::nsis {
class PathForm;
}

namespace desktop_core::app::electron_cleanup::run {

// Hands one report to the analytics: 1 queued; 2 no event is made in this process (reported again by a later
// pass); 0 not queued (a lost report).
using Reporter = std::function<std::uint8_t(const CleanupReport&)>;

// The shortcut result before any rewrite was asked in the pass; 255 is a rewrite that succeeded.
inline constexpr std::uint8_t kShortcutNotAsked = 254;

// The working context of one pass. Used once: run() a second time answers nothing and does nothing.
class CleanupPass {
 public:
  // `store`, `port` and `paths` must outlive the pass; `paths` are the path rules of the form the port answers.
  CleanupPass(std::filesystem::path dir, StateStore& store, const CleanupPort& port, Reporter reporter,
              const updater::nsis::PathForm& paths);
  CleanupPass(const CleanupPass&) = delete;
  CleanupPass& operator=(const CleanupPass&) = delete;

  // Runs the pass to its end; answers the pairs handed to the reporter.
  std::vector<ReportPair> run();

 private:
  enum class Flow : std::uint8_t { go_on, quiet, report };
  class Recorder;

  Flow settle_blocked();
  Flow give_up_attempt();
  Flow settle_attempt();
  Flow settle_handed_off();
  Flow without_source();
  Flow with_source();
  Flow choose_scope(InstallScope& scope);
  Flow bridge_user_path();
  Flow offer_path(InstallScope scope);
  Flow refusal(std::uint8_t code, InstallScope scope);
  Flow repeat_offer(std::size_t offer, const CleanupInstall& candidate);
  Flow accepted(const CleanupInstall& offered, InstallScope scope);
  Flow hand_off();
  Flow silent_removal(CleanupCandidate candidate, bool accepted_removal);

  // Writes `next`; on success it becomes the state. A failure logs and answers false (the pass ends quietly).
  bool store_state(CleanupState next);
  Flow finish(CleanupOutcome outcome, std::optional<CleanupCode> code);
  CleanupState transition(const CleanupState& from, CleanupOutcome outcome, std::optional<CleanupCode> code) const;
  CleanupState record_failure(const CleanupState& from, CleanupCode code) const;
  void shortcut_migration();
  void rewrite_after_removal(const CleanupInstall& install);
  bool shortcut_failed() const;
  bool same_path(const std::optional<std::string>& a, const std::optional<std::string>& b) const;
  bool record_matches(const CleanupInstall& install, const UninstallRecord& record) const;
  // Reports the gathered pairs; answers whether a report was lost.
  bool report();

  std::optional<CleanupState> state_;
  std::optional<ImportSource> import_;  // an unavailable source at the start counts as none
  std::filesystem::path dir_;
  const CleanupPort& port_;
  Reporter reporter_;
  StateStore& store_;
  std::vector<ReportPair> to_report_;
  std::vector<ReportPair> reported_;
  std::optional<InstallScope> report_scope_;
  std::uint8_t shortcut_result_ = kShortcutNotAsked;
  const updater::nsis::PathForm& paths_;
  bool ran_ = false;
};

// The pass over <dir>'s files (FileStateStore), its import source from `env`.
std::vector<ReportPair> run_pass(const std::filesystem::path& dir, import::txn::context::ImportEnv env,
                                 const CleanupPort& port, Reporter reporter, const updater::nsis::PathForm& paths);

}  // namespace desktop_core::app::electron_cleanup::run
