#pragma once

// Buffers for bytes that must not outlive their use: secrets (tokens, vault values) and the raw bytes of state
// files. Every buffer such a type owns is overwritten with zeros over its whole capacity before it goes back to
// the allocator, on growth as well as on destruction. A secret prints as "<redacted>" wherever it is formatted.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <new>
#include <ostream>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/core.h>

namespace desktop_core::util::secret {

// Zeroes n bytes at p in a way the optimiser keeps (OPENSSL_cleanse).
void wipe(void* p, std::size_t n) noexcept;

// An allocator that wipes every block it frees. Stateless: all instances are equal.
template <class T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    wipe(p, n * sizeof(T));
    ::operator delete(p);
  }

  template <class U>
  friend bool operator==(const WipingAllocator&, const WipingAllocator<U>&) noexcept {
    return true;
  }
};

// An owned byte buffer that is wiped before every release. Copies are independent buffers, each wiped in turn;
// a moved-from buffer is empty. Comparison takes time that depends only on the lengths.
class SecretBytes {
 public:
  using Storage = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

  SecretBytes() = default;
  // size zero bytes.
  explicit SecretBytes(std::size_t size) : bytes_(size, 0) {}
  explicit SecretBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  explicit SecretBytes(std::string_view text) : bytes_(text.begin(), text.end()) {}
  SecretBytes(std::initializer_list<std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t size() const noexcept { return bytes_.size(); }
  std::size_t capacity() const noexcept { return bytes_.capacity(); }
  bool empty() const noexcept { return bytes_.empty(); }
  std::uint8_t* data() noexcept { return bytes_.data(); }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  std::uint8_t& operator[](std::size_t i) noexcept { return bytes_[i]; }
  std::uint8_t operator[](std::size_t i) const noexcept { return bytes_[i]; }
  auto begin() noexcept { return bytes_.begin(); }
  auto end() noexcept { return bytes_.end(); }
  auto begin() const noexcept { return bytes_.begin(); }
  auto end() const noexcept { return bytes_.end(); }

  std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }
  std::span<std::uint8_t> mutable_bytes() noexcept { return bytes_; }
  // The bytes as text (no check of their encoding).
  std::string_view view() const noexcept {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }

  void reserve(std::size_t n) { bytes_.reserve(n); }
  // Growing adds zero bytes; shrinking wipes the bytes cut off (the capacity stays).
  void resize(std::size_t n);
  void append(std::span<const std::uint8_t> more) { bytes_.insert(bytes_.end(), more.begin(), more.end()); }
  void append(std::string_view more) { bytes_.insert(bytes_.end(), more.begin(), more.end()); }
  void push_back(std::uint8_t byte) { bytes_.push_back(byte); }
  // Zeroes the whole capacity and empties the buffer (the capacity stays for reuse).
  void wipe() noexcept;

  friend bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept;
  // Prints "<redacted>" (also what gtest and log fields show).
  friend std::ostream& operator<<(std::ostream& out, const SecretBytes&);

 private:
  Storage bytes_;
};

// Equal lengths and equal bytes, compared without an early exit.
bool equal_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;

}  // namespace desktop_core::util::secret

template <>
struct fmt::formatter<desktop_core::util::secret::SecretBytes> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const desktop_core::util::secret::SecretBytes&, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(std::string_view("<redacted>"), ctx);
  }
};
