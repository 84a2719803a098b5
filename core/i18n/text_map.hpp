#pragma once

// Texts by key, read once and then only searched, held in one block: the translation documents' thousands of
// short texts as a string each, two to an entry, took twice their size.

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/i18n/sorted_map.hpp"

namespace desktop_core::i18n {

class TextMap : public SortedMap<std::string_view, std::string_view> {
 public:
  TextMap() = default;
  // `entries` must be sorted by key in byte order without repeated keys; the texts are copied.
  explicit TextMap(std::span<const Entry> entries);
  explicit TextMap(const std::vector<std::pair<std::string, std::string>>& entries);

 private:
  // Shared by copies, so that a copy's views stay valid whichever copy ends first.
  std::shared_ptr<const std::string> block_;
};

}  // namespace desktop_core::i18n
