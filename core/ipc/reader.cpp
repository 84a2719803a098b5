#include "core/ipc/reader.hpp"

#include <cstring>
#include <exception>
#include <iterator>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "core/ipc/frame.hpp"
#include "core/ipc/ordered_checks.hpp"
#include "core/ipc/read_pool.hpp"
#include "core/json/reader.hpp"
#include "core/log/log.hpp"
#include "core/ipc/race.hpp"
#include "core/rt/spawn.hpp"

namespace desktop_core::ipc::reader {

namespace asio = boost::asio;
using lifecycle::CloseReason;
using lifecycle::DeathReason;

namespace {

constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kParserDepth = 64;
// Entries the list of one read's frames keeps between reads (a read of tiny frames may hold thousands).
constexpr std::size_t kKeptFrames = 256;

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kSaturated - b ? kSaturated : a + b; }

DeathReason classify(json::ParseCode code) {
  switch (code) {
    case json::ParseCode::invalid_utf8: return DeathReason::invalid_utf8;
    case json::ParseCode::ill_formed_string: return DeathReason::ill_formed_string;
    case json::ParseCode::ill_formed_number: return DeathReason::ill_formed_number;
    case json::ParseCode::ill_formed_key: return DeathReason::ill_formed_key;
    case json::ParseCode::too_deep: return DeathReason::too_deep;
    case json::ParseCode::over_limit: return DeathReason::control_overflow;
    case json::ParseCode::invalid_json:
    case json::ParseCode::repeated_key: break;
  }
  return DeathReason::invalid_json;
}

}  // namespace

// ---- message check ----

std::expected<Parsed, DeathReason> parse_control(std::string_view payload, std::uint64_t estimate_limit) {
  json::Options options;
  options.cost_limit = estimate_limit;
  options.max_depth = kParserDepth;
  options.duplicates = json::Duplicates::keep_last;
  options.order = json::MemberOrder::by_key;
  // Integers a double cannot hold exactly stop posing as integers. The value check below ignores numbers, so
  // converting them while parsing gives the same result as converting after it.
  options.wide_integers_as_f64 = true;
  std::uint64_t cost = 0;
  options.cost_counted = &cost;
  auto parsed = json::parse(payload, options);  // checks UTF-8 over the whole payload first
  if (!parsed) return std::unexpected(classify(parsed.error().code));
  auto measure = frame::check_value(*parsed);
  if (!measure) return std::unexpected(measure.error());
  return Parsed{std::move(*parsed), *measure, cost};
}

namespace {

// The first quote or backslash at or after `p`, or `end`.
const char* quote_or_backslash(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i bslash = _mm_set1_epi8('\\');
  auto hits = [&](const char* at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    return _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, bslash));
  };
  while (end - p >= 64) {
    const __m128i any = _mm_or_si128(_mm_or_si128(hits(p), hits(p + 16)), _mm_or_si128(hits(p + 32), hits(p + 48)));
    if (_mm_movemask_epi8(any) != 0) break;
    p += 64;
  }
  while (end - p >= 16) {
    const int mask = _mm_movemask_epi8(hits(p));
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end && *p != '"' && *p != '\\') ++p;
  return p;
}

}  // namespace

std::uint64_t estimate(std::string_view text) {
  std::uint64_t total = sat_add(32, text.size());
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    switch (*p++) {
      case ',': total = sat_add(total, 32); break;
      case '[': total = sat_add(total, 128); break;
      case '{': total = sat_add(total, 632); break;
      case '"':
        // Skip the string: up to its closing quote, stepping over escapes.
        for (;;) {
          p = quote_or_backslash(p, end);
          if (p == end) return total;
          if (*p++ == '"') break;
          if (p++ == end) return total;  // the escaped byte
        }
        break;
      default: break;
    }
  }
  return total;
}

// ---- control inbox ----

std::uint64_t Inbox::room() const {
  std::lock_guard guard(lock_);
  return queued_ >= kInboxBudget ? 0 : kInboxBudget - queued_;
}

