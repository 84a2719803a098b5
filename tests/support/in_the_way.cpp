/*
 * Plants a link, directory or FIFO at a path and later tells whether it is still there as planted,
 * looking at the file system afresh each time. For the two links it also checks the outside path,
 * where a write through the link would show.
 */
#include "tests/support/in_the_way.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vq_test {

namespace fs = std::filesystem;

InTheWay::InTheWay(Kind kind, fs::path where, fs::path outside)
    : kind_(kind), where_(std::move(where)), outside_(std::move(outside)) {
  switch (kind_) {
    case Kind::link:
      std::ofstream(outside_, std::ios::binary) << kOutsideText;
      fs::create_symlink(outside_, where_);
      break;
    case Kind::dangling_link:
      fs::create_symlink(outside_, where_);
      break;
    case Kind::directory:
      fs::create_directory(where_);
      break;
    case Kind::fifo:
      if (::mkfifo(where_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
      break;
  }
}

bool InTheWay::untouched() const {
  std::error_code error;
  // Does not follow links, so a link replaced by a regular file is noticed. If the plant is gone,
  // the type matches no case and the answer is false.
  const fs::file_status status = fs::symlink_status(where_, error);
  switch (kind_) {
    case Kind::link: {
      std::ifstream in(outside_, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      return fs::is_symlink(status) && text.str() == kOutsideText;
    }
    case Kind::dangling_link:
      return fs::is_symlink(status) && !fs::exists(fs::symlink_status(outside_, error));
    case Kind::directory:
      // is_empty() gives false on an error, so an unreadable directory counts as touched.
      return fs::is_directory(status) && fs::is_empty(where_, error);
    case Kind::fifo:
      return fs::is_fifo(status);
  }
  return false;
}

std::string InTheWay::name() const {
  switch (kind_) {
    case Kind::link: return "a link";
    case Kind::dangling_link: return "a dangling link";
    case Kind::directory: return "a directory";
    case Kind::fifo: return "a FIFO";
  }
  return "?";
}

}  // namespace vq_test
