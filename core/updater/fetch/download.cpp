#include "core/updater/fetch/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/net/http/exchange.hpp"
#include "core/store/atomic_file.hpp"
#include "core/updater/refusal_mark.hpp"
#include "core/util/unique_fd.hpp"

namespace desktop_core::updater::fetch {

namespace fs = std::filesystem;
using util::io::IoError;

namespace {

constexpr std::size_t kNameCap = 250;
constexpr std::string_view kPartSuffix = ".part";

FetchError io_error() { return FetchError::of(FetchErrorKind::io); }

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

}  // namespace

// Touched by one step at a time: the download hands it to a blocking step and awaits that step before it looks
// at it again.
class PartFile {
 public:
  explicit PartFile(SignatureVerifier verifier) : verifier_(std::move(verifier)) {}

  std::optional<FetchError> create(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return io_error();
    fd_ = util::UniqueFd(fd);
    return std::nullopt;
  }

  // The bytes the next step takes; the download fills them before it hands the step over.
  std::vector<std::uint8_t>& staged() { return staged_; }

  // The staged bytes to the verifier, then all of them to the file.
  std::optional<FetchError> take() {
    if (auto fed = verifier_.feed(staged_); !fed) return FetchError::signature(fed.error());
    const std::uint8_t* at = staged_.data();
    std::size_t left = staged_.size();
    while (left > 0) {
      const ssize_t written = ::write(fd_.get(), at, left);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return io_error();
      at += written;
      left -= static_cast<std::size_t>(written);
    }
    return std::nullopt;
  }

  // Forces the contents to disk and closes the file.
  std::optional<FetchError> seal() {
    if (::fsync(fd_.get()) != 0) return io_error();
    if (::close(fd_.release()) != 0) return io_error();
    return std::nullopt;
  }

  void close() { fd_.reset(); }

  SignatureVerifier& verifier() { return verifier_; }

 private:
  util::UniqueFd fd_;
  SignatureVerifier verifier_;
  std::vector<std::uint8_t> staged_;
};

std::optional<std::uint64_t> content_length(const net::http::HeaderMap& headers) {
  const std::optional<std::string_view> value = headers.first("content-length");
  if (!value || value->empty() || value->size() > 20) return std::nullopt;
  if (value->size() > 1 && value->front() == '0') return std::nullopt;
  std::uint64_t length = 0;
  for (const char c : *value) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(length, 10, &length) ||
        __builtin_add_overflow(length, static_cast<std::uint64_t>(c - '0'), &length)) {
      return std::nullopt;
    }
  }
  return length;
}

bool is_download_name(std::string_view name) {
  return !name.empty() && name.size() <= kNameCap && !name.starts_with('.') && !name.ends_with(kPartSuffix) &&
         std::all_of(name.begin(), name.end(), name_char);
}

asio::awaitable<void> discard_part_file(rt::BlockingPool& pool, std::shared_ptr<PartFile> file, fs::path path) {
  auto discard = [file = std::move(file), path = std::move(path)] {
    if (file) file->close();
    std::error_code ignored;
    fs::remove(path, ignored);
  };
  // The removal's own failure, and the pool's, change nothing: the next download's preparation removes it.
  (void)co_await rt::spawn_blocking(pool, std::move(discard));
}

