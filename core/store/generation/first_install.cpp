#include "core/store/generation/first_install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/json/reader.hpp"
#include "core/log/log.hpp"
#include "core/store/atomic_file.hpp"

namespace desktop_core::store::generation::first_install {

namespace {
namespace fs = std::filesystem;
using util::io::ErrorKind;
using util::io::IoError;
}  // namespace

std::string FirstInstallError::display() const {
  switch (error) {
    case Case::NotFresh:
      return "the profile is no longer fresh";
    case Case::ImportLockBusy:
      return "import lock busy";
    case Case::ImportLockUnavailable:
      return "import lock unavailable";
    case Case::ForeignDataRoot:
      return "dependencies of another data root";
    case Case::RandomUnavailable:
      return "random source unavailable for a generation id";
    case Case::NoFreeGenerationId:
      return "no free generation id after the attempt limit";
    case Case::LeftoverNotOwn:
      return "a first install's leftover is not provably its own";
    case Case::BuildFailed:
      return "the generation could not be built";
    case Case::FileOperation:
      return "first install file operation failed";
  }
  return {};
}

IntentState read_intent(const fs::path& data_dir) {
  const IntentState unusable{IntentState::Kind::Unusable, {}};
  auto read = atomic_file::read_capped(data_dir / kIntentFile, kIntentCap);
  if (!read) return unusable;
  if (!*read) return {IntentState::Kind::Absent, {}};
  auto parsed = json::parse((*read)->view());
  (*read)->wipe();
  if (!parsed) return unusable;
  const json::Value* id = parsed->find("id");
  if (id == nullptr || id->if_string() == nullptr || !is_generation_id(*id->if_string())) return unusable;
  return {IntentState::Kind::Id, *id->if_string()};
}

std::expected<void, IoError> remove_intent(const fs::path& data_dir) {
  if (::unlink((data_dir / kIntentFile).c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(IoError::last_os_error());
  }
  return {};
}

}  // namespace desktop_core::store::generation::first_install