std::optional<DeathReason> Inbox::push(std::string_view text, Wake wake) {
  // A small text that would expand into a large tree is refused before the tree is built: the parse counts the
  // estimate as it reads and stops once it passes the room.
  const std::uint64_t room_now = room();
  return queue(text, parse_control(text, room_now), room_now, wake);
}

std::optional<DeathReason> Inbox::push_checked(std::string_view text, std::expected<Parsed, DeathReason> checked,
                                               Wake wake) {
  return queue(text, std::move(checked), room(), wake);
}

std::optional<DeathReason> Inbox::queue(std::string_view text, std::expected<Parsed, DeathReason> checked,
                                        std::uint64_t room_then, Wake wake) {
  // A text that fails to parse first is counted whole, so that it still answers control_overflow when its
  // estimate passes the room.
  if (!checked) {
    if (checked.error() != DeathReason::control_overflow && estimate(text) > room_then) {
      return DeathReason::control_overflow;
    }
    return checked.error();
  }
  if (checked->estimate > room_then || checked->measure > room_then) return DeathReason::control_overflow;
  {
    std::lock_guard guard(lock_);
    if (closed_ || abandoned_) return std::nullopt;
    if (queued_ + checked->measure > kInboxBudget) return DeathReason::control_overflow;
    queued_ += checked->measure;
    queue_.push_back(std::move(*checked));
    if (wake == Wake::later) {
      wake_due_.store(true, std::memory_order_relaxed);
      return std::nullopt;
    }
    wake_due_.store(false, std::memory_order_relaxed);
  }
  wake_.notify_one();
  return std::nullopt;
}

void Inbox::wake() {
  if (wake_due_.exchange(false, std::memory_order_acq_rel)) wake_.notify_one();
}

void Inbox::close() {
  {
    std::lock_guard guard(lock_);
    closed_ = true;
  }
  wake_.notify_one();
  wake_.notify_waiters();
}

void Inbox::abandon() {
  std::deque<Parsed> dropped;
  {
    std::lock_guard guard(lock_);
    abandoned_ = true;
    dropped.swap(queue_);
    queued_ = 0;
  }
}

asio::awaitable<std::optional<json::Value>> Inbox::recv_one() {
  for (;;) {
    {
      std::unique_lock guard(lock_);
      if (!queue_.empty()) {
        Parsed first = std::move(queue_.front());
        queue_.pop_front();
        queued_ -= first.measure;
        guard.unlock();
        co_return std::move(first.value);
      }
      if (closed_) co_return std::nullopt;
    }
    if (co_await wake_.notified() == rt::WaitStatus::cancelled) co_return std::nullopt;
  }
}

asio::awaitable<std::vector<json::Value>> Inbox::recv_batch() {
  for (;;) {
    std::vector<json::Value> batch;
    {
      std::lock_guard guard(lock_);
      if (!queue_.empty()) {
        batch.reserve(queue_.size());
        for (Parsed& message : queue_) {
          queued_ -= message.measure;
          batch.push_back(std::move(message.value));
        }
        queue_.clear();
      } else if (closed_) {
        co_return batch;
      }
    }
    if (!batch.empty()) co_return batch;
    if (co_await wake_.notified() == rt::WaitStatus::cancelled) co_return batch;
  }
}

bool Inbox::closed() const {
  std::lock_guard guard(lock_);
  return closed_;
}

std::uint64_t Inbox::queued_bytes() const {
  std::lock_guard guard(lock_);
  return queued_;
}

std::size_t Inbox::size() const {
  std::lock_guard guard(lock_);
  return queue_.size();
}

InboxConsumer& InboxConsumer::operator=(InboxConsumer&& other) noexcept {
  if (this != &other) {
    if (inbox_) inbox_->abandon();
    inbox_ = std::move(other.inbox_);
  }
  return *this;
}

InboxConsumer::~InboxConsumer() {
  if (inbox_) inbox_->abandon();
}

// ---- channel queues ----

ChannelItem ChannelItem::of_message(Parsed parsed) {
  return ChannelItem{Kind::message, std::move(parsed.value), {}, parsed.measure};
}

