/*
 * Receives GLib's structured log records and forwards them to the program's log.
 * install_glib_log_writer registers write_glib_record, which maps the level, picks four fields out
 * of the record and passes them on in one call. The texts are views into GLib's own record, valid
 * only during that call.
 */
#include "shell/platform/gtk/glib_log_bridge.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string_view>

#include "core/log/log.hpp"
#include "shell/logging/logging.hpp"

namespace velquarin_desktop_lib::platform::gtk {
namespace {

namespace log = desktop_core::log;

constexpr std::string_view kNoDomainTarget = "glib";

// Tests single bits from the most severe down, because the flags can carry others, such as the
// fatal bit, beside the level.
log::Level level_of(GLogLevelFlags flags) {
  if ((flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0) return log::Level::ERROR;
  if ((flags & G_LOG_LEVEL_WARNING) != 0) return log::Level::WARN;
  if ((flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) != 0) return log::Level::INFO;
  return log::Level::DEBUG;
}

// A field's value as text: a length of -1 means NUL-terminated.
std::string_view text_of(const GLogField& field) {
  if (field.value == nullptr) return {};
  const char* text = static_cast<const char*>(field.value);
  return field.length < 0 ? std::string_view(text) : std::string_view(text, static_cast<std::size_t>(field.length));
}

// The whole text must be a number: "42" gives 42, while "42x", an empty text or a value over 32
// bits gives 0, the same as no line.
std::uint32_t line_of(std::string_view text) {
  std::uint32_t line = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), line);
  return error == std::errc() && end == text.data() + text.size() ? line : 0;
}

}  // namespace

GLogWriterOutput write_glib_record(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
  const log::Level mapped = level_of(level);
  // Leaves before the fields are read, so debug records cost little.
  if (mapped < log::Level::INFO) return G_LOG_WRITER_HANDLED;
  std::string_view message, domain, file;
  std::uint32_t line = 0;
  // Fields come in any order and may be missing; those not found stay empty or 0.
  for (gsize i = 0; i < count; ++i) {
    const GLogField& field = fields[i];
    if (field.key == nullptr) continue;
    if (std::strcmp(field.key, "MESSAGE") == 0) {
      message = text_of(field);
    } else if (std::strcmp(field.key, "GLIB_DOMAIN") == 0) {
      domain = text_of(field);
    } else if (std::strcmp(field.key, "CODE_FILE") == 0) {
      file = text_of(field);
    } else if (std::strcmp(field.key, "CODE_LINE") == 0) {
      line = line_of(text_of(field));
    }
  }
  logging::forward_library_record(mapped, domain.empty() ? kNoDomainTarget : domain, message, file, line);
  return G_LOG_WRITER_HANDLED;
}

std::expected<void, std::string> install_glib_log_writer() {
  static std::once_flag installed;
  // Threads that call at the same time wait here until the writer is installed.
  std::call_once(installed, [] { g_log_set_writer_func(write_glib_record, nullptr, nullptr); });
  return {};
}

}  // namespace velquarin_desktop_lib::platform::gtk
