#pragma once

// The dashboard state document derived from the builder's input record alone: no clock, no stored or live
// state, so the same input always gives the same document. Labels are not copied: the document's maps and
// picker list point into the selected window strings.

#include "core/app/windows/state_builder.hpp"
#include "core/i18n/export.hpp"
#include "core/ui/dashboard_state.hpp"
#include "core/ui/windows_export/document.hpp"

namespace desktop_core::ui::windows_export {

// With the given translations and window contract, both of which must outlive the document.
DashboardState dashboard_view(const app::windows::DashboardInput& input, const i18n::Export& texts,
                              const WindowsExport& windows);
// With the process-wide translations and window contract.
DashboardState dashboard_view(const app::windows::DashboardInput& input);

}  // namespace desktop_core::ui::windows_export