ChannelItem ChannelItem::of_data(std::string payload) {
  const std::uint64_t size = payload.size() + kDataItemOverhead;
  return ChannelItem{Kind::data, {}, std::move(payload), size};
}

ChannelInbox::Pop ChannelInbox::pop() {
  Pop out{PopKind::empty, std::nullopt};
  {
    std::lock_guard guard(lock_);
    if (!queue_.empty()) {
      out.kind = PopKind::item;
      out.item.emplace(std::move(queue_.front()));
      queue_.pop_front();
      queued_ -= out.item->size;
    } else if (cut_) {
      cut_ = false;
      out.kind = PopKind::cut;
      return out;
    } else if (!closed_) {
      return out;
    } else if (!ended_given_) {
      ended_given_ = true;
      out.kind = PopKind::ended;
      return out;
    } else {
      out.kind = PopKind::finished;
      return out;
    }
  }
  room_.notify_one();
  return out;
}

ChannelInbox::PushResult ChannelInbox::push(ChannelItem item) {
  {
    std::lock_guard guard(lock_);
    if (closed_) return PushResult::dropped;
    if (queued_ + item.size > kChannelInboxBudget) return PushResult::over_budget;
    queued_ += item.size;
    queue_.push_back(std::move(item));
  }
  data_.notify_one();
  return PushResult::pushed;
}

ChannelInbox::Room ChannelInbox::room_for(std::uint64_t size) const {
  std::lock_guard guard(lock_);
  return Room{closed_, size <= kChannelInboxBudget && queued_ + size <= kChannelInboxBudget};
}

void ChannelInbox::close(bool cut) {
  {
    std::lock_guard guard(lock_);
    if (closed_) return;
    closed_ = true;
    cut_ = cut;
  }
  data_.notify_one();
  room_.notify_one();
}

bool ChannelInbox::closed() const {
  std::lock_guard guard(lock_);
  return closed_;
}

std::uint64_t ChannelInbox::queued_bytes() const {
  std::lock_guard guard(lock_);
  return queued_;
}

// ---- registry ----

std::expected<Registry::Opened, writer::SendCode> Registry::open() {
  std::lock_guard guard(lock_);
  if (closed_) return std::unexpected(writer::SendCode::closed);
  if (last_ == std::numeric_limits<std::uint32_t>::max()) return std::unexpected(writer::SendCode::no_such_channel);
  ++last_;
  auto inbox = std::make_shared<ChannelInbox>();
  open_.emplace(last_, inbox);
  return Opened{last_, std::move(inbox)};
}

std::shared_ptr<ChannelInbox> Registry::find(std::uint32_t channel) const {
  std::lock_guard guard(lock_);
  auto it = open_.find(channel);
  return it == open_.end() ? nullptr : it->second;
}

std::shared_ptr<ChannelInbox> Registry::remove(std::uint32_t channel) {
  std::lock_guard guard(lock_);
  auto it = open_.find(channel);
  if (it == open_.end()) return nullptr;
  auto inbox = std::move(it->second);
  open_.erase(it);
  return inbox;
}

void Registry::close_all(const writer::WriterHandle& writer) {
  std::map<std::uint32_t, std::shared_ptr<ChannelInbox>> taken;
  {
    std::lock_guard guard(lock_);
    closed_ = true;
    taken.swap(open_);
  }
  for (auto& [channel, inbox] : taken) {
    inbox->close(false);
    writer.close_channel(channel);
  }
}

bool Registry::closed() const {
  std::lock_guard guard(lock_);
  return closed_;
}

std::size_t Registry::size() const {
  std::lock_guard guard(lock_);
  return open_.size();
}

ChannelRegistration& ChannelRegistration::operator=(ChannelRegistration&& other) noexcept {
  if (this != &other) {
    reset();
    registry_ = std::move(other.registry_);
    channel_ = std::exchange(other.channel_, 0);
  }
  return *this;
}

