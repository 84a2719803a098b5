#include "core/updater/fetch/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <deque>
#include <mutex>
#include <cerrno>
#include <span>
#include <vector>

#include "core/net/http/exchange.hpp"
#include "core/rt/notify.hpp"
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

// Fed by the verifier's lane and written by the file's lane, each in the body's order on a thread of its own, while
// a flush of what is written may run beside them; the download awaits them all before it looks at the verifier or
// closes the file.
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
constexpr std::uint64_t kFlushBytes = 16u << 20;

// At most this many steps are in flight: the verifier's lane and the file's lane each work through them while the
// body reads on, so neither waits for the other's hand-offs.
constexpr std::size_t kStepsInFlight = 8;

// The steps of one body in flight, shared with the lanes' jobs. A lane is a job of the blocking pool that takes the
// queued steps of its kind one after the other, in the body's order, and ends when none is left; the next queued
// step starts another. Thread-safe.
class Lanes {
 public:
  enum Lane : std::size_t { kFeed, kWrite, kLanes };

  explicit Lanes(std::shared_ptr<PartFile> file) : file_(std::move(file)) {}

  // Queues `bytes` on both lanes; answers the lanes that have no job at work, for which the caller starts one.
  std::array<bool, kLanes> queue(std::vector<std::uint8_t> bytes) {
    auto step = std::make_shared<Step>(std::move(bytes));
    std::array<bool, kLanes> idle{};
    const std::lock_guard hold(lock_);
    ++in_flight_;
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      queued_[lane].push_back(step);
      idle[lane] = !busy_[lane];
      busy_[lane] = true;
    }
    return idle;
  }

  // A job's work: the queued steps of `lane` until none is left, or until it failed.
  void run(Lane lane) {
    for (;;) {
      std::shared_ptr<Step> step;
      {
        const std::lock_guard hold(lock_);
        if (queued_[lane].empty() || failure_[lane]) {
          drop_queued(lane);
          busy_[lane] = false;
          break;
        }
        step = std::move(queued_[lane].front());
        queued_[lane].pop_front();
      }
      std::optional<FetchError> failed = lane == kFeed ? file_->feed(step->bytes) : file_->write(step->bytes);
      {
        const std::lock_guard hold(lock_);
        if (failed) failure_[lane] = failed;
        if (lane == kWrite && !failed) {
          written_ += step->bytes.size();
          landed_.push_back(written_);
        }
        done_with(*step);
      }
      changed_.notify_one();
    }
    changed_.notify_one();
  }

  // A job that did not run to its end: the pool's failure fails its lane.
  void job_failed(Lane lane) {
    {
      const std::lock_guard hold(lock_);
      if (!failure_[lane]) failure_[lane] = io_error();
      drop_queued(lane);
      busy_[lane] = false;
    }
    changed_.notify_one();
  }

  // Waits until fewer than kStepsInFlight steps are in flight, or a lane failed.
  asio::awaitable<void> room() {
    co_await until([this] { return in_flight_ < kStepsInFlight || failed(); });
  }
  // Waits until both lanes have ended their jobs: nothing works on the file any more.
  asio::awaitable<void> idle() {
    co_await until([this] { return !busy_[kFeed] && !busy_[kWrite]; });
  }

  // The verifier's failure comes first.
  std::optional<FetchError> failure() const {
    const std::lock_guard hold(lock_);
    return failure_[kFeed] ? failure_[kFeed] : failure_[kWrite];
  }
  std::uint64_t written() const {
    const std::lock_guard hold(lock_);
    return written_;
  }
  // The bytes on disk at the end of each step written since the last call, in order.
  std::vector<std::uint64_t> take_landed() {
    const std::lock_guard hold(lock_);
    std::vector<std::uint64_t> landed(landed_.begin(), landed_.end());
    landed_.clear();
    return landed;
  }
  // A buffer whose step both lanes are done with, or an empty one.
  std::vector<std::uint8_t> take_spare() {
    const std::lock_guard hold(lock_);
    if (spare_.empty()) return {};
    std::vector<std::uint8_t> bytes = std::move(spare_.back());
    spare_.pop_back();
    return bytes;
  }

 private:
  struct Step {
    explicit Step(std::vector<std::uint8_t> b) : bytes(std::move(b)) {}
    std::vector<std::uint8_t> bytes;
    std::size_t lanes_left = kLanes;  // guarded by the lanes' lock
  };

  bool failed() const { return failure_[kFeed] || failure_[kWrite]; }

  // Under the lock.
  void done_with(Step& step) {
    if (--step.lanes_left != 0) return;
    --in_flight_;
    spare_.push_back(std::move(step.bytes));
  }
  void drop_queued(Lane lane) {
    for (const auto& step : queued_[lane]) done_with(*step);
    queued_[lane].clear();
  }

  template <class Ready>
  asio::awaitable<void> until(Ready ready) {
    for (;;) {
      {
        const std::lock_guard hold(lock_);
        if (ready()) co_return;
      }
      // A notify between the look and the wait leaves its permit.
      if (co_await changed_.notified() != rt::WaitStatus::ready) co_return;
    }
  }

  const std::shared_ptr<PartFile> file_;
  mutable std::mutex lock_;
  std::array<std::deque<std::shared_ptr<Step>>, kLanes> queued_;
  std::array<bool, kLanes> busy_{};
  std::array<std::optional<FetchError>, kLanes> failure_;
  std::size_t in_flight_ = 0;
  std::uint64_t written_ = 0;
  std::deque<std::uint64_t> landed_;
  std::vector<std::vector<std::uint8_t>> spare_;
  rt::Notify changed_;
};

