#pragma once

// Texts by key, read once and then only searched, held in one block: the translation documents' thousands of
// short texts as a string each, two to an entry, took twice their size.

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace desktop_core::i18n {

class TextMap {
 public:
  using Entry = std::pair<std::string_view, std::string_view>;

  TextMap() = default;
  // `entries` must be sorted by key in byte order without repeated keys; the texts are copied.
  explicit TextMap(std::span<const Entry> entries);
  explicit TextMap(const std::vector<std::pair<std::string, std::string>>& entries);

  const std::string_view* find(std::string_view key) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                               [](const Entry& e, std::string_view k) { return e.first < k; });
    return it != entries_.end() && it->first == key ? &it->second : nullptr;
  }
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

  friend bool operator==(const TextMap& a, const TextMap& b) { return a.entries_ == b.entries_; }

 private:
  // Shared by copies, so that a copy's views stay valid whichever copy ends first.
  std::shared_ptr<const std::string> block_;
  std::vector<Entry> entries_;
};

}  // namespace desktop_core::i18n
