/*
 * Pins down how an errno becomes an error kind and which text an error shows. One test sends a
 * table of codes through from_errno, the other builds errors from a payload, a message, a bare
 * kind and an errno and compares what they print. The expected strings are exact, so rewording a
 * message breaks these tests.
 */
#include "core/util/io.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace io = desktop_core::util::io;
using io::ErrorKind;

namespace {
enum class TestPayload : std::uint8_t { Broken };
// The payload error's display() must return exactly this text, which ties the message to the
// overload declared beside the enum.
std::string_view display(TestPayload) { return "the test payload is broken"; }
}  // namespace

TEST(IoError, MapsErrnoValuesToKinds) {
  struct Case {
    int code;
    ErrorKind kind;
    std::string_view name;
  };
  const Case cases[] = {
      {ENOENT, ErrorKind::NotFound, "NotFound"},
      {EACCES, ErrorKind::PermissionDenied, "PermissionDenied"},
      {EPERM, ErrorKind::PermissionDenied, "PermissionDenied"},
      {EEXIST, ErrorKind::AlreadyExists, "AlreadyExists"},
      {EINTR, ErrorKind::Interrupted, "Interrupted"},
      {EINVAL, ErrorKind::InvalidInput, "InvalidInput"},
      {ENOTDIR, ErrorKind::NotADirectory, "NotADirectory"},
      {ENOTEMPTY, ErrorKind::DirectoryNotEmpty, "DirectoryNotEmpty"},
      {EROFS, ErrorKind::ReadOnlyFilesystem, "ReadOnlyFilesystem"},
      {EBUSY, ErrorKind::ResourceBusy, "ResourceBusy"},
      {ELOOP, ErrorKind::FilesystemLoop, "FilesystemLoop"},
      {EPROTO, ErrorKind::Uncategorized, "Uncategorized"},
  };
  // EACCES and EPERM share one kind, so os_code() has to keep the original number to tell them
  // apart. EPROTO covers the fallback, where a code without its own kind becomes Uncategorized.
  for (const Case& c : cases) {
    io::IoError error = io::IoError::from_errno(c.code);
    EXPECT_EQ(error.kind(), c.kind) << c.code;
    EXPECT_EQ(io::kind_name(error.kind()), c.name);
    EXPECT_EQ(error.os_code(), c.code);
  }
}

TEST(IoError, DisplaysItsPayloadMessageSystemTextOrKind) {
  auto with_payload = io::IoError::with_payload(ErrorKind::InvalidData, TestPayload::Broken);
  EXPECT_EQ(with_payload.display(), "the test payload is broken");
  ASSERT_NE(with_payload.payload_as<TestPayload>(), nullptr);
  EXPECT_EQ(*with_payload.payload_as<TestPayload>(), TestPayload::Broken);
  // Asking for a type other than the stored one gives null.
  EXPECT_EQ(with_payload.payload_as<int>(), nullptr);

  EXPECT_EQ(io::IoError(ErrorKind::InvalidInput, "no file name").display(), "no file name");
  EXPECT_EQ(io::IoError(ErrorKind::PermissionDenied).display(), "permission denied");
  EXPECT_EQ(io::IoError(ErrorKind::PermissionDenied).payload_as<TestPayload>(), nullptr);
  EXPECT_EQ(io::IoError::from_errno(ENOENT).display(), "No such file or directory (os error 2)");
  EXPECT_EQ(io::IoError::from_errno(ENOENT).debug(), "Os { code: 2, kind: NotFound }");
  EXPECT_EQ(io::kind_description(ErrorKind::NotFound), "entity not found");
}
