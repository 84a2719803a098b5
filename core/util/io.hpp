#pragma once

// I/O failures as values. An IoError has a kind (callers decide by it; NotFound usually means absent), the
// operating system's error number when the system reported it, and for the program's own errors either a fixed
// message or a typed payload (a closed enum with a display text) that callers can test for.

#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace desktop_core::util::io {

enum class ErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  HostUnreachable,
  NetworkUnreachable,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  NetworkDown,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  FilesystemLoop,
  StaleNetworkFileHandle,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  StorageFull,
  NotSeekable,
  FilesystemQuotaExceeded,
  FileTooLarge,
  ResourceBusy,
  ExecutableFileBusy,
  Deadlock,
  CrossesDevices,
  TooManyLinks,
  InvalidFilename,
  ArgumentListTooLong,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
  Uncategorized,
};

// The kind's name as log fields and reasons show it: "NotFound", "PermissionDenied", ...
std::string_view kind_name(ErrorKind kind);
// The kind's description in words: "entity not found", "permission denied", ...
std::string_view kind_description(ErrorKind kind);
// The kind of an errno value; Uncategorized for values without one.
ErrorKind kind_from_errno(int code);

namespace detail {
// Outside the class, so that argument-dependent lookup finds the payload's display().
template <class E>
std::string payload_text(const E& payload) {
  return std::string(display(payload));
}
}  // namespace detail

class IoError {
 public:
  // An error without further detail; its text is the kind's description.
  explicit IoError(ErrorKind kind) : kind_(kind) {}
  // One of the program's own errors with a fixed message.
  IoError(ErrorKind kind, std::string message) : kind_(kind), text_(std::move(message)) {}

  // The system's error for an errno value.
  static IoError from_errno(int code);
  // The system's error for the current errno.
  static IoError last_os_error();
  // One of the program's own errors carrying a typed payload; display(payload) (found by argument-dependent
  // lookup) gives the error's text.
  template <class E>
  static IoError with_payload(ErrorKind kind, E payload) {
    IoError error(kind, detail::payload_text(payload));
    error.payload_ = std::move(payload);
    return error;
  }

  ErrorKind kind() const { return kind_; }
  // The errno value, for errors that the system reported.
  std::optional<int> os_code() const { return os_code_; }
  // The payload when it is of type E, else null.
  template <class E>
  const E* payload_as() const {
    return std::any_cast<E>(&payload_);
  }
  bool has_payload() const { return payload_.has_value(); }

  // The payload's or message's text; for a system error "<the system's text> (os error N)"; else the kind's
  // description.
  std::string display() const;
  // The case form for log fields that want it: "Os { code: 2, kind: NotFound }", "Custom { kind: InvalidData,
  // error: \"...\" }" or "Kind(NotFound)".
  std::string debug() const;

 private:
  ErrorKind kind_;
  std::optional<int> os_code_;
  std::string text_;
  std::any payload_;
};

}  // namespace desktop_core::util::io
