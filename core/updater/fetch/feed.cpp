/*
 * Runs the feed's operations over the HTTP port. The feed object holds the parts and hands a copy
 * to a free coroutine for a fetch or a download; removal goes straight to the machine's function.
 * A manifest fetch builds the address, sends it through send_get, reads the capped body and has it
 * parsed, and the first step that fails ends it with a FetchError. send_get checks the host before
 * it sends and leaves the body of a 200 answer to its caller.
 */
#include "core/updater/fetch/feed.hpp"

#include <utility>

#include "core/net/http/exchange.hpp"
#include "core/updater/fetch/download.hpp"
#include "core/updater/machine/machine.hpp"

namespace desktop_core::updater::fetch {

namespace {

class Feed final : public UpdateFeed {
 public:
  explicit Feed(FeedParts parts) : parts_(std::move(parts)) {}

  asio::awaitable<std::expected<UpdateManifest, FetchError>> fetch_manifest(std::uint8_t bucket,
                                                                            rt::CancelToken cancel) override {
    // The fetch:: is needed, since the bare name would find this member function instead.
    return fetch::fetch_manifest(parts_, bucket, std::move(cancel));
  }

  asio::awaitable<std::expected<Downloaded, FetchError>> download_installer(UpdateManifest manifest,
                                                                            Progress progress,
                                                                            rt::CancelToken cancel) override {
    return fetch::download_installer(parts_, std::move(manifest), std::move(progress), std::move(cancel));
  }

  void remove_artifact(const std::filesystem::path& path) override { machine::remove_artifact(path); }

 private:
  const FeedParts parts_;
};

// The request target of a URL: its path and query.
std::string target_of(const net::url::Url& url) {
  // A request target cannot be empty, so a URL without a path asks for "/". The fragment is left
  // out: "/a?x=1#top" gives "/a?x=1".
  std::string target = url.path().empty() ? std::string("/") : url.path();
  if (url.query()) target += "?" + *url.query();
  return target;
}

}  // namespace

std::shared_ptr<UpdateFeed> make_update_feed(FeedParts parts) { return std::make_shared<Feed>(std::move(parts)); }

asio::awaitable<std::expected<net::http::CloudAnswer, FetchError>> send_get(FeedParts parts, net::url::Url url,
                                                                            std::chrono::milliseconds deadline,
                                                                            rt::CancelToken cancel) {
  // The request below takes just the path and query of `url` and gets its host from the endpoints,
  // so without this check a URL of another host would be asked of the update host.
  if (!url.host() || !parts.endpoints->is_update_host(*url.host(), url.port())) {
    co_return std::unexpected(FetchError::refused(ManifestRefusal::url));
  }
  const rt::Instant now = parts.clock->now();
  // Subtracts from the maximum because now + deadline itself could overflow. With a maximum of 100
  // and a deadline of 30, now 70 goes on and 71 is a timeout.
  if (now > rt::Instant::max() - rt::saturating_duration(deadline)) {
    co_return std::unexpected(FetchError::of(FetchErrorKind::timeout));
  }
  net::http::RequestBounds bounds{std::move(cancel), now + rt::saturating_duration(deadline), parts.clock};
  net::http::CloudRequest request{"GET", parts.endpoints->update_url(target_of(url)), {}, std::nullopt};
  auto answer = co_await parts.http->send(std::move(request), std::move(bounds));
  if (!answer) co_return std::unexpected(FetchError::from_http(answer.error()));
  if (answer->status >= 300 && answer->status <= 399) {
    co_return std::unexpected(FetchError::of(FetchErrorKind::redirect));
  }
  if (answer->status != 200) co_return std::unexpected(FetchError::of(FetchErrorKind::status));
  co_return std::move(*answer);
}

asio::awaitable<std::expected<UpdateManifest, FetchError>> fetch_manifest(FeedParts parts, std::uint8_t bucket,
                                                                          rt::CancelToken cancel) {
  const bool windows = parts.config->target == Target::windows;
  auto url = manifest_url(*parts.endpoints, parts.config->public_key.key_id, windows, bucket);
  if (!url) co_return std::unexpected(FetchError::refused(ManifestRefusal::url));
  // `parts` is copied, not moved, because the endpoints are needed again for the parse.
  auto answer = co_await send_get(parts, std::move(*url), kManifestDeadline, std::move(cancel));
  if (!answer) co_return std::unexpected(answer.error());
  auto body = co_await net::http::read_body(std::move(*answer), kManifestCap);
  // A failure here keeps the port's kind, so HttpFailure::too_large reads "too_large", while the
  // size check inside parse_manifest reads "refused:too_large".
  if (!body) co_return std::unexpected(FetchError::from_http(body.error()));
  auto manifest = parse_manifest(body->view(), windows, *parts.endpoints);
  if (!manifest) co_return std::unexpected(FetchError::refused(manifest.error()));
  co_return std::move(*manifest);
}

}  // namespace desktop_core::updater::fetch
