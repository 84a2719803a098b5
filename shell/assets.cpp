/*
 * Finds embedded assets by path, unpacks their Brotli data and picks a content type from the file
 * suffix.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace velquarin_desktop_lib::assets {

const EmbeddedAsset* find(std::span<const EmbeddedAsset> table, std::string_view path) {
  // The binary search needs the table sorted by path; it yields the first entry not below the
  // path, so equality is checked next.
  auto it = std::lower_bound(table.begin(), table.end(), path,
                             [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
  if (it == table.end() || it->path != path) return nullptr;
  return &*it;
}

std::optional<std::string> unpack(const EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  std::size_t out_size = out.size();
  auto result = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &out_size,
                                        reinterpret_cast<std::uint8_t*>(out.data()));
  // The stored size must match exactly: with size 100, data unpacking to 90 bytes is refused, and
  // longer data fails in the decoder.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || out_size != asset.size) return std::nullopt;
  return out;
}

// Suffixes are case-sensitive, so "A.PNG" gets the octet-stream fallback.
std::string_view mime_type(std::string_view path) {
  auto ends = [&](std::string_view suffix) { return path.ends_with(suffix); };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".png")) return "image/png";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".json")) return "application/json";
  return "application/octet-stream";
}

}  // namespace velquarin_desktop_lib::assets
