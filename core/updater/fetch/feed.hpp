#pragma once

// The update feed: the updater machine's one way to the network. It fetches the manifest and downloads the
// installer over the HTTP port, both against the update host of the endpoints, and removes a downloaded file the
// machine no longer wants. Shared and immutable; each operation's future holds copies of what it needs, so the
// feed may be dropped while one runs.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/net/endpoints.hpp"
#include "core/net/http/port.hpp"
#include "core/net/url.hpp"
#include "core/rt/blocking.hpp"
#include "core/rt/cancel.hpp"
#include "core/rt/clock.hpp"
#include "core/updater/config.hpp"
#include "core/updater/fetch/error.hpp"
#include "core/updater/fetch/manifest.hpp"
#include "core/util/version.hpp"

namespace desktop_core::updater::fetch {

namespace asio = boost::asio;

inline constexpr std::chrono::milliseconds kManifestDeadline{30000};
inline constexpr std::chrono::milliseconds kDownloadDeadline{1800000};
// The installer's size, announced and received.
inline constexpr std::uint64_t kInstallerCap = 536870912;

// Called with 0, then rising percents while a sized body arrives, then 100 once the installer has its name. Runs
// on the download's executor; must not wait.
using Progress = std::function<void(std::uint8_t percent)>;

// A verified installer under its final name, and the version it installs.
struct Downloaded {
  std::filesystem::path installer;
  util::version::Version version;
};

// What a feed is made of. Every pointer is set; the pool outlives the feed and every future it answered.
struct FeedParts {
  std::shared_ptr<net::http::HttpPort> http;
  std::shared_ptr<const net::CloudEndpoints> endpoints;
  std::shared_ptr<const UpdaterConfig> config;  // the key, its id, the target and the download directory
  rt::BlockingPool* blocking = nullptr;         // the download's file steps
  std::shared_ptr<rt::Clock> clock = rt::steady_clock();  // the deadlines
  std::uint64_t installer_cap = kInstallerCap;
};

class UpdateFeed {
 public:
  virtual ~UpdateFeed() = default;

  // The manifest for the rollout bucket (0 to 9). A fired token ends the request in flight as cancelled.
  virtual asio::awaitable<std::expected<UpdateManifest, FetchError>> fetch_manifest(std::uint8_t bucket,
                                                                                    rt::CancelToken cancel) = 0;
  // The manifest's installer, streamed into "<file name>.part" in the download directory while its signature is
  // checked, then renamed to its file name; nothing of it is left behind on a failure that the future reports.
  virtual asio::awaitable<std::expected<Downloaded, FetchError>> download_installer(UpdateManifest manifest,
                                                                                    Progress progress,
                                                                                    rt::CancelToken cancel) = 0;
  // Removes a downloaded file; a failure is only logged. Synchronous.
  virtual void remove_artifact(const std::filesystem::path& path) = 0;
};

std::shared_ptr<UpdateFeed> make_update_feed(FeedParts parts);

// One GET of `url` through the port, with no headers of its own and no body, under a deadline `deadline` from now
// (an instant the clock cannot hold is timeout): the answer when its status is 200; redirect for 300 to 399,
// status for any other; the port's failures by their names. A URL that does not name the update host is
// refused:url, unsent.
asio::awaitable<std::expected<net::http::CloudAnswer, FetchError>> send_get(FeedParts parts, net::url::Url url,
                                                                            std::chrono::milliseconds deadline,
                                                                            rt::CancelToken cancel);

// The manifest fetch of the feed: the address, the GET, the body (16384 bytes at most), the checks.
asio::awaitable<std::expected<UpdateManifest, FetchError>> fetch_manifest(FeedParts parts, std::uint8_t bucket,
                                                                          rt::CancelToken cancel);

}  // namespace desktop_core::updater::fetch
