#pragma once

// GLib's log records, and through GLib those of GTK, WebKitGTK and the other desktop libraries, in the program's
// log: each record goes to logging::forward_library_record with its domain as the target, so the program's filter
// and repeat gate decide what is written, as for every other event.

#include <glib.h>

#include <expected>
#include <string>

namespace velquarin_desktop_lib::platform::gtk {

// Installs write_glib_record as GLib's log writer. GLib takes one writer per process and ends the process on a
// second: the first call installs it, every later call answers success and leaves GLib alone. Call it before GTK
// starts, so that no record of GTK's start is written past the program's log.
std::expected<void, std::string> install_glib_log_writer();

// The writer: maps the record's level (ERROR and CRITICAL to ERROR, WARNING to WARN, MESSAGE and INFO to INFO,
// DEBUG and custom levels to DEBUG, which is never written), takes its MESSAGE, its GLIB_DOMAIN as the target
// ("glib" without one) and its CODE_FILE and CODE_LINE for the repeat gate's key, and hands them on. Every record
// counts as handled, so GLib writes none of them itself. Any thread.
GLogWriterOutput write_glib_record(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer unused);

}  // namespace velquarin_desktop_lib::platform::gtk