namespace {

// The percent of a sized body: written × 100 (saturating) over the length, at most 99.
std::uint8_t percent_of(std::uint64_t written, std::uint64_t length) {
  std::uint64_t scaled = 0;
  if (__builtin_mul_overflow(written, std::uint64_t{100}, &scaled)) scaled = UINT64_MAX;
  return static_cast<std::uint8_t>(std::min<std::uint64_t>(scaled / length, 99));
}

// At most this much of the body waits for one blocking step: a step per TLS record (16 KiB) spent most of a
// download's time travelling to the pool and back.
constexpr std::size_t kStepBytes = 256 * 1024;

// The body into the partial file, chunk by chunk: the cap, the verifier and the write, then the progress. Chunks
// are gathered into one step until the step is full or its bytes would move the percent, so every percent is
// reported as soon as its bytes are on disk.
asio::awaitable<std::optional<FetchError>> stream_body(const FeedParts& parts, net::http::CloudAnswer& answer,
                                                       std::shared_ptr<PartFile> file,
                                                       std::optional<std::uint64_t> length,
                                                       const Progress& progress) {
  std::uint64_t written = 0;
  std::uint8_t reported = 0;
  file->staged().clear();
  for (bool ended = false; !ended;) {
    auto chunk = co_await net::http::next_chunk(answer);
    if (!chunk) co_return FetchError::from_http(chunk.error());
    ended = chunk->end;
    const std::uint64_t staged = file->staged().size();
    if (!ended) {
      const std::uint64_t size = chunk->bytes.size();
      if (size > parts.installer_cap - written - staged) co_return FetchError::of(FetchErrorKind::too_large);
      // The step owns what it works on: a download cut meanwhile must not take the bytes from under it.
      file->staged().insert(file->staged().end(), chunk->bytes.begin(), chunk->bytes.end());
    }
    const std::uint64_t pending = file->staged().size();
    const bool sized = length && *length != 0;
    const bool moves_percent = sized && percent_of(written + pending, *length) > reported;
    if (pending == 0 || (!ended && !moves_percent && pending < kStepBytes)) continue;
    auto take = [file] { return file->take(); };
    auto taken = co_await rt::spawn_blocking(*parts.blocking, std::move(take));
    if (!taken) co_return io_error();
    if (*taken) co_return **taken;
    written += pending;
    file->staged().clear();
    if (sized) {
      const std::uint8_t percent = percent_of(written, *length);
      if (percent > reported) {
        reported = percent;
        if (progress) progress(percent);
      }
    }
  }
  if (length && written != *length) co_return FetchError::of(FetchErrorKind::network);
  if (auto verified = file->verifier().finish(); !verified) co_return FetchError::signature(verified.error());
  auto seal = [file] { return file->seal(); };
  auto sealed = co_await rt::spawn_blocking(*parts.blocking, std::move(seal));
  if (!sealed) co_return io_error();
  co_return *sealed;
}

}  // namespace

asio::awaitable<std::expected<Downloaded, FetchError>> download_installer(FeedParts parts, UpdateManifest manifest,
                                                                          Progress progress, rt::CancelToken cancel) {
  const std::string name = manifest.file_name;
  if (!is_download_name(name)) co_return std::unexpected(FetchError::refused(ManifestRefusal::file_name));
  const PublicKey& key = parts.config->public_key;
  auto decoded = decode_signature(manifest.signature, key, name);
  if (!decoded) co_return std::unexpected(FetchError::signature(decoded.error()));
  auto verifier = SignatureVerifier::start(key, *decoded);
  if (!verifier) co_return std::unexpected(FetchError::signature(verifier.error()));

  const fs::path dir = parts.config->updates_dir;
  auto prepare = [dir] { return refusal_mark::prepare_updates_dir(dir); };
  auto prepared = co_await rt::spawn_blocking(*parts.blocking, std::move(prepare));
  if (!prepared || !*prepared) co_return std::unexpected(io_error());
  if (progress) progress(0);

  auto answer = co_await send_get(parts, manifest.url, kDownloadDeadline, std::move(cancel));
  if (!answer) co_return std::unexpected(answer.error());
  const std::optional<std::uint64_t> length = content_length(answer->headers);
  if (length && *length > parts.installer_cap) co_return std::unexpected(FetchError::of(FetchErrorKind::too_large));

  const fs::path installer = dir / name;
  const fs::path part = dir / (name + std::string(kPartSuffix));
  auto file = std::make_shared<PartFile>(std::move(*verifier));
  auto create = [file, part] { return file->create(part); };
  auto created = co_await rt::spawn_blocking(*parts.blocking, std::move(create));
  if (!created || *created) co_return std::unexpected(io_error());

  if (auto failed = co_await stream_body(parts, *answer, file, length, progress)) {
    co_await discard_part_file(*parts.blocking, std::move(file), part);
    co_return std::unexpected(*failed);
  }
  file.reset();
  auto rename = [part, installer]() -> bool {
    if (store::atomic_file::rename_with_retry(part, installer, store::atomic_file::kQuickRenameRetries)) return true;
    std::error_code ignored;
    fs::remove(part, ignored);
    return false;
  };
  auto renamed = co_await rt::spawn_blocking(*parts.blocking, std::move(rename));
  if (!renamed || !*renamed) co_return std::unexpected(io_error());
  if (progress) progress(100);
  co_return Downloaded{installer, manifest.version};
}

}  // namespace desktop_core::updater::fetch
