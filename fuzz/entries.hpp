#pragma once

// One entry per parser of outside input. An entry runs the parser over one input and checks what must hold for
// every input; the fuzz targets (fuzz_<name>.cpp) and the replay test call the same entries, so a kept input
// replays exactly what the fuzzer ran.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vq_fuzz {

// What an entry found wrong with one input; none when everything held. Memory faults are left to the
// sanitizers.
using Broken = std::optional<std::string>;
using EntryFn = Broken (*)(std::string_view input);

// The first byte picks the reader's options, the rest is the text.
Broken json_reader(std::string_view input);
// The stream of worker output, cut into chunks whose sizes the input's first bytes give.
Broken frame_decoder(std::string_view input);
// One control message payload, checked as the link checks it, then given to every message reader.
Broken control_messages(std::string_view input);
// One control message payload, checked as the link checks it, then read by the bridge request parser.
Broken bridge_request(std::string_view input);
// The bytes of config.json.
Broken config_document(std::string_view input);
// The bytes of launch-state.json.
Broken launch_state(std::string_view input);
// The request never reads a file's content: the outside input is what stands in the data directory. The input
// describes entries (name, kind, age) made in a scratch directory before the sweep and the take.
Broken activation_request(std::string_view input);
// The first byte picks the budget, the rest is one text message of the speech service on a relay.
Broken relay_text(std::string_view input);
// A cloud answer: the first byte picks the reader (token body, Date header, voice ticket), the rest is the bytes.
Broken cloud_answers(std::string_view input);
// The body of a speech usage answer.
Broken usage_record(std::string_view input);
// The speech relay's byte stream read by the relay socket's reader: the first byte picks the read sizes that
// follow and how the stream ends, the rest is the stream.
Broken ws_frames(std::string_view input);
// The answer to the relay's upgrade: the first byte is the read size, the second picks the budget, the rest is
// the answer.
Broken upgrade_answer(std::string_view input);
// An HTTPS answer: the first byte is the read size, the second the body piece size, the rest is the answer.
Broken https_answer(std::string_view input);
// A health event's JSON text, as the outbox file holds one.
Broken desktop_event(std::string_view input);
// The first byte's low bit picks the platform (1 win32, 0 darwin), the rest is the bytes of a journal.json.
Broken import_journal(std::string_view input);
// The bytes of an import package, as the import mode reads them from standard input.
Broken import_package(std::string_view input);
// One message from a page to the shell's page IPC, then its payload.
Broken page_message(std::string_view input);
// The bytes of electron-cleanup.json.
Broken cleanup_state(std::string_view input);
// The first byte picks the status, the rest is the body of an ingest reply.
Broken ingest_reply(std::string_view input);
// The first byte's low bit picks the target (1 Windows, 0 macOS), the rest is the body of an update manifest.
Broken update_manifest(std::string_view input);
// The bytes of stage-refusal.json.
Broken refusal_mark(std::string_view input);

struct Entry {
  // The target fuzz_<name>, its seeds in fuzz/corpus/<name>/, its kept inputs in fuzz/regressions/<name>/.
  std::string_view name;
  EntryFn run;
};

inline constexpr auto kEntries = std::to_array<Entry>({
    {"json", json_reader},
    {"frame", frame_decoder},
    {"messages", control_messages},
    {"bridge_request", bridge_request},
    {"config", config_document},
    {"launch_state", launch_state},
    {"activation_request", activation_request},
    {"relay_text", relay_text},
    {"cloud_answers", cloud_answers},
    {"usage_record", usage_record},
    {"ws_frames", ws_frames},
    {"upgrade_answer", upgrade_answer},
    {"https_answer", https_answer},
    {"desktop_event", desktop_event},
    {"import_journal", import_journal},
    {"import_package", import_package},
    {"page_message", page_message},
    {"cleanup_state", cleanup_state},
    {"ingest_reply", ingest_reply},
    {"update_manifest", update_manifest},
    {"refusal_mark", refusal_mark},
});

// The body of a target's LLVMFuzzerTestOneInput: runs the entry and, when something broke, prints it and
// aborts so that the fuzzer keeps the input.
int run_target(EntryFn entry, const std::uint8_t* data, std::size_t size);

}  // namespace vq_fuzz
