/*
 * Turns system error numbers into error values with a kind, and writes error values as text.
 * from_errno picks the kind through kind_from_errno and keeps the number beside it; last_os_error
 * does the same with the calling thread's errno. display and debug then choose by what the error
 * holds: the number first, then its own text, then the kind alone. Names and descriptions come
 * from one table indexed by the ErrorKind value, so the enum and the table have to change
 * together.
 */
#include "core/util/io.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace desktop_core::util::io {

namespace {

// The fixed texts of one kind: name goes into debug output, description is what display falls back
// to.
struct KindText {
  std::string_view name;
  std::string_view description;
};

// In the order of ErrorKind.
constexpr KindText kKindTexts[] = {
    {"NotFound", "entity not found"},
    {"PermissionDenied", "permission denied"},
    {"ConnectionRefused", "connection refused"},
    {"ConnectionReset", "connection reset"},
    {"HostUnreachable", "host unreachable"},
    {"NetworkUnreachable", "network unreachable"},
    {"ConnectionAborted", "connection aborted"},
    {"NotConnected", "not connected"},
    {"AddrInUse", "address in use"},
    {"AddrNotAvailable", "address not available"},
    {"NetworkDown", "network down"},
    {"BrokenPipe", "broken pipe"},
    {"AlreadyExists", "entity already exists"},
    {"WouldBlock", "operation would block"},
    {"NotADirectory", "not a directory"},
    {"IsADirectory", "is a directory"},
    {"DirectoryNotEmpty", "directory not empty"},
    {"ReadOnlyFilesystem", "read-only filesystem or storage medium"},
    {"FilesystemLoop", "filesystem loop or indirection limit (e.g. symlink loop)"},
    {"StaleNetworkFileHandle", "stale network file handle"},
    {"InvalidInput", "invalid input parameter"},
    {"InvalidData", "invalid data"},
    {"TimedOut", "timed out"},
    {"WriteZero", "write zero"},
    {"StorageFull", "no storage space"},
    {"NotSeekable", "seek on unseekable file"},
    {"FilesystemQuotaExceeded", "filesystem quota exceeded"},
    {"FileTooLarge", "file too large"},
    {"ResourceBusy", "resource busy"},
    {"ExecutableFileBusy", "executable file busy"},
    {"Deadlock", "deadlock"},
    {"CrossesDevices", "cross-device link or rename"},
    {"TooManyLinks", "too many links"},
    {"InvalidFilename", "invalid filename"},
    {"ArgumentListTooLong", "argument list too long"},
    {"Interrupted", "operation interrupted"},
    {"Unsupported", "unsupported"},
    {"UnexpectedEof", "unexpected end of file"},
    {"OutOfMemory", "out of memory"},
    {"Other", "other error"},
    {"Uncategorized", "uncategorized error"},
};
// Stops the build when a kind is added without its row, as long as Uncategorized stays the last
// kind. It compares the count alone: two rows in the wrong order would still compile and give
// wrong texts.
static_assert(std::size(kKindTexts) == static_cast<std::size_t>(ErrorKind::Uncategorized) + 1);

// A value outside the enum, which a cast can produce, gets the last row, Uncategorized, instead of
// a read past the table.
const KindText& texts(ErrorKind kind) {
  auto index = static_cast<std::size_t>(kind);
  return index < std::size(kKindTexts) ? kKindTexts[index] : kKindTexts[std::size(kKindTexts) - 1];
}

}  // namespace

// The views point at string literals, so they stay valid for the whole run.
std::string_view kind_name(ErrorKind kind) { return texts(kind).name; }
std::string_view kind_description(ErrorKind kind) { return texts(kind).description; }