void ChannelRegistration::reset() {
  if (channel_ == 0) return;
  if (auto registry = registry_.lock()) {
    // Closed so that a reader waiting for room in this queue moves on at once.
    if (auto inbox = registry->remove(channel_)) inbox->close(false);
  }
  registry_.reset();
  channel_ = 0;
}

// ---- reader task ----

namespace {

// A read's control messages below this many bytes are checked by the reader itself when no check is in hand:
// handing them to another thread would cost more than it saves.
constexpr std::size_t kCheckAside = 16384;
// The most message bytes handed on and not yet checked; beyond it the reader waits for the check (the messages of
// one larger read are handed on alone).
constexpr std::size_t kCheckAhead = 2u << 20;

// Read blocks kept for reuse: enough for the reads whose messages are in the checks' hands at once.
constexpr std::size_t kKeptBlocks = 8;

// The check and queueing of control messages (Inbox::push) in the order read, beside the reader: the messages of
// one read are checked on other threads of the runtime (OrderedChecks) while the reader reads on. The reader
// settles (waits for every message handed on to be queued) before anything whose order against them shows: a
// frame of another channel, the end of the stream, a decoder fault, and a read that would wait. So a refused
// message still ends the link with its reason after the messages before it were queued, before anything after it
// is delivered, and before the reader sits in a read. Owned by the reader task and used from it only; the jobs
// share the OrderedChecks.
//
// The checks also own the reader's read block: messages are checked where they lie in it, so a block whose
// messages were handed on goes with them, and the next read takes another from the pool.
class ControlChecks {
 public:
  struct Settled {
    bool cut = false;                    // the task was cut while it waited
    std::optional<DeathReason> refused;  // the first message refused (those after it are dropped)
  };

  ControlChecks(std::shared_ptr<Inbox> inbox, rt::Executor beside)
      : inbox_(inbox),
        line_(std::make_shared<OrderedChecks>(std::move(inbox))),
        beside_(std::move(beside)),
        pool_(kReadBuffer, kKeptBlocks),
        block_(pool_.acquire()) {}

  // Where the next read goes: the current block, or a fresh one once the current one went with its messages.
  std::span<char> read_room() {
    if (block_handed_) {
      block_ = pool_.acquire();
      block_handed_ = false;
    }
    return {block_.get(), kReadBuffer};
  }

  // Adds a message of the current read (a view of the current block, or a text of its own).
  void add(frame::FrameSlice text) {
    const std::size_t size = text.payload().size();
    bytes_ += size;
    cost_ += text.held ? size : 0;
    in_block_ = in_block_ || !text.held;
    batch_.push_back(std::move(text));
  }
  // Nothing added, nothing in hand.
  bool clear() const { return batch_.empty() && !in_hand_; }

  // Hands the current read's messages on: checked here when few and nothing is in hand, else by the jobs behind
  // what they hold. Answers a refusal found so far. A panic of the check is thrown here or by settle().
  asio::awaitable<Settled> hand_on(frame::FrameDecoder& decoder) { return pass(decoder, false); }
  // Hands the current read's messages on and waits until every message is checked.
  asio::awaitable<Settled> settle(frame::FrameDecoder& decoder) { return pass(decoder, true); }

