#pragma once

// Something other than a regular file planted where a program writes one, with the file outside it that a link
// points at, so that a test can show the outside file is never written or created through the link.
//
//   vq_test::InTheWay planted(vq_test::InTheWay::Kind::link, dir / "server.log", dir / "outside.txt");
//   ... run the code that writes server.log ...
//   EXPECT_TRUE(planted.untouched());

#include <filesystem>
#include <string>
#include <string_view>

namespace vq_test {

class InTheWay {
 public:
  enum class Kind {
    link,           // a symbolic link to an existing file outside
    dangling_link,  // a symbolic link to a file outside that does not exist
    directory,      // an empty directory
    fifo,           // a FIFO that nobody reads
  };
  static constexpr Kind kAll[] = {Kind::link, Kind::dangling_link, Kind::directory, Kind::fifo};

  // Plants `kind` at `where`; for a link, `outside` gets kOutsideText (link) or stays missing (dangling link).
  InTheWay(Kind kind, std::filesystem::path where, std::filesystem::path outside);

  static constexpr std::string_view kOutsideText = "outside, not a log\n";

  // Whether `where` still holds what was planted, and the outside file still holds kOutsideText (or is still
  // missing).
  bool untouched() const;
  Kind kind() const { return kind_; }
  std::string name() const;

 private:
  Kind kind_;
  std::filesystem::path where_;
  std::filesystem::path outside_;
};

}  // namespace vq_test
