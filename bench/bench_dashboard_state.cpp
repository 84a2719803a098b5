// One dashboard state build of a full English state (a session with both voice lines, an update downloading):
// the view and its writer, beside the same document built as a json::Value and written by the JSON layer (the
// generic path; the aim is at least twice its throughput). Each reports the allocations of one build, counted by
// this program's own operator new.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "core/app/windows/state_builder.hpp"
#include "core/json/writer.hpp"
#include "core/ui/windows_export/dashboard_view.hpp"

namespace {

// Only the difference between two readings is used, so allocations made at start-up or by the
// benchmark library don't matter. Relaxed order is enough because the count publishes no other
// data; atomicity keeps it right if several threads allocate.
std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

// Replaces the global allocator for the whole program, so it has to stand outside the unnamed
// namespace. The standard new[] and nothrow forms end up here too; direct malloc calls and
// over-aligned allocations are not counted. A size of 0 asks for 1 byte, since malloc(0) may
// return null and that would be taken for exhausted memory.
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Both forms of delete must hand back to free what the operator new above took from malloc;
// compilers may call the sized one when they know the size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace ui = desktop_core::ui;
namespace we = desktop_core::ui::windows_export;
namespace json = desktop_core::json;
namespace msg = desktop_core::ipc::messages;
using desktop_core::ui::windows_export::DashboardInput;
using desktop_core::ui::windows_export::UpdateSummary;

// Fills the optional parts, so that both paths do their longest work. as_value writes the update
// as a download with a percentage, so the phase chosen here and that function have to change
// together.
DashboardInput full_input() {
  DashboardInput input;
  input.app_version = "3.0.2";
  input.locale = "en";
  input.ui_lang_stored = "en";
  input.theme = ui::Theme::Dark;
  input.settings = {true, true};
  input.setup_progress = {true, true, true, false};
  input.server.status = ui::WorkerStatus::running;
  input.server.presence = {1, true, false};
  input.server.session = msg::PairSession{"meeting", "en", "de", 1767225600000,
                                          msg::SessionVoices{{"studio", "ok"}, {"standard", "premium_limit"}}};
  input.updates = {UpdateSummary::Phase::downloading, 42, {3, 1, 0}, true, true};
  return input;
}

json::Value labels(const desktop_core::i18n::TextMap& map) {
  json::Object object;
  object.reserve(map.size());
  for (const auto& [name, text] : map) object.push_back(std::string(name), std::string(text));
  return object;
}

// Any status other than running or stopped gives "error".
std::string_view status_text(ui::WorkerStatus status) {
  return status == ui::WorkerStatus::running ? "running" : status == ui::WorkerStatus::stopped ? "stopped" : "error";
}

// The same document as a generic tree: every member and label copied into a Value.
json::Value as_value(const ui::DashboardState& s) {
  // The 21 reserved places match the 21 members pushed below, so the outer object need not grow.
  // run compares the finished texts byte for byte: a member added to the view's writer has to be
  // added here as well, with the same name and place.
  json::Object o;
  o.reserve(21);
  o.push_back("appVersion", s.app_version);
  o.push_back("downloadUrl", s.download_url);
  o.push_back("extensionStoreUrl", s.extension_store_url);
  o.push_back("locale", s.locale);
  o.push_back("logoUrl", s.logo_url);
  o.push_back("platform", ui::platform_name(s.platform));
  o.push_back("presence", json::Object({{"activeSessions", s.presence.active_sessions},
                                        {"connectionLost", s.presence.connection_lost},
                                        {"extensionDetected", s.presence.extension_detected}}));
  // Stays a default Value when there is no error, so the member is still written; session and
  // uiLangStored treat absence the same way.
  json::Value code;
  if (s.server.error_code) code = desktop_core::worker::supervisor::error_code_name(*s.server.error_code);
  o.push_back("server", json::Object({{"errorCode", std::move(code)},
                                      {"port", s.server.port},
                                      {"portInUse", s.server.port_in_use},
                                      {"status", status_text(s.server.status)}}));
  o.push_back("serverWsUrl", s.server_ws_url);
  json::Value session;
  if (s.session) {
    json::Object so({{"kind", s.session->kind == ui::SessionKind::demo ? "demo" : "meeting"},
                     {"label", s.session->label},
                     {"startedAt", s.session->started_at}});
    // Unlike session itself, voices and each of its two lines are left out altogether when absent.
    if (s.session->voices) {
      json::Object voices;
      if (s.session->voices->incoming) voices.push_back("incoming", *s.session->voices->incoming);
      if (s.session->voices->outgoing) voices.push_back("outgoing", *s.session->voices->outgoing);
      so.push_back("voices", std::move(voices));
    }
    session = std::move(so);
  }
  o.push_back("session", std::move(session));
  o.push_back("settings", json::Object({{"autoStart", s.settings.auto_start},
                                        {"startServerOnLaunch", s.settings.start_server_on_launch}}));
  o.push_back("setupProgress", json::Object({{"extensionConnected", s.setup_progress.extension_connected},
                                             {"firstSubtitle", s.setup_progress.first_subtitle},
                                             {"meetJoined", s.setup_progress.meet_joined},
                                             {"sttConfigured", s.setup_progress.stt_configured}}));
  o.push_back("strings", labels(*s.strings));
  o.push_back("theme", ui::theme_name(s.theme));
  json::Array options;
  options.reserve(s.ui_lang_options->size());
  for (const auto& option : *s.ui_lang_options) {
    options.emplace_back(json::Object({{"value", option.value}, {"label", option.label}}));
  }
  o.push_back("uiLangOptions", std::move(options));
  o.push_back("uiLangStored", s.ui_lang_stored ? json::Value(*s.ui_lang_stored) : json::Value());
  json::Object updates({{"phase", "downloading"}, {"percent", s.updates.percent}});
  o.push_back("updates", std::move(updates));
  o.push_back("updatesChecked", s.updates_checked);
  o.push_back("updatesSupported", s.updates_supported);
  o.push_back("ux", labels(*s.ux));
  o.push_back("websiteUrl", s.website_url);
  return o;
}

// The view is made from the input on each call, here and in generic, so both timings include that
// work and differ only in how the text is produced. A failed write becomes an empty text.
std::string ours(const DashboardInput& input) { return we::dashboard_view(input).to_json_text().value_or(""); }

std::string generic(const DashboardInput& input) {
  return json::to_compact(as_value(we::dashboard_view(input))).value_or("");
}

template <class Build>
void run(benchmark::State& state, Build build) {
  const DashboardInput input = full_input();
  const std::string expected = ours(input);
  // Checked before any timing: the two times are comparable only while both paths produce the same
  // document.
  if (generic(input) != expected) {
    state.SkipWithError("the two paths write different texts");
    return;
  }
  // One build is counted outside the timed loop, so the figure doesn't depend on the number of
  // iterations. The calls above have already run both paths, which keeps allocations made only on
  // first use out of it.
  const std::uint64_t before = g_allocations.load();
  benchmark::DoNotOptimize(build(input));
  state.counters["allocs"] = static_cast<double>(g_allocations.load() - before);
  for (auto _ : state) {
    // The text dies within the iteration, so freeing it is timed too.
    std::string text = build(input);
    benchmark::DoNotOptimize(text);
  }
  // Both paths are credited with the same length per build, so their throughput ratio is the
  // inverse of their time ratio: half the time shows as twice the bytes per second.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(expected.size()));
  state.counters["bytes"] = static_cast<double>(expected.size());
}

void BM_DashboardState_ViewAndWriter(benchmark::State& state) { run(state, ours); }
BENCHMARK(BM_DashboardState_ViewAndWriter)->Unit(benchmark::kMicrosecond);

void BM_DashboardState_GenericValue(benchmark::State& state) { run(state, generic); }
BENCHMARK(BM_DashboardState_GenericValue)->Unit(benchmark::kMicrosecond);

}  // namespace