 private:
  asio::awaitable<Settled> pass(frame::FrameDecoder& decoder, bool wait) {
    Settled out;
    std::vector<std::string> spares;
    bool inline_check = false;
    for (;;) {
      OrderedChecks::State state = line_->state(spares);
      for (std::string& text : spares) decoder.recycle(std::move(text));
      spares.clear();
      if (state.panic) std::rethrow_exception(state.panic);
      out.refused = state.refused;
      if (!state.pending) in_hand_ = false;
      bool start_job = false;
      if (!out.refused && !batch_.empty()) {
        // What the batch holds: its own texts, and the whole block when a message lies in it.
        const std::size_t cost = cost_ + (in_block_ ? kReadBuffer : 0);
        if (!state.pending && (wait || bytes_ < kCheckAside)) {
          inline_check = true;
        } else if (!state.pending || state.unchecked + cost <= kCheckAhead) {
          std::shared_ptr<char[]> block;
          if (in_block_) {
            block = block_;
            block_handed_ = true;
          }
          start_job = line_->hand(batch_, std::move(block), cost);
          clear_batch();
          in_hand_ = true;
          state.pending = true;
        }
      }
      if (start_job) asio::post(beside_, [line = line_] { line->run_job(); });
      const bool busy = state.pending && (wait || !batch_.empty()) && !inline_check && !out.refused;
      if (!busy) break;
      if (co_await line_->idle().notified() == rt::WaitStatus::cancelled) {
        out.cut = true;
        co_return out;
      }
    }
    if (out.refused) clear_batch();
    if (inline_check) {
      for (frame::FrameSlice& text : batch_) {
        out.refused = inbox_->push(text.payload(), Inbox::Wake::later);
        if (out.refused) break;
        if (text.held) decoder.recycle(std::move(*text.held));
      }
      clear_batch();
    }
    co_return out;
  }

  void clear_batch() {
    batch_.clear();
    bytes_ = 0;
    cost_ = 0;
    in_block_ = false;
  }

  std::shared_ptr<Inbox> inbox_;
  std::shared_ptr<OrderedChecks> line_;
  rt::Executor beside_;
  read_pool::ReadPool pool_;
  std::shared_ptr<char[]> block_;        // the block of the current read
  bool block_handed_ = false;            // block_ went to the jobs with messages that lie in it
  std::vector<frame::FrameSlice> batch_;  // the current read's messages
  std::size_t bytes_ = 0;                // their bytes
  std::size_t cost_ = 0;                 // the bytes of those held as texts of their own
  bool in_block_ = false;                // a message of the batch lies in block_
  bool in_hand_ = false;                 // messages were handed on and not yet seen queued
};

enum class Room : std::uint8_t { go, cut, drop, stopped };

// The reader's state over one run.
class Reader {
 public:
  explicit Reader(ReaderShares shares) : s_(std::move(shares)), death_rx_(s_.death->subscribe()) {}

  // Handles one frame of a data channel (control messages go to ControlChecks); answers the death reason it
  // yields, if any. Sets `stopped_` when the task was cut.
  asio::awaitable<std::optional<DeathReason>> handle(frame::FrameSlice& f) {
    auto inbox = s_.registry->find(f.channel);
    if (!inbox) {
      s_.unknown_channels->fetch_add(1, std::memory_order_relaxed);
      co_return std::nullopt;
    }
    switch (static_cast<frame::FrameKind>(f.kind)) {
      case frame::FrameKind::message: {
        const Room first = co_await room(*inbox, estimate(f.payload()));
        if (first == Room::stopped) co_return std::nullopt;
        if (first == Room::cut) cut(f.channel);
        if (first != Room::go) co_return std::nullopt;
        auto parsed = parse_control(f.payload());
        // A malformed message is fatal even on a data channel.
        if (!parsed) co_return parsed.error();
        if (parsed->measure > kChannelInboxBudget) {
          cut(f.channel);
          co_return std::nullopt;
        }
        const Room second = co_await room(*inbox, parsed->measure);
        if (second == Room::stopped) co_return std::nullopt;
        if (second == Room::cut) cut(f.channel);
        if (second != Room::go) co_return std::nullopt;
        if (inbox->push(ChannelItem::of_message(std::move(*parsed))) == ChannelInbox::PushResult::over_budget) {
          cut(f.channel);
        }
        co_return std::nullopt;
      }
      case frame::FrameKind::data: {
        const Room r = co_await room(*inbox, f.payload().size() + kDataItemOverhead);
        if (r == Room::stopped) co_return std::nullopt;
        if (r == Room::cut) cut(f.channel);
        if (r != Room::go) co_return std::nullopt;
        if (inbox->push(ChannelItem::of_data(f.take_payload())) == ChannelInbox::PushResult::over_budget) {
          cut(f.channel);
        }
        co_return std::nullopt;
      }
      case frame::FrameKind::close: {
        if (auto removed = s_.registry->remove(f.channel)) {
          s_.writer.close_channel(f.channel);
          removed->close(false);
        }
        co_return std::nullopt;
      }
    }
    co_return std::nullopt;
  }

