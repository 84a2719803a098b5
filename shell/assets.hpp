#pragma once

// The page assets compiled into the program: each stored brotli-compressed, unpacked when served.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velquarin_desktop_lib::assets {

struct EmbeddedAsset {
  std::string_view path;                      // the served path, "/dashboard.html"
  std::span<const unsigned char> compressed;  // brotli stream
  std::size_t size;                           // size once unpacked
};

// Every embedded asset, sorted by path. Generated at build time.
std::span<const EmbeddedAsset> embedded();

// The asset served at path, or null.
const EmbeddedAsset* find(std::span<const EmbeddedAsset> table, std::string_view path);

// The asset's bytes; none when the stream is damaged or does not unpack to the recorded size.
std::optional<std::string> unpack(const EmbeddedAsset& asset);

// The content type the asset is served with, from its extension.
std::string_view mime_type(std::string_view path);

}  // namespace velquarin_desktop_lib::assets
