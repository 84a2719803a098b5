// The two embedded documents read into their typed forms, beside Boost.JSON's parse of the same texts into its
// own tree (the reference: the aim is each typed read within 1.5 times its time), and one tray render: the menu
// rows and the tooltip of a model.

#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <boost/json/src.hpp>  // Boost.JSON built into this program alone, as the reference

#include "core/i18n/embedded.hpp"
#include "core/i18n/export.hpp"
#include "core/i18n/tray_texts.hpp"
#include "core/ui/windows_export/document.hpp"

namespace {

namespace i18n = desktop_core::i18n;
namespace ui = desktop_core::ui;

void read_bytes(benchmark::State& state, std::string_view text) {
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_TranslationsRead_Ours(benchmark::State& state) {
  const std::string_view text = i18n::embedded::translations();
  for (auto _ : state) {
    auto parsed = i18n::parse_export(text);
    if (!parsed) state.SkipWithError("the translations do not read");
    benchmark::DoNotOptimize(parsed);
  }
  read_bytes(state, text);
}
BENCHMARK(BM_TranslationsRead_Ours)->Unit(benchmark::kMicrosecond);

void BM_TranslationsRead_Boost(benchmark::State& state) {
  const std::string_view text = i18n::embedded::translations();
  for (auto _ : state) {
    auto parsed = boost::json::parse(text);
    benchmark::DoNotOptimize(parsed);
  }
  read_bytes(state, text);
}
BENCHMARK(BM_TranslationsRead_Boost)->Unit(benchmark::kMicrosecond);

void BM_WindowsExportRead_Ours(benchmark::State& state) {
  const std::string_view text = i18n::embedded::windows_export();
  for (auto _ : state) {
    auto parsed = ui::windows_export::parse_windows_export(text);
    if (parsed.strings.empty()) state.SkipWithError("the window contract does not read");
    benchmark::DoNotOptimize(parsed);
  }
  read_bytes(state, text);
}
BENCHMARK(BM_WindowsExportRead_Ours)->Unit(benchmark::kMicrosecond);

void BM_WindowsExportRead_Boost(benchmark::State& state) {
  const std::string_view text = i18n::embedded::windows_export();
  for (auto _ : state) {
    auto parsed = boost::json::parse(text);
    benchmark::DoNotOptimize(parsed);
  }
  read_bytes(state, text);
}
BENCHMARK(BM_WindowsExportRead_Boost)->Unit(benchmark::kMicrosecond);

// A normal model with a download under way: every row looked up, two placeholders filled.
void BM_TrayRender(benchmark::State& state) {
  i18n::TrayModel model;
  model.language = "de";
  model.server = i18n::ServerStatus::running;
  model.active_sessions = 2;
  model.updates_supported = true;
  model.update = i18n::tray_update_state({i18n::UpdaterTrayStatus::Tag::downloading, 42, {}});
  model.update_label = i18n::tray_update_menu_label(model.language, model.update);
  i18n::export_();  // read once, outside the loop, as the program does at its first render
  for (auto _ : state) {
    auto items = i18n::tray_menu_items(model);
    auto tooltip = i18n::tray_tooltip(model);
    benchmark::DoNotOptimize(items);
    benchmark::DoNotOptimize(tooltip);
  }
}
BENCHMARK(BM_TrayRender)->Unit(benchmark::kMicrosecond);

}  // namespace
