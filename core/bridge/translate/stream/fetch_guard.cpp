/*
 * Turns the steps of an answer into messages on the writer's stream and keeps them to one ending.
 * The done flag is the shared gate: fail and send_end set it, and both fail and send_frame do
 * nothing after that. Chunks, the end and the 403 answer all pass through send_frame, so a refused
 * message fails the request in one place. The destructor supplies a missing ending and then passes
 * the slot and the id on to the writer.
 */
#include "core/bridge/translate/stream/fetch_guard.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "core/ipc/wire/readers.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/util/secret.hpp"

namespace desktop_core::bridge::translate::stream {

namespace {

constexpr std::string_view kUpstreamError = "upstream_error";

// {"error": reason}, compact.
std::string forbidden_body(std::string_view reason) {
  json::Object members;
  members.push_back("error", json::Value(reason));
  auto text = json::to_compact(json::Value(std::move(members)));
  return text ? std::move(*text) : std::string();
}

}  // namespace

FetchGuard::FetchGuard(std::optional<AbortRegistration> registration, ipc::writer::TranslateStreamPort writer,
                       rt::CancelToken token, std::optional<FetchRelease> release)
    : state_(new State{std::move(registration), std::move(writer), std::move(token), std::move(release)}) {}

FetchGuard::~FetchGuard() {
  if (!state_) return;
  // Has to run while release is still set, since id() reads the id from it and would be empty
  // afterwards. After an earlier ending it does nothing.
  fail(kUpstreamError);
  state_->token.cancel();
  state_->registration.reset();
  if (state_->release) {
    // Copied because the entry that owns the text moves into the notifier below, while
    // register_stream still needs the id.
    const std::string id(state_->release->entry.id());
    // The permit and the id go back when the writer drops the notifier: once nothing of the stream waits.
    ipc::channels::Notifier release([held = std::move(*state_->release)] {});
    state_->release.reset();
    state_->writer.register_stream(id, std::move(release));
  }
  state_.reset();
}

void FetchGuard::fail(std::string_view code) {
  if (!state_ || state_->done) return;
  // Set before the message goes out and whatever becomes of it, so a second fail, the destructor's
  // included, cannot add another ending.
  state_->done = true;
  state_->token.cancel();
  const frames::ReplyPayload encoded = frames::encode_translate_fetch_error(id(), code);
  (void)state_->writer.send_terminal(id(), encoded ? std::optional(encoded->view()) : std::nullopt);
}

bool FetchGuard::send_frame(frames::ReplyPayload encoded, std::string_view fallback) {
  if (!state_ || state_->done) return false;
  if (!encoded) {
    fail(encoded.error() == frames::NoFrame::over_budget ? fallback : kUpstreamError);
    return false;
  }
  if (state_->writer.send_frame(id(), encoded->view()) != ipc::writer::SendCode::queued) {
    fail(kUpstreamError);
    return false;
  }
  return true;
}

bool FetchGuard::send_chunk(std::span<const std::uint8_t> bytes) {
  // 40000 bytes go out as pieces of 16384, 16384 and 7232. An empty span queues nothing and still
  // returns true.
  for (std::size_t at = 0; at < bytes.size(); at += kChunkBytes) {
    // Each piece's Base64 is made inside its payload, which wipes itself: no text of its own.
    const auto piece = bytes.subspan(at, std::min(kChunkBytes, bytes.size() - at));
    if (!send_frame(frames::encode_translate_fetch_chunk_of(id(), piece), kUpstreamError)) return false;
  }
  return true;
}

bool FetchGuard::send_end() {
  if (!send_frame(frames::encode_translate_fetch_end(id()), kUpstreamError)) return false;
  // Set only once the end message is queued: had send_frame refused it, fail would have ended the
  // request with an error instead.
  state_->done = true;
  state_->token.cancel();
  return true;
}

void FetchGuard::answer_forbidden(std::string_view reason) {
  const ipc::wire::Header content_type{"content-type", "application/json"};
  if (!send_frame(frames::encode_translate_fetch_headers(id(), 403, std::span(&content_type, 1)),
                  "headers_too_large")) {
    return;
  }
  const std::string body = forbidden_body(reason);
  if (send_chunk(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()))) (void)send_end();
}

}  // namespace desktop_core::bridge::translate::stream
