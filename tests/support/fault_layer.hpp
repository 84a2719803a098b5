#pragma once

// The in-process fault layer under the store's and the import's own calls: the file operations that change the
// disk (through the file-fault points of core/util/crash_point.hpp, compiled in every test build) and the vault
// operations of a wrapped credential store, counted in call order on the thread that made the layer, so that a
// test can make the n-th one fail as the disk or the vault would:
//
//   vq_test::FaultLayer faults;
//   run_the_step();                       // counts: faults.count(), faults.ops()
//   faults.reset();
//   faults.fail_at(3);                    // the third operation from now fails with its own failure
//   run_the_step();
//
// Also the trace of the crash points that a run passes. One layer and one trace at a time per process; each puts
// back what it replaced when it goes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/credential_store.hpp"
#include "core/util/crash_point.hpp"

namespace vq_test {

class FaultLayer {
 public:
  enum class Op : std::uint8_t { create, write, sync, dir_sync, rename, remove, make_dir, vault_set, vault_delete };
  // "create", ..., "vault_set", "vault_delete".
  static std::string_view name(Op op);
  // The failure an operation of this kind meets when it fails for real: ENOSPC creating, writing or making a
  // directory; EACCES renaming or removing; EIO syncing a file or a directory; for the vault, the store's
  // platform failure ("Windows error code 5").
  static int natural_error(Op op);

  FaultLayer();
  ~FaultLayer();
  FaultLayer(const FaultLayer&) = delete;
  FaultLayer& operator=(const FaultLayer&) = delete;

  // The n-th operation counted from now on (1 is the next) fails, with `error` (an errno value; a vault
  // operation fails with the platform failure whatever it is) or with its kind's natural_error. Only that one.
  void fail_at(std::size_t n, std::optional<int> error = std::nullopt);
  // Forgets the armed failure and the operations counted so far.
  void reset();
  std::size_t count() const;
  std::vector<Op> ops() const;
  // The armed failure was met: the operation it names, or none.
  std::optional<Op> failed() const;

  // A credential store over `inner` whose set and remove are counted and fail as armed; a failed one changes
  // nothing.
  std::shared_ptr<desktop_core::store::credential_store::CredentialStore> over(
      std::shared_ptr<desktop_core::store::credential_store::CredentialStore> inner) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  desktop_core::util::crash_point::FileFaults previous_;
};

// Records every crash point this process passes, in order.
class CrashPointTrace {
 public:
  CrashPointTrace();
  ~CrashPointTrace();
  CrashPointTrace(const CrashPointTrace&) = delete;
  CrashPointTrace& operator=(const CrashPointTrace&) = delete;

  std::vector<std::string> points() const;
  void clear();

  struct State;

 private:
  std::shared_ptr<State> state_;
  desktop_core::util::crash_point::Observer previous_;
};

}  // namespace vq_test
