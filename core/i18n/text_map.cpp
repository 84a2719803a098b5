/*
 * Packs the keys and texts of all entries into one heap string and gives the sorted map views into
 * it. The views are cut by walking the entries again in the order they were appended.
 */
#include "core/i18n/text_map.hpp"

namespace desktop_core::i18n {

TextMap::TextMap(std::span<const Entry> entries) {
  std::size_t bytes = 0;
  for (const Entry& e : entries) bytes += e.first.size() + e.second.size();
  // The string object sits on the heap, so moving a TextMap does not move the characters its views
  // point at.
  auto block = std::make_shared<std::string>();
  block->reserve(bytes);
  for (const Entry& e : entries) block->append(e.first).append(e.second);
  // Views are taken once the block is complete: it never grows after this.
  std::vector<Entry> views;
  views.reserve(entries.size());
  std::size_t at = 0;
  const std::string_view all(*block);
  for (const Entry& e : entries) {
    const std::string_view key = all.substr(at, e.first.size());
    at += e.first.size();
    const std::string_view text = all.substr(at, e.second.size());
    at += e.second.size();
    views.emplace_back(key, text);
  }
  SortedMap::operator=(SortedMap(std::move(views)));
  block_ = std::move(block);
}

namespace {

std::vector<TextMap::Entry> views_of(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<TextMap::Entry> views;
  views.reserve(entries.size());
  for (const auto& [key, text] : entries) views.emplace_back(key, text);
  return views;
}

}  // namespace

// The temporary views last until the delegated constructor returns, by which time the bytes have
// been copied.
TextMap::TextMap(const std::vector<std::pair<std::string, std::string>>& entries) : TextMap(views_of(entries)) {}

}  // namespace desktop_core::i18n
