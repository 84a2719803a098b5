/*
 * Makes one chosen operation of the creating thread fail, and separately records the crash points
 * that are passed. The file hook and the stores made by over() feed one shared State, so file and
 * credential operations share a single numbering; fail_at() arms a position in it and failed()
 * tells whether it was reached. FaultLayer and CrashPointTrace each replace a hook while they live
 * and then put the former one back, so objects of the same type must be destroyed in reverse order
 * of creation.
 */
#include "tests/support/fault_layer.hpp"

#include <cerrno>
#include <mutex>
#include <thread>
#include <utility>

namespace vq_test {

namespace cp = desktop_core::util::crash_point;
namespace cs = desktop_core::store::credential_store;
using desktop_core::util::secret::SecretBytes;

// Shared by the layer, its hook and its stores, so a store may outlive the layer.
struct FaultLayer::State {
  std::thread::id owner = std::this_thread::get_id();
  mutable std::mutex mutex;
  std::vector<Op> ops;             // guarded by mutex
  std::optional<std::size_t> armed;  // guarded by mutex: the index in ops that fails
  std::optional<int> error;        // guarded by mutex
  std::optional<Op> failed;        // guarded by mutex

  // 0 to go on, else the errno value the operation fails with. Operations of other threads are not counted.
  int count(Op op) {
    // Returns before the push, so a background thread cannot shift the position that fail_at()
    // chose. The owner is fixed at construction and needs no mutex.
    if (std::this_thread::get_id() != owner) return 0;
    std::lock_guard lock(mutex);
    ops.push_back(op);
    // Compared after the push, so armed counts from 1. With three operations logged, fail_at(1)
    // sets 4 and the next one fails; later sizes are above 4, so it fails once.
    if (!armed || *armed != ops.size()) return 0;
    failed = op;
    return error.value_or(natural_error(op));
  }
};

namespace {

FaultLayer::Op op_of(cp::FileOp op) {
  switch (op) {
    case cp::FileOp::create: return FaultLayer::Op::create;
    case cp::FileOp::write: return FaultLayer::Op::write;
    case cp::FileOp::sync: return FaultLayer::Op::sync;
    case cp::FileOp::dir_sync: return FaultLayer::Op::dir_sync;
    case cp::FileOp::rename: return FaultLayer::Op::rename;
    case cp::FileOp::remove: return FaultLayer::Op::remove;
    case cp::FileOp::make_dir: return FaultLayer::Op::make_dir;
  }
  return FaultLayer::Op::write;
}

// The errno value from count() is not passed on: for a store it matters only that it is not 0.
cs::StoreError platform_failure() {
  return cs::StoreError{cs::StoreErrorCase::PlatformFailure, "Windows error code 5", {}};
}

class FaultyStore final : public cs::CredentialStore {
 public:
  FaultyStore(std::shared_ptr<FaultLayer::State> state, std::shared_ptr<cs::CredentialStore> inner)
      : state_(std::move(state)), inner_(std::move(inner)) {}

  // Reads are not counted and so never move the armed position.
  std::expected<SecretBytes, cs::StoreError> get(const cs::EntrySpec& entry) override { return inner_->get(entry); }
  std::expected<void, cs::StoreError> set(const cs::EntrySpec& entry, std::span<const std::uint8_t> value) override {
    // A failed set stops here, so the inner store keeps what it had.
    if (state_->count(FaultLayer::Op::vault_set) != 0) return std::unexpected(platform_failure());
    return inner_->set(entry, value);
  }
  std::expected<void, cs::StoreError> remove(const cs::EntrySpec& entry) override {
    if (state_->count(FaultLayer::Op::vault_delete) != 0) return std::unexpected(platform_failure());
    return inner_->remove(entry);
  }

 private:
  std::shared_ptr<FaultLayer::State> state_;
  std::shared_ptr<cs::CredentialStore> inner_;
};

}  // namespace

std::string_view FaultLayer::name(Op op) {
  switch (op) {
    case Op::create: return "create";
    case Op::write: return "write";
    case Op::sync: return "sync";
    case Op::dir_sync: return "dir_sync";
    case Op::rename: return "rename";
    case Op::remove: return "remove";
    case Op::make_dir: return "make_dir";
    case Op::vault_set: return "vault_set";
    case Op::vault_delete: return "vault_delete";
  }
  return "op";
}

int FaultLayer::natural_error(Op op) {
  switch (op) {
    case Op::create:
    case Op::write:
    case Op::make_dir: return ENOSPC;
    case Op::rename:
    case Op::remove: return EACCES;
    case Op::sync:
    case Op::dir_sync:
    case Op::vault_set:
    case Op::vault_delete: return EIO;
  }
  return EIO;
}

FaultLayer::FaultLayer() : state_(std::make_shared<State>()) {
  // The hook captures the state, not this. The former hook is kept but not called meanwhile.
  previous_ = cp::set_file_faults([state = state_](cp::FileOp op) { return state->count(op_of(op)); });
}

FaultLayer::~FaultLayer() { cp::set_file_faults(std::move(previous_)); }

// Counts from now: n = 1 is the next operation, while n = 0 names a position already passed and
// fails nothing. Arming again replaces the earlier choice.
void FaultLayer::fail_at(std::size_t n, std::optional<int> error) {
  std::lock_guard lock(state_->mutex);
  state_->armed = state_->ops.size() + n;
  state_->error = error;
  state_->failed.reset();
}

void FaultLayer::reset() {
  std::lock_guard lock(state_->mutex);
  state_->ops.clear();
  state_->armed.reset();
  state_->error.reset();
  state_->failed.reset();
}

std::size_t FaultLayer::count() const {
  std::lock_guard lock(state_->mutex);
  return state_->ops.size();
}

std::vector<FaultLayer::Op> FaultLayer::ops() const {
  std::lock_guard lock(state_->mutex);
  return state_->ops;
}

// Still empty after a run when the armed position lay beyond its last operation.
std::optional<FaultLayer::Op> FaultLayer::failed() const {
  std::lock_guard lock(state_->mutex);
  return state_->failed;
}

std::shared_ptr<cs::CredentialStore> FaultLayer::over(std::shared_ptr<cs::CredentialStore> inner) const {
  return std::make_shared<FaultyStore>(state_, std::move(inner));
}

struct CrashPointTrace::State {
  mutable std::mutex mutex;
  std::vector<std::string> points;  // guarded by mutex
};

CrashPointTrace::CrashPointTrace() : state_(std::make_shared<State>()) {
  // Points from any thread are recorded, in the order they take the lock. The text is copied
  // because a string_view does not own it.
  previous_ = cp::set_observer([state = state_](std::string_view point) {
    std::lock_guard lock(state->mutex);
    state->points.emplace_back(point);
  });
}

CrashPointTrace::~CrashPointTrace() { cp::set_observer(std::move(previous_)); }

std::vector<std::string> CrashPointTrace::points() const {
  std::lock_guard lock(state_->mutex);
  return state_->points;
}

void CrashPointTrace::clear() {
  std::lock_guard lock(state_->mutex);
  state_->points.clear();
}

}  // namespace vq_test