// Several kinds have no errno value here, among them InvalidData, WriteZero, UnexpectedEof and
// Other; code that means one of them has to name it itself.
ErrorKind kind_from_errno(int code) {
  switch (code) {
    case E2BIG: return ErrorKind::ArgumentListTooLong;
    case EADDRINUSE: return ErrorKind::AddrInUse;
    case EADDRNOTAVAIL: return ErrorKind::AddrNotAvailable;
    case EBUSY: return ErrorKind::ResourceBusy;
    case ECONNABORTED: return ErrorKind::ConnectionAborted;
    case ECONNREFUSED: return ErrorKind::ConnectionRefused;
    case ECONNRESET: return ErrorKind::ConnectionReset;
    case EDEADLK: return ErrorKind::Deadlock;
    case EDQUOT: return ErrorKind::FilesystemQuotaExceeded;
    case EEXIST: return ErrorKind::AlreadyExists;
    case EFBIG: return ErrorKind::FileTooLarge;
    case EHOSTUNREACH: return ErrorKind::HostUnreachable;
    case EINTR: return ErrorKind::Interrupted;
    case EINVAL: return ErrorKind::InvalidInput;
    case EISDIR: return ErrorKind::IsADirectory;
    case ELOOP: return ErrorKind::FilesystemLoop;
    case ENOENT: return ErrorKind::NotFound;
    case ENOMEM: return ErrorKind::OutOfMemory;
    case ENOSPC: return ErrorKind::StorageFull;
    case ENOSYS: return ErrorKind::Unsupported;
    case EMLINK: return ErrorKind::TooManyLinks;
    case ENAMETOOLONG: return ErrorKind::InvalidFilename;
    case ENETDOWN: return ErrorKind::NetworkDown;
    case ENETUNREACH: return ErrorKind::NetworkUnreachable;
    case ENOTCONN: return ErrorKind::NotConnected;
    case ENOTDIR: return ErrorKind::NotADirectory;
    case ENOTEMPTY: return ErrorKind::DirectoryNotEmpty;
    case EPIPE: return ErrorKind::BrokenPipe;
    case EROFS: return ErrorKind::ReadOnlyFilesystem;
    case ESPIPE: return ErrorKind::NotSeekable;
    case ESTALE: return ErrorKind::StaleNetworkFileHandle;
    case ETIMEDOUT: return ErrorKind::TimedOut;
    case ETXTBSY: return ErrorKind::ExecutableFileBusy;
    case EXDEV: return ErrorKind::CrossesDevices;
    // Both refusals become one kind; the number that from_errno stores still tells them apart.
    case EACCES:
    case EPERM: return ErrorKind::PermissionDenied;
    // On Linux EWOULDBLOCK is the same number as EAGAIN, so a case of its own would be a duplicate
    // label.
    case EAGAIN: return ErrorKind::WouldBlock;
    // Numbers without a case, such as EIO, lose no detail in from_errno: the code is kept, and
    // display still gives the system's text for it.
    default: return ErrorKind::Uncategorized;
  }
}

IoError IoError::from_errno(int code) {
  IoError error(kind_from_errno(code));
  error.os_code_ = code;
  return error;
}

// Call it straight after the failed call, because another library or system call in between may
// overwrite errno.
IoError IoError::last_os_error() { return from_errno(errno); }

std::string IoError::display() const {
  if (os_code_) {
    char buffer[256];
    // This is the GNU form of strerror_r, which returns the text and may leave buffer unused, so
    // the returned pointer is what gets printed. For ENOENT the result is "No such file or
    // directory (os error 2)" in the C locale.
    const char* text = strerror_r(*os_code_, buffer, sizeof buffer);
    return fmt::format("{} (os error {})", text, *os_code_);
  }
  // An empty text counts as none, so the message falls back to the kind's description.
  if (!text_.empty()) return text_;
  return std::string(kind_description(kind_));
}

std::string IoError::debug() const {
  // Doubled braces are how fmt writes a literal brace: ENOENT gives Os { code: 2, kind: NotFound
  // }.
  if (os_code_) return fmt::format("Os {{ code: {}, kind: {} }}", *os_code_, kind_name(kind_));
  if (!text_.empty()) return fmt::format("Custom {{ kind: {}, error: \"{}\" }}", kind_name(kind_), text_);
  return fmt::format("Kind({})", kind_name(kind_));
}

}  // namespace desktop_core::util::io
