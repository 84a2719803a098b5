#include "core/rt/panic_guard.hpp"

#include "core/log/log.hpp"

namespace desktop_core::rt {

void report_panic(const PanicNote& note) noexcept {
  // The panic line comes first, then the unit's own warning, as for any panic the program reports.
  const log::PanicLocation where{note.where.file_name(), note.where.line()};
  log::report_panic(&where);
  try {
    std::vector<log::Field> fields;
    fields.reserve(note.fields.size());
    for (const auto& [name, value] : note.fields) fields.push_back(log::Field{name, log::Value(value)});
    log::event_from(log::Level::WARN, note.target, note.message, fields, note.where.file_name(), note.where.line());
  } catch (...) {
    // A failing log call must not turn a reported panic into a new one.
  }
}

}  // namespace desktop_core::rt
