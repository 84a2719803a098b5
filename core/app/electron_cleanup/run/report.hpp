#pragma once

// What the clean-up pass hands its reporter for one reported pair. The record is declared with the analytics,
// which turns it into the electron_cleanup event, since the analytics sit below the app.

#include "core/analytics/cleanup_report.hpp"

namespace desktop_core::app::electron_cleanup::run {

// sourceId, route, scope (none when no install was examined), report outcome, code (or none), failures 0 to 3.
using CleanupReport = analytics::CleanupReport;

}  // namespace desktop_core::app::electron_cleanup::run