  // The reader's back-pressure: waits for room for `size` bytes, at most until the stall deadline that all
  // frames of the current read share.
  asio::awaitable<Room> room(ChannelInbox& inbox, std::uint64_t size) {
    for (;;) {
      if (s_.death->dead()) {
        s_.registry->close_all(s_.writer);
        co_return Room::drop;
      }
      if (size > kChannelInboxBudget) co_return Room::cut;
      const ChannelInbox::Room state = inbox.room_for(size);
      if (state.closed) co_return Room::drop;
      if (state.fits) co_return Room::go;
      s_.inbox->wake();
      if (!stall_deadline_) stall_deadline_ = rt::deadline_after(s_.clock->now(), kRoomWait);
      auto raced = co_await detail::race(inbox.room_ready(), death_rx_.changed(),
                                         s_.clock->sleep_until(*stall_deadline_));
      const rt::WaitStatus status =
          raced ? std::visit([](rt::WaitStatus st) { return st; }, *raced) : rt::WaitStatus::cancelled;
      if (status == rt::WaitStatus::cancelled) {
        stopped_ = true;
        co_return Room::stopped;
      }
      if (raced->index() == 1 && status == rt::WaitStatus::closed) co_return Room::cut;
      if (raced->index() == 2) {
        if (s_.death->dead()) {
          s_.registry->close_all(s_.writer);
          co_return Room::drop;
        }
        const ChannelInbox::Room last = inbox.room_for(size);
        if (last.fits && !last.closed) co_return Room::go;
        co_return last.closed ? Room::drop : Room::cut;
      }
    }
  }

  // Cutting ends one channel, never the link.
  void cut(std::uint32_t channel) {
    if (auto removed = s_.registry->remove(channel)) {
      s_.writer.close_channel(channel);
      removed->close(true);
    }
  }

  // The link dies with `reason` unless a reason is held; answers the reason held.
  DeathReason die(DeathReason reason) { return s_.death->record(reason); }

  // Closes the registry and the inbox and stores `result` unless a close reason is stored.
  void finish(CloseReason result) {
    s_.registry->close_all(s_.writer);
    s_.inbox->close();
    s_.close->record(result);
  }

  ReaderShares s_;
  rt::WatchReceiver<std::uint8_t> death_rx_;
  std::optional<rt::Instant> stall_deadline_;
  bool stopped_ = false;
};

// Closes the registry as soon as the link dies, while the reader may sit in a read that the worker never
// answers. Cut when the reader ends.
asio::awaitable<void> close_channels_on_death(std::shared_ptr<lifecycle::DeathCell> death,
                                              std::shared_ptr<Registry> registry, writer::WriterHandle writer) {
  auto rx = death->subscribe();
  if (co_await rx.wait_for([](std::uint8_t v) { return v != lifecycle::kNoDeath; }) == rt::WaitStatus::ready) {
    registry->close_all(writer);
  }
}

// Does the reader's closing when its task ends without its own end (cut at an await, or its frame destroyed).
struct DropGuard {
  Reader& reader;
  rt::JoinHandle<void>& watcher;
  bool ended = false;
  ~DropGuard() {
    watcher.abort();
    if (!ended) reader.finish(CloseReason::closed);
  }
};

}  // namespace