// The steps of one body, on the lanes, with the progress and the flushes they earn.
class StepLine {
 public:
  StepLine(rt::Executor executor, const FeedParts& parts, std::shared_ptr<PartFile> file,
           std::optional<std::uint64_t> length, const Progress& progress)
      : executor_(std::move(executor)),
        parts_(parts),
        file_(file),
        lanes_(std::make_shared<Lanes>(std::move(file))),
        progress_(progress) {
    if (length && *length != 0) length_ = *length;
    staged_.reserve(kStepBytes);
  }

  // Bytes of the body received so far, handed to the lanes or staged.
  std::uint64_t received() const { return queued_ + staged_.size(); }
  std::uint64_t written() const { return lanes_->written(); }
  std::size_t pending() const { return staged_.size(); }
  void stage(std::span<const std::uint8_t> bytes) { staged_.insert(staged_.end(), bytes.begin(), bytes.end()); }
  // Whether the bytes received would report a new percent once on disk.
  bool moves_percent() const { return length_ && percent_of(received(), *length_) > queued_percent_; }

  // Hands the staged bytes to the lanes once a step is free.
  asio::awaitable<std::optional<FetchError>> launch() {
    co_await lanes_->room();
    if (auto failed = lanes_->failure()) co_return failed;
    queued_ += staged_.size();
    if (length_) queued_percent_ = percent_of(queued_, *length_);
    std::vector<std::uint8_t> bytes = std::move(staged_);
    staged_ = lanes_->take_spare();
    staged_.clear();
    staged_.reserve(kStepBytes);
    const auto idle = lanes_->queue(std::move(bytes));
    for (std::size_t lane = 0; lane < Lanes::kLanes; ++lane) {
      if (!idle[lane]) continue;
      jobs_.push_back(rt::spawn(executor_, lane_job(*parts_.blocking, lanes_, static_cast<Lanes::Lane>(lane)),
                                {"desktop_core::updater::fetch", "an installer lane panicked"}));
    }
    std::erase_if(jobs_, [](const auto& job) { return job.finished(); });
    co_return land();
  }

  // Reports the percent of every step on disk since the last look, and starts a flush when one is due.
  std::optional<FetchError> land() {
    for (const std::uint64_t written : lanes_->take_landed()) {
      if (!length_) break;
      const std::uint8_t percent = percent_of(written, *length_);
      if (percent > reported_) {
        reported_ = percent;
        if (progress_) progress_(percent);
      }
    }
    return tend_flush();
  }

