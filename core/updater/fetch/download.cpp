#include "core/updater/fetch/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <vector>

#include "core/net/http/exchange.hpp"
#include "core/rt/spawn.hpp"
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

// Touched by one step at a time: the download hands it to a blocking step and awaits that step before it hands
// over the next one or looks at it again. Within a step, one job feeds the verifier while another writes; a flush
// of what earlier steps wrote may run beside them.
class PartFile {
 public:
  explicit PartFile(SignatureVerifier verifier) : verifier_(std::move(verifier)) {}

  std::optional<FetchError> create(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return io_error();
    fd_ = util::UniqueFd(fd);
    return std::nullopt;
  }

  // `bytes` to the verifier, in the order of the body.
  std::optional<FetchError> feed(std::span<const std::uint8_t> bytes) {
    if (auto fed = verifier_.feed(bytes); !fed) return FetchError::signature(fed.error());
    return std::nullopt;
  }

  // All of `bytes` to the file, whose write-back starts at once: the seal's sync then waits for little more than
  // the last step.
  std::optional<FetchError> write(std::span<const std::uint8_t> bytes) {
    const std::uint8_t* at = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
      const ssize_t written = ::write(fd_.get(), at, left);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return io_error();
      at += written;
      left -= static_cast<std::size_t>(written);
    }
    // Only a hint: a failure here leaves the write-back to the seal.
    (void)::sync_file_range(fd_.get(), static_cast<off_t>(offset_), static_cast<off_t>(bytes.size()),
                            SYNC_FILE_RANGE_WRITE);
    offset_ += bytes.size();
    return std::nullopt;
  }

  // Forces what is written so far to disk, beside the writes that follow.
  std::optional<FetchError> flush() {
    if (::fdatasync(fd_.get()) != 0) return io_error();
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
  std::uint64_t offset_ = 0;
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

// What is written is forced to disk every this much beside the steps: a disk with a cache of its own (a virtual
// one) otherwise holds the whole file there, and the seal's sync waited a quarter of a download's time for it.
constexpr std::uint64_t kFlushBytes = 32u << 20;

// One blocking step at work on its own bytes; the bytes come back with its answer to be filled again.
struct StepAnswer {
  std::optional<FetchError> failure;
  std::vector<std::uint8_t> bytes;
};
using StepEnd = std::expected<StepAnswer, rt::TaskEnd>;

// The verifier and the file take the same bytes side by side; a verifier's failure comes first.
asio::awaitable<StepEnd> run_step(rt::BlockingPool& pool, std::shared_ptr<PartFile> file,
                                  std::vector<std::uint8_t> bytes) {
  auto shared = std::make_shared<std::vector<std::uint8_t>>(std::move(bytes));
  auto feed = [file, shared] { return file->feed(*shared); };
  auto write = [file, shared] { return file->write(*shared); };
  const auto executor = co_await asio::this_coro::executor;
  auto feeding = rt::spawn(executor, rt::spawn_blocking(pool, std::move(feed)),
                           {"desktop_core::updater::fetch", "an installer verify step panicked"});
  auto wrote = co_await rt::spawn_blocking(pool, std::move(write));
  auto fed = co_await feeding.join();
  if (!fed || !*fed || !wrote) co_return std::unexpected(rt::TaskEnd::panicked);
  std::optional<FetchError> failure = **fed ? **fed : *wrote;
  co_return StepAnswer{failure, std::move(*shared)};
}

// The steps of one body: at most one at work, on its own bytes, while the next one fills.
class StepLine {
 public:
  StepLine(const FeedParts& parts, std::shared_ptr<PartFile> file, std::optional<std::uint64_t> length,
           const Progress& progress)
      : parts_(parts), file_(std::move(file)), progress_(progress) {
    if (length && *length != 0) length_ = *length;
    staged_.reserve(kStepBytes);
  }

  // Bytes received and not yet on disk.
  std::uint64_t received() const { return written_ + flying_ + staged_.size(); }
  std::uint64_t written() const { return written_; }
  std::size_t pending() const { return staged_.size(); }
  void stage(std::span<const std::uint8_t> bytes) { staged_.insert(staged_.end(), bytes.begin(), bytes.end()); }
  // Whether the bytes received would report a new percent once on disk.
  bool moves_percent() const { return length_ && percent_of(received(), *length_) > reported_; }

  // Hands the staged bytes to a step of their own, once the step before has landed.
  asio::awaitable<std::optional<FetchError>> launch() {
    if (auto failed = co_await land()) co_return failed;
    flying_ = staged_.size();
    std::vector<std::uint8_t> bytes = std::move(staged_);
    staged_ = std::move(spare_);
    staged_.clear();
    const auto executor = co_await asio::this_coro::executor;
    flight_.emplace(rt::spawn(executor, run_step(*parts_.blocking, file_, std::move(bytes)),
                              {"desktop_core::updater::fetch", "an installer write step panicked"}));
    co_return std::nullopt;
  }

  // Waits for the step at work: its bytes count as written and may report a percent, its buffer fills next.
  asio::awaitable<std::optional<FetchError>> land() {
    if (!flight_) co_return std::nullopt;
    auto ended = co_await flight_->join();
    flight_.reset();
    if (!ended || !*ended) co_return io_error();
    if ((*ended)->failure) co_return (*ended)->failure;
    spare_ = std::move((*ended)->bytes);
    written_ += flying_;
    flying_ = 0;
    if (length_) {
      const std::uint8_t percent = percent_of(written_, *length_);
      if (percent > reported_) {
        reported_ = percent;
        if (progress_) progress_(percent);
      }
    }
    co_return co_await tend_flush();
  }

  // Waits for the flush at work, if any.
  asio::awaitable<std::optional<FetchError>> end_flush() {
    if (!flush_) co_return std::nullopt;
    auto ended = co_await flush_->join();
    flush_.reset();
    if (!ended || !*ended) co_return io_error();
    co_return **ended;
  }

 private:
  // Takes the answer of a flush that has ended, then starts the next one once enough was written since the last.
  // A failed flush fails the download: the seal's sync may not report that write-back failure again.
  asio::awaitable<std::optional<FetchError>> tend_flush() {
    if (flush_ && !flush_->finished()) co_return std::nullopt;
    if (auto failed = co_await end_flush()) co_return failed;
    if (written_ - flush_mark_ < kFlushBytes) co_return std::nullopt;
    flush_mark_ = written_;
    auto flush = [file = file_] { return file->flush(); };
    const auto executor = co_await asio::this_coro::executor;
    flush_.emplace(rt::spawn(executor, rt::spawn_blocking(*parts_.blocking, std::move(flush)),
                             {"desktop_core::updater::fetch", "an installer flush panicked"}));
    co_return std::nullopt;
  }

  const FeedParts& parts_;
  std::shared_ptr<PartFile> file_;
  const Progress& progress_;
  std::optional<std::uint64_t> length_;  // a usable, non-zero length
  std::uint64_t written_ = 0;
  std::uint64_t flying_ = 0;
  std::uint8_t reported_ = 0;
  std::optional<rt::JoinHandle<StepEnd>> flight_;
  std::uint64_t flush_mark_ = 0;  // bytes written when the last flush started
  std::optional<rt::JoinHandle<std::expected<std::optional<FetchError>, rt::TaskEnd>>> flush_;
  std::vector<std::uint8_t> staged_;
  std::vector<std::uint8_t> spare_;
};

// The body into the partial file, chunk by chunk: the cap, the verifier and the write, then the progress. Chunks
// are gathered into one step until the step is full or its bytes would move the percent. A full step works while
// the next one fills; a step that moves the percent is awaited at once, so every percent is reported as soon as
// its bytes are on disk. Every step has ended by the time this answers, whatever it answers.
asio::awaitable<std::optional<FetchError>> stream_body(const FeedParts& parts, net::http::CloudAnswer& answer,
                                                       std::shared_ptr<PartFile> file,
                                                       std::optional<std::uint64_t> length,
                                                       const Progress& progress) {
  StepLine line(parts, file, length, progress);
  std::optional<FetchError> failure;
  for (bool ended = false; !ended && !failure;) {
    auto chunk = co_await net::http::next_chunk(answer);
    if (!chunk) {
      failure = FetchError::from_http(chunk.error());
      break;
    }
    ended = chunk->end;
    if (!ended) {
      if (chunk->bytes.size() > parts.installer_cap - line.received()) {
        failure = FetchError::of(FetchErrorKind::too_large);
        break;
      }
      // The step owns what it works on: a download cut meanwhile must not take the bytes from under it.
      line.stage(chunk->bytes);
    }
    const bool moves_percent = line.moves_percent();
    if (line.pending() == 0 || (!ended && !moves_percent && line.pending() < kStepBytes)) continue;
    failure = co_await line.launch();
    if (!failure && (ended || moves_percent)) failure = co_await line.land();
  }
  // The step and the flush at work end before the caller may discard the file under them.
  if (auto landed = co_await line.land(); !failure) failure = landed;
  if (auto flushed = co_await line.end_flush(); !failure) failure = flushed;
  if (failure) co_return failure;
  if (length && line.written() != *length) co_return FetchError::of(FetchErrorKind::network);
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
