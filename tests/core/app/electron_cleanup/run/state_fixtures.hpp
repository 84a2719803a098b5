/*
 * Gives one clean-up state in two forms, as JSON text and as a C++ value, so that tests can check
 * the writer and the reader against bytes that neither of them produced. full_document() joins the
 * constants, and full_state() builds the same content with the help of the two install functions.
 * The two sides have to change together, down to the key order and the absence of white space.
 * fresh_blocked_state() has no text here; a test that needs its bytes spells them out.
 */
#pragma once

// A clean-up state that uses every part of the document, its exact bytes, and the pieces those bytes are made of
// (so that a test can swap one piece for a broken one).

#include <string>
#include <string_view>

#include "core/app/electron_cleanup/run/state.hpp"

namespace cleanup_test {

namespace run = desktop_core::app::electron_cleanup::run;

// The rows that damage the id replace parts of it by their exact text, such as -4e7b- for the
// version digit and -8c21- for the variant digit, so a new id needs new rows.
inline constexpr std::string_view kSourceId = "3f2b8c1e-9a4d-4e7b-8c21-5d6e7f809a1b";

inline constexpr std::string_view kMachineInstall =
    R"({"scope":"machine","dirText":"D:\\Old","dirPhysical":"D:\\Old","uninstaller":null,"uninstallerId":null,)"
    R"("exeId":"0000000000000001-00000000000000000000000000000002"})";
inline constexpr std::string_view kUserInstall =
    R"({"scope":"user","dirText":"C:\\Users\\Zoé\\Old","dirPhysical":"C:\\Users\\Zoé\\Old",)"
    R"("uninstaller":"C:\\Users\\Zoé\\Old\\Uninstall Velquarin.exe",)"
    R"("uninstallerId":"0000000000c0ffee-00000000000000000000000000001234",)"
    R"("exeId":"0000000000c0ffee-0123456789abcdeffedcba9876543210"})";
inline constexpr std::string_view kRunning = R"({"pid":4242,"created":133500000000000000,"timedOut":true})";
inline constexpr std::string_view kUserOffer =
    R"({"scope":"user","dir":"C:\\Users\\Zoé\\Old","outcome":"failed","code":"timeout","install":null})";

// The document of full_state(), as write_state writes it.
inline std::string full_document() {
  return std::string(R"({"schema":1,"route":"bridge","sourceId":")") + std::string(kSourceId) +
         R"(","outcome":"failed","code":"timeout","failures":2,"offered":true,)" +
         R"("offers":[{"scope":"machine","dir":"D:\\Old","outcome":"handed_off","code":null,"install":)" +
         std::string(kMachineInstall) + "}," + std::string(kUserOffer) + R"(],"install":)" +
         std::string(kUserInstall) + R"(,"running":)" + std::string(kRunning) +
         R"(,"reported":["declined","failed:timeout"]})";
}

inline run::CleanupInstall machine_install() {
  run::CleanupInstall install;
  install.scope = run::InstallScope::machine;
  install.dir_text = "D:\\Old";
  install.dir_physical = "D:\\Old";
  install.exe_id = {1, 0, 2};
  return install;
}

inline run::CleanupInstall user_install() {
  run::CleanupInstall install;
  install.scope = run::InstallScope::user;
  install.dir_text = "C:\\Users\\Zoé\\Old";
  install.dir_physical = "C:\\Users\\Zoé\\Old";
  install.uninstaller = "C:\\Users\\Zoé\\Old\\Uninstall Velquarin.exe";
  install.uninstaller_id = run::FileIdentity{0xc0ffee, 0, 0x1234};
  // The first number becomes 16 hex digits, then comes a dash, then the other two with 16 digits
  // each: this one is written as 0000000000c0ffee-0123456789abcdeffedcba9876543210.
  install.exe_id = {0xc0ffee, 0x0123456789abcdef, 0xfedcba9876543210};
  return install;
}

inline run::CleanupState full_state() {
  run::CleanupState state;
  state.route = run::CleanupRoute::bridge;
  state.source_id = std::string(kSourceId);
  state.outcome = run::CleanupOutcome::failed;
  state.code = run::CleanupCode::timeout;
  state.failures = 2;
  state.offered = true;
  // Only the machine offer carries an install: an offer that is handed off must have one, and an
  // offer with another outcome must not.
  state.offers.push_back({run::InstallScope::machine, "D:\\Old", run::CleanupOutcome::handed_off, std::nullopt,
                          machine_install()});
  state.offers.push_back({run::InstallScope::user, "C:\\Users\\Zoé\\Old", run::CleanupOutcome::failed,
                          run::CleanupCode::timeout, std::nullopt});
  state.install = user_install();
  state.running = run::RunningAttempt{4242, 133500000000000000, true};
  state.reported = {{run::ReportOutcome::declined, std::nullopt},
                    {run::ReportOutcome::failed, run::CleanupCode::timeout}};
  return state;
}

// The state written after a damaged file.
inline run::CleanupState fresh_blocked_state() {
  // The rest stays at its defaults, which are written as null, 0, false and empty lists. The code
  // is needed, since gave_up without one breaks the rules.
  run::CleanupState state;
  state.outcome = run::CleanupOutcome::gave_up;
  state.code = run::CleanupCode::state_damaged;
  return state;
}

}  // namespace cleanup_test
