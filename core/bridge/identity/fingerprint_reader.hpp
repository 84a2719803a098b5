#pragma once

// The machine fingerprint source, opaque to the assembly that hands it to the bridge set, and the one interface
// behind it: the reader, which the shell implements over the stored fingerprint and the network adapter list.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace desktop_core::bridge::identity {

// The machine fingerprint source; opaque to the assembly.
class FingerprintSource {
 public:
  virtual ~FingerprintSource() = default;
};

enum class ReadFailure : std::uint8_t {
  no_usable_adapter,   // no adapter that is up has a hardware address other than loopback or all zeros
  adapters_unreadable, // the adapter list could not be read
  no_reader,           // the bridge set was built without a reader
};

// "no usable network adapter", "the network adapter list could not be read", "no fingerprint reader".
std::string_view display(ReadFailure failure);

// Shared by every read; thread-safe. The fingerprint it answers is a key of this machine: never logged, never
// sent.
class FingerprintReader : public FingerprintSource {
 public:
  // Blocks (system calls): runs on the blocking pool only. Answers 64 lower-case hex digits, or why it cannot.
  virtual std::expected<std::string, ReadFailure> read() const = 0;

  // Every read fails with no_reader.
  static std::shared_ptr<const FingerprintReader> null_object();
};

}  // namespace desktop_core::bridge::identity