  // Waits for the lanes and the flush at work, then reports what they landed. Nothing works on the file after it.
  asio::awaitable<std::optional<FetchError>> settle() {
    co_await lanes_->idle();
    for (auto& job : jobs_) co_await job.wait();
    jobs_.clear();
    std::optional<FetchError> failure = lanes_->failure();
    if (!failure) failure = land();
    if (auto flushed = co_await end_flush(); !failure) failure = flushed;
    co_return failure;
  }

 private:
  // Holds nothing of the line: a download cut mid-body leaves its lanes' jobs to end on their own.
  static asio::awaitable<void> lane_job(rt::BlockingPool& pool, std::shared_ptr<Lanes> lanes, Lanes::Lane lane) {
    auto work = [lanes, lane] { lanes->run(lane); };
    if (!co_await rt::spawn_blocking(pool, std::move(work))) lanes->job_failed(lane);
  }

  // The flush's answer; a failure of the pool is io.
  static asio::awaitable<std::optional<FetchError>> flush_job(rt::BlockingPool& pool, std::shared_ptr<PartFile> file) {
    auto flush = [file] { return file->flush(); };
    auto flushed = co_await rt::spawn_blocking(pool, std::move(flush));
    co_return flushed ? *flushed : io_error();
  }

  // Takes the answer of a flush that has ended, then starts the next one once enough was written since the last.
  // A failed flush fails the download: the seal's sync may not report that write-back failure again.
  std::optional<FetchError> tend_flush() {
    if (flush_ && !flush_->finished()) return std::nullopt;
    if (flush_) {
      auto ended = flush_->take();
      flush_.reset();
      if (!ended || !*ended) return io_error();
      if (**ended) return **ended;
    }
    const std::uint64_t written = lanes_->written();
    if (written - flush_mark_ < kFlushBytes) return std::nullopt;
    flush_mark_ = written;
    flush_.emplace(rt::spawn(executor_, flush_job(*parts_.blocking, file_),
                             {"desktop_core::updater::fetch", "an installer flush panicked"}));
    return std::nullopt;
  }

  asio::awaitable<std::optional<FetchError>> end_flush() {
    if (!flush_) co_return std::nullopt;
    auto ended = co_await flush_->join();
    flush_.reset();
    co_return ended ? *ended : io_error();
  }

  const rt::Executor executor_;
  const FeedParts& parts_;
  std::shared_ptr<PartFile> file_;
  std::shared_ptr<Lanes> lanes_;
  const Progress& progress_;
  std::optional<std::uint64_t> length_;  // a usable, non-zero length
  std::uint64_t queued_ = 0;             // bytes handed to the lanes
  std::uint8_t queued_percent_ = 0;      // the percent of those bytes
  std::uint8_t reported_ = 0;
  std::vector<rt::JoinHandle<void>> jobs_;
  std::uint64_t flush_mark_ = 0;  // bytes written when the last flush started
  std::optional<rt::JoinHandle<std::optional<FetchError>>> flush_;
  std::vector<std::uint8_t> staged_;
};

// The body into the partial file, chunk by chunk: the cap, the verifier and the write, then the progress. Chunks
// are gathered into one step until the step is full or its bytes would move the percent; the steps are verified
// and written while the next ones fill, and each percent is reported at the first look after its bytes are on
// disk. Nothing works on the file by the time this answers, whatever it answers.
asio::awaitable<std::optional<FetchError>> stream_body(const FeedParts& parts, net::http::CloudAnswer& answer,
                                                       std::shared_ptr<PartFile> file,
                                                       std::optional<std::uint64_t> length,
                                                       const Progress& progress) {
  StepLine line(co_await asio::this_coro::executor, parts, file, length, progress);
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
    if (line.pending() == 0 || (!ended && !line.moves_percent() && line.pending() < kStepBytes)) {
      failure = line.land();
      continue;
    }
    failure = co_await line.launch();
  }
  if (auto settled = co_await line.settle(); !failure) failure = settled;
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
