#pragma once

// The installer download of the update feed, step by step: the name and signature checks, the prepared download
// directory, the GET, the body written chunk by chunk into a new ".part" file while the verifier sees every byte,
// the sync and the rename. Each file step runs on the blocking pool, one at a time; the future awaits it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/net/http/headers.hpp"
#include "core/updater/fetch/feed.hpp"

namespace desktop_core::updater::fetch {

// The partial file of one download: created new (0600, close-on-exec, never through a link), written, synced,
// closed. Shared by the download and the blocking step at work on it.
class PartFile;

// The Content-Length of an answer's headers, none unless it is visible ASCII, decimal digits only, without a
// leading zero (but "0") and fits 64 bits.
std::optional<std::uint64_t> content_length(const net::http::HeaderMap& headers);

// The download's own file-name rule: 1 to 250 bytes of ASCII letters, digits, "-", "." and "_", not beginning with
// "." and not ending with ".part".
bool is_download_name(std::string_view name);

// Closes the partial file (when open), then removes it at `path`; its own failures are dropped. Runs on the pool.
asio::awaitable<void> discard_part_file(rt::BlockingPool& pool, std::shared_ptr<PartFile> file,
                                        std::filesystem::path path);

// The download of the feed (see UpdateFeed::download_installer).
asio::awaitable<std::expected<Downloaded, FetchError>> download_installer(FeedParts parts, UpdateManifest manifest,
                                                                          Progress progress, rt::CancelToken cancel);

}  // namespace desktop_core::updater::fetch