asio::awaitable<void> reader_loop(std::unique_ptr<port::ByteSource> source, ReaderShares shares) {
  Reader reader(std::move(shares));
  auto executor = co_await asio::this_coro::executor;
  rt::JoinHandle<void> watcher =
      rt::spawn(executor, close_channels_on_death(reader.s_.death, reader.s_.registry, reader.s_.writer),
                rt::PanicNote{kLogTarget, "IPC reader death watch panicked"});
  DropGuard guard{reader, watcher};
  // A cut task takes its own path below instead of an exception at its next await.
  co_await asio::this_coro::throw_if_cancelled(false);
  try {
    frame::FrameDecoder decoder;
    ControlChecks checks(reader.s_.inbox, rt::beside_task(executor));
    std::vector<frame::FrameSlice> frames;  // the frames of one read, its memory kept for the next
    CloseReason result = CloseReason::end_of_stream;
    std::optional<DeathReason> fatal;
    for (;;) {
      // The rest of a long payload is read straight into the frame (no copy from the read buffer), in reads of
      // the read buffer's size.
      const std::span<char> room = decoder.payload_room();
      const bool direct = room.size() >= kReadBuffer;
      const std::span<char> into = direct ? room.first(kReadBuffer) : checks.read_room();
      port::IoResult got = source->try_read_some(into);
      if (got.error == std::errc::operation_would_block) {
        // A read that waits comes after every message read so far is checked: a refused one ends the link now.
        const ControlChecks::Settled settled = co_await checks.settle(decoder);
        if (settled.cut) co_return;
        fatal = settled.refused;
        if (fatal) break;
        got = co_await source->read_some(into);
      }
      // The source answers cancelled only when this task was cut.
      if (got.error == std::errc::operation_canceled) co_return;
      if (got.error) {
        VQ_DEBUG(kLogTarget, "IPC reader: read error taken as the end of stream", {"kind", got.error.message()});
      }
      if (got.error || got.bytes == 0) {
        const ControlChecks::Settled settled = co_await checks.settle(decoder);
        if (settled.cut) co_return;
        fatal = settled.refused;
        if (!fatal && decoder.pending() != 0) fatal = DeathReason::truncated_frame;
        break;
      }
      std::optional<DeathReason> decoded;
      if (direct) {
        decoder.commit(got.bytes, frames);
      } else {
        decoded = decoder.push(std::string_view(into.data(), got.bytes), frames);
      }
      reader.stall_deadline_.reset();
      for (frame::FrameSlice& f : frames) {
        if (f.channel == frame::kControlChannel) {
          checks.add(std::move(f));
          continue;
        }
        // A frame of another channel comes after the messages before it.
        if (!checks.clear()) {
          const ControlChecks::Settled settled = co_await checks.settle(decoder);
          if (settled.cut) co_return;
          fatal = settled.refused;
          if (fatal) break;
        }
        fatal = co_await reader.handle(f);
        if (reader.stopped_) co_return;
        if (fatal) break;
        // A message's text is done with once it is read; its memory serves the next message.
        if (f.kind == static_cast<std::uint8_t>(frame::FrameKind::message) && f.held) {
          decoder.recycle(std::move(*f.held));
        }
      }
      if (!fatal) {
        const ControlChecks::Settled handed = co_await checks.hand_on(decoder);
        if (handed.cut) co_return;
        fatal = handed.refused;
      }
      // The consumer hears once of the messages this read checked here; the job wakes it for its own.
      reader.s_.inbox->wake();
      frames.clear();
      if (frames.capacity() > kKeptFrames) frames = {};
      if (!fatal && decoded) {
        const ControlChecks::Settled settled = co_await checks.settle(decoder);
        if (settled.cut) co_return;
        fatal = settled.refused ? settled.refused : decoded;
      }
      if (fatal) break;
    }
    if (fatal) result = lifecycle::close_from_death(reader.die(*fatal));
    guard.ended = true;
    reader.finish(result);
  } catch (const boost::system::system_error& error) {
    // A cut at an await is no panic: the guard does the closing.
    if (error.code() == asio::error::operation_aborted) co_return;
    guard.ended = true;
    const DeathReason held = reader.die(DeathReason::write_error);
    reader.finish(lifecycle::close_from_death(held));
    throw;
  } catch (...) {
    // A panic while reading: the link dies with write_error and the close reason is the death then held.
    guard.ended = true;
    const DeathReason held = reader.die(DeathReason::write_error);
    reader.finish(lifecycle::close_from_death(held));
    throw;
  }
}

}  // namespace desktop_core::ipc::reader
