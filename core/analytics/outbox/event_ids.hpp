#pragma once

// reportedMigration.eventIds of the outbox document: read only as a whole, when it is an array of at most 200
// ids that all pass the event id check.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/analytics/event_id.hpp"
#include "core/json/value.hpp"

namespace desktop_core::analytics::outbox {

inline constexpr std::size_t kMaxEventIds = 200;

struct ElementCursor {
  std::span<const json::Value> elements;
  std::size_t index = 0;
};

// The next id, or none: at the end, or refused with `failed` set for an element that is not a passing string.
inline std::optional<std::string> read_event_id_element(ElementCursor& cursor, bool& failed) {
  if (cursor.index >= cursor.elements.size()) return std::nullopt;
  const std::string* text = cursor.elements[cursor.index].if_string();
  std::optional<std::string> id = text ? check_event_id(*text) : std::nullopt;
  if (!id) {
    failed = true;
    return std::nullopt;
  }
  ++cursor.index;
  return id;
}

// The ids, or none (reportedMigration absent) for a non-array, a longer array or any refused element.
inline std::optional<std::vector<std::string>> read_event_ids(const json::Value& value) {
  const json::Array* array = value.if_array();
  if (!array || array->size() > kMaxEventIds) return std::nullopt;
  ElementCursor cursor{*array};
  std::vector<std::string> ids;
  bool failed = false;
  while (auto id = read_event_id_element(cursor, failed)) ids.push_back(std::move(*id));
  if (failed) return std::nullopt;
  return ids;
}

}  // namespace desktop_core::analytics::outbox
