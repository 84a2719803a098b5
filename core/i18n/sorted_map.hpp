#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace desktop_core::i18n {

// An ordered map from text to V kept as a vector sorted by key in byte order, keys unique: the documents are
// read once and then only searched, so one block and a binary search beat a node per entry. K is the key's form:
// a string, or a view of text the map's owner holds.
template <class V, class K = std::string>
class SortedMap {
 public:
  using Entry = std::pair<K, V>;

  SortedMap() = default;
  // `entries` must be sorted by key in byte order without repeated keys.
  explicit SortedMap(std::vector<Entry> entries) : entries_(std::move(entries)) {}

  const V* find(std::string_view key) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                               [](const Entry& e, std::string_view k) { return std::string_view(e.first) < k; });
    return it != entries_.end() && it->first == key ? &it->second : nullptr;
  }
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

  friend bool operator==(const SortedMap&, const SortedMap&) = default;

 private:
  std::vector<Entry> entries_;
};

}  // namespace desktop_core::i18n
