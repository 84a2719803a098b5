// Writes the dashboard state texts of a table of inputs, as the core's view writes them, into one folder: one
// file "<id>.json" per input holding the text exactly, and "index.json", the ids in table order. Each file is
// replaced whole (written beside, then renamed), so a reader never sees half a text. Exits 1 when a text cannot be
// written, does not read back as one JSON object, or a file cannot be stored.
//
//   vq_dashboard_fixtures <folder>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/i18n/export.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/ui/windows_export/dashboard_view.hpp"

namespace {

namespace ui = desktop_core::ui;
namespace we = desktop_core::ui::windows_export;
namespace msg = desktop_core::ipc::messages;
using desktop_core::ui::windows_export::DashboardInput;
using desktop_core::ui::windows_export::UpdateSummary;
using Phase = UpdateSummary::Phase;

// One row of the table. The id becomes the file name, so it must be unique and usable as one. The
// change is applied to an input that main has already given a version and a running server, so a
// row states only what differs.
struct Fixture {
  std::string id;
  std::function<void(DashboardInput&)> change;
  // Kept apart from the change because the window strings are not part of DashboardInput; they are
  // an argument to another overload of dashboard_view.
  bool empty_window_strings = false;
};

// A fixed start keeps the session texts the same from run to run, which a clock reading would not.
constexpr std::uint64_t kStartedAt = 1767225600000;

// Incoming voice and reason come first, then outgoing. All four are plain strings, so a swapped
// pair would compile and just yield a wrong text.
msg::SessionVoices voices(const char* in_voice, const char* in_reason, const char* out_voice, const char* out_reason) {
  return msg::SessionVoices{{in_voice, in_reason}, {out_voice, out_reason}};
}

// Sets status, presence and session together and leaves the other fields alone, so a row may set
// its locale or update phase before or after this call.
void running_with(DashboardInput& in, msg::PresenceSession session) {
  in.server.status = ui::WorkerStatus::running;
  in.server.presence = {1, true, false};
  in.server.session = std::move(session);
}

// The port flag is separate from the code because rows need them to disagree: one has the flag set
// with no code at all.
void server_error(DashboardInput& in, std::optional<ui::WorkerErrorCode> code, bool port_in_use) {
  in.server.status = ui::WorkerStatus::error;
  in.server.error_code = code;
  in.server.port_in_use = port_in_use;
}

// Replaces the whole update summary, so nothing set earlier in it survives. The last field is
// false only while checking: phase(in, Phase::downloading, 42) gives {downloading, 42, {3, 1, 0},
// true, true}, and Phase::checking gives {checking, 0, {3, 1, 0}, true, false}.
void phase(DashboardInput& in, Phase p, std::uint8_t percent = 0) {
  in.updates = {p, percent, {3, 1, 0}, true, p != Phase::checking};
}

// The order of the rows is the order of the ids in index.json. Each row gets a fresh input, so
// rows can be moved or removed without changing the text of another.
std::vector<Fixture> fixtures() {
  return {
      // The server card in each of its states.
      {"server-running", [](DashboardInput& in) { in.server.status = ui::WorkerStatus::running; }},
      {"server-running-extension-connected",
       [](DashboardInput& in) {
         in.server.status = ui::WorkerStatus::running;
         in.server.presence = {0, true, false};
       }},
      {"server-running-connection-lost",
       [](DashboardInput& in) {
         in.server.status = ui::WorkerStatus::running;
         in.server.presence = {0, false, true};
       }},
      {"server-running-sessions-without-meta",
       [](DashboardInput& in) {
         in.server.status = ui::WorkerStatus::running;
         // Presence is filled in but no session is set, so the view has to manage without the
         // session's details.
         in.server.presence = {2, true, false};
       }},
      {"server-stopped", [](DashboardInput& in) { in.server.status = ui::WorkerStatus::stopped; }},
      {"server-error-port-in-use",
       [](DashboardInput& in) { server_error(in, ui::WorkerErrorCode::port_in_use, true); }},
      {"server-error-port-in-use-without-code", [](DashboardInput& in) { server_error(in, std::nullopt, true); }},
      {"server-error-entry-missing",
       [](DashboardInput& in) { server_error(in, ui::WorkerErrorCode::entry_missing, false); }},
      {"server-error-start-failed",
       [](DashboardInput& in) { server_error(in, ui::WorkerErrorCode::start_failed, false); }},
      {"server-error-crash-loop", [](DashboardInput& in) { server_error(in, ui::WorkerErrorCode::crash_loop, false); }},
      {"server-error-without-code", [](DashboardInput& in) { server_error(in, std::nullopt, false); }},
      // Sessions.
      {"session-pair-with-both-voice-lines",
       [](DashboardInput& in) {
         // The two voices differ in both name and reason, so mixing up incoming and outgoing would
         // change the text.
         running_with(in, msg::PairSession{"meeting", "en", "de", kStartedAt,
                                           voices("studio", "ok", "standard", "premium_limit")});
       }},
      {"session-pair-outgoing-line-only",
       [](DashboardInput& in) {
         running_with(in, msg::PairSession{"meeting", "ru", "de", kStartedAt, voices("studio", "planned", "studio", "ok")});
       }},
      {"session-pair-without-voices",
       [](DashboardInput& in) { running_with(in, msg::PairSession{"meeting", "ru", "de", kStartedAt, std::nullopt}); }},
      {"session-multi",
       [](DashboardInput& in) { running_with(in, msg::MultiSession{"ru", {"en", "de", "fr"}, kStartedAt}); }},
      {"session-demo-es-with-voices",
       [](DashboardInput& in) {
         in.locale = "es";
         running_with(in, msg::PairSession{"demo", "es", "en", kStartedAt,
                                           voices("standard", "no_premium_lang", "studio", "ok")});
       }},
      // Every update phase.
      {"updates-idle-unchecked", [](DashboardInput& in) { in.updates = {}; }},
      {"updates-idle-up-to-date", [](DashboardInput& in) { phase(in, Phase::idle); }},
      {"updates-checking", [](DashboardInput& in) { phase(in, Phase::checking); }},
      {"updates-downloading-42", [](DashboardInput& in) { phase(in, Phase::downloading, 42); }},
      {"updates-ready", [](DashboardInput& in) { phase(in, Phase::ready); }},
      {"updates-manual", [](DashboardInput& in) { phase(in, Phase::manual); }},
      {"updates-error", [](DashboardInput& in) { phase(in, Phase::error); }},
      {"updates-unsupported", [](DashboardInput& in) { in.updates = {Phase::idle, 0, {}, false, false}; }},
      // Languages written right to left, and others.
      {"locale-ar-session",
       [](DashboardInput& in) {
         // This row joins a session and an update phase, so one right-to-left text carries both.
         // It also sets the stored language, which the Hebrew row leaves at its default.
         in.locale = "ar";
         in.ui_lang_stored = "ar";
         running_with(in, msg::MultiSession{"ar", {"en", "fr"}, kStartedAt});
         phase(in, Phase::manual);
       }},
      {"locale-he-session",
       [](DashboardInput& in) {
         in.locale = "he";
         running_with(in, msg::PairSession{"meeting", "he", "en", kStartedAt,
                                           voices("studio", "ok", "standard", "premium_unreachable")});
         phase(in, Phase::downloading, 7);
       }},
      {"locale-ar-version-2.1.5",
       [](DashboardInput& in) {
         in.locale = "ar";
         // Replaces the 3.0.2 that main puts in, which works because the change runs after the
         // defaults.
         in.app_version = "2.1.5";
         phase(in, Phase::ready);
       }},
      {"locale-sr-session",
       [](DashboardInput& in) {
         in.locale = "sr";
         running_with(in, msg::PairSession{"meeting", "sr", "en", kStartedAt, std::nullopt});
       }},
      {"locale-de-from-os", [](DashboardInput& in) { in.locale = "de"; }},
      {"locale-ja-stored",
       [](DashboardInput& in) {
         // Locale and stored language are both set here; the German row above sets the locale
         // alone, so the two cover a chosen language and one that was not stored.
         in.locale = "ja";
         in.ui_lang_stored = "ja";
       }},
      {"locale-ru-error", [](DashboardInput& in) {
         in.locale = "ru";
         phase(in, Phase::error);
       }},
      // Settings and themes.
      {"settings-off-dark",
       [](DashboardInput& in) {
         in.theme = ui::Theme::Dark;
         in.settings = {false, false};
       }},
      {"settings-on-light-setup-done",
       [](DashboardInput& in) {
         in.theme = ui::Theme::Light;
         in.settings = {true, true};
         in.setup_progress = {true, true, true, true};
       }},
      // No window strings for the language nor for English.
      {"empty-window-strings", [](DashboardInput&) {}, true},
  };
}

bool store(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::path beside = file;
  beside += ".tmp";
  {
    // Binary mode keeps line ends from being translated, so the file holds the text byte for byte.
    // The inner scope closes the stream before the rename, as some systems refuse to rename an
    // open file.
    std::ofstream out(beside, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // A failed open or write also shows here, because the stream keeps its error state. Returning
    // before the rename leaves the earlier file untouched.
    if (!out.flush()) return false;
  }
  std::error_code error;
  // The error_code form turns a failed rename into a false answer instead of an exception.
  std::filesystem::rename(beside, file, error);
  return !error;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vq_dashboard_fixtures <folder>\n");
    // Wrong usage exits with 2, so a caller can tell it from a failure to produce the texts, which
    // exits with 1.
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::error_code error;
  // A folder that is already there is no error, so the program can be run again over its earlier
  // output.
  std::filesystem::create_directories(folder, error);
  if (error) {
    std::fprintf(stderr, "the folder %s could not be made: %s\n", folder.c_str(), error.message().c_str());
    return 1;
  }

  const we::WindowsExport no_strings{};
  desktop_core::json::Array ids;
  std::set<std::string> seen;
  for (const Fixture& fixture : fixtures()) {
    DashboardInput input;
    // These defaults must be set before the row's change, or they would overwrite what the row
    // asks for.
    input.app_version = "3.0.2";
    input.server.status = ui::WorkerStatus::running;
    fixture.change(input);
    const ui::DashboardState state =
        fixture.empty_window_strings ? we::dashboard_view(input, desktop_core::i18n::export_(), no_strings)
                                     : we::dashboard_view(input);
    auto text = state.to_json_text();
    if (!text) {
      std::fprintf(stderr, "%s: the state could not be written: %s\n", fixture.id.c_str(),
                   std::string(desktop_core::json::display(text.error())).c_str());
      return 1;
    }
    desktop_core::json::Options strict;
    // Refusing duplicates makes a key written twice in one object fail the read-back instead of
    // passing unnoticed.
    strict.duplicates = desktop_core::json::Duplicates::refuse;
    auto read_back = desktop_core::json::parse(*text, strict);
    // The id is claimed only once the text has parsed, and before anything is stored, so a
    // repeated id stops the run before it can replace the first row's file.
    if (!read_back || !read_back->if_object() || !seen.insert(fixture.id).second) {
      std::fprintf(stderr, "%s: the text is not one JSON object, or the id is taken\n", fixture.id.c_str());
      return 1;
    }
    if (!store(folder / (fixture.id + ".json"), *text)) {
      std::fprintf(stderr, "%s: the text could not be stored in %s\n", fixture.id.c_str(), folder.c_str());
      return 1;
    }
    ids.emplace_back(fixture.id);
  }
  auto index = desktop_core::json::to_compact(desktop_core::json::Value(std::move(ids)));
  // The index goes last, so a new one names only texts already stored. A run that stops earlier
  // leaves any previous index as it was.
  if (!index || !store(folder / "index.json", *index)) {
    std::fprintf(stderr, "index.json could not be stored in %s\n", folder.c_str());
    return 1;
  }
  std::printf("%zu dashboard state texts written to %s\n", seen.size(), folder.c_str());
  return 0;
}
