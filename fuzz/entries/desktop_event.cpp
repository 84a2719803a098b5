// A health event as the outbox file reader hands it over: any JSON text, read in the order of its members and in
// the byte order of their names. Both readings agree; an event read passes its cross-member rules, is written
// compact with "type" first and reads back from its own text to the same event and the same text; a refusal is
// one of the closed errors.

#include <string>

#include "core/analytics/event.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "fuzz/entries.hpp"

namespace vq_fuzz {

namespace an = desktop_core::analytics;
namespace json = desktop_core::json;

namespace {

std::optional<std::string> written(const an::DesktopEvent& event) {
  std::string text;
  json::StringSink sink(text);
  if (!event.serialize(sink)) return std::nullopt;
  return text;
}

}  // namespace

Broken desktop_event(std::string_view input) {
  const auto as_read = json::parse(input, {.order = json::MemberOrder::as_read});
  if (!as_read) return std::nullopt;
  const auto by_key = json::parse(input);
  if (!by_key) return "a text read in one member order only";
  const auto event = an::DesktopEvent::deserialize(*as_read);
  const auto sorted = an::DesktopEvent::deserialize(*by_key);
  if (event.has_value() != sorted.has_value()) return "the member order decided whether the event reads";
  if (!event) {
    if (an::display(event.error()).empty() || an::display(sorted.error()).empty()) return "an error without a text";
    if ((as_read->if_object() == nullptr) != (event.error() == an::EventError::not_an_object)) {
      return "a non-object not refused as one, or an object refused as a non-object";
    }
    return std::nullopt;
  }
  if (!(*event == *sorted)) return "the member order changed the event";
  if (!an::check_cross_member(*event)) return "an event read that breaks its cross-member rules";
  const std::optional<std::string> text = written(*event);
  if (!text) return "a read event could not be written";
  if (!text->starts_with("{\"type\":\"" + std::string(event->wire_name()) + "\",")) return "\"type\" not first";
  if (text->find_first_of(" \t\r\n") != std::string::npos) return "a written event that is not compact";
  const auto again = json::parse(*text, {.order = json::MemberOrder::as_read});
  if (!again) return "a written event that is not JSON";
  const auto back = an::DesktopEvent::deserialize(*again);
  if (!back) return "a written event refused: " + std::string(an::display(back.error()));
  if (!(*back == *event)) return "a written event read back to another event";
  if (written(*back) != text) return "a written event written again to another text";
  return std::nullopt;
}

}  // namespace vq_fuzz
