#pragma once

// The hardware addresses of this computer's active network adapters, for the device identity of the cloud
// requests: one entry per unicast address of every adapter that is up.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace desktop_core::net::adapters {

struct AdapterEntry {
  std::string mac;  // six bytes as lower-case hex pairs joined by ":"; "00:00:00:00:00:00" without one
  bool loopback = false;

  friend bool operator==(const AdapterEntry&, const AdapterEntry&) = default;
};

// The platform call's error code (kBufferOverflow when no buffer was large enough), or a list that does not stay
// inside its buffer.
struct AdapterListError {
  enum class Case : std::uint8_t { Code, Malformed };
  Case error = Case::Code;
  std::uint32_t code = 0;

  friend bool operator==(const AdapterListError&, const AdapterListError&) = default;
};

inline constexpr std::uint32_t kNoError = 0;
inline constexpr std::uint32_t kBufferOverflow = 111;
inline constexpr std::uint32_t kNoData = 232;
inline constexpr std::uint32_t kSoftwareLoopback = 24;
inline constexpr std::uint32_t kOperStatusUp = 1;

// What the walk copies of one adapter.
struct AdapterRecord {
  std::array<std::uint8_t, 8> physical_address{};
  std::uint32_t physical_address_length = 0;
  std::uint32_t unicast_count = 0;
  std::uint32_t if_type = 0;
  std::uint32_t oper_status = 0;
};

// One call of the platform query into a buffer of 64-bit words (empty: no buffer): its result and the size in
// bytes it asks for.
struct QueryAnswer {
  std::uint32_t result = kNoError;
  std::uint32_t size_asked = 0;
};
using Query = std::function<QueryAnswer(std::span<std::uint64_t> buffer)>;
// Reads the adapters out of a filled buffer.
using Walk = std::function<std::expected<std::vector<AdapterRecord>, AdapterListError>(std::span<const std::uint64_t>)>;

// The layout of the platform's adapter list (IP_ADAPTER_ADDRESSES_LH and IP_ADAPTER_UNICAST_ADDRESS_LH on 64-bit
// Windows): record sizes and the byte offsets of the fields the walk reads.
inline constexpr std::size_t kAdapterRecordBytes = 448;
inline constexpr std::size_t kUnicastRecordBytes = 64;
inline constexpr std::size_t kNextOffset = 8;
inline constexpr std::size_t kFirstUnicastOffset = 24;
inline constexpr std::size_t kPhysicalAddressOffset = 80;
inline constexpr std::size_t kPhysicalLengthOffset = 88;
inline constexpr std::size_t kIfTypeOffset = 100;
inline constexpr std::size_t kOperStatusOffset = 104;

// The checked walk of a filled buffer: the list starts at the buffer's first byte; every record and every
// unicast node must lie wholly inside the buffer and be 8-byte aligned, and the walk takes at most one step per
// 64 bytes of buffer. Any Next link that breaks this answers Malformed. No pointer is ever followed unchecked.
std::expected<std::vector<AdapterRecord>, AdapterListError> walk_adapters(std::span<const std::uint64_t> buffer);

// The buffer growth around the query: 16 KiB first, then the size asked (whole words; 32 KiB when it asked for
// no more than 16 KiB), then the larger of the size asked and twice the buffer (at most 4 MiB); at most four
// calls; a size asked above 4 MiB fails with kBufferOverflow at once; kNoData is the empty list.
std::expected<std::vector<AdapterEntry>, AdapterListError> list_with(const Query& query, const Walk& walk);

// The entries of the records: adapters that are up and have unicast addresses, each repeated once per address.
std::vector<AdapterEntry> entries_of(std::span<const AdapterRecord> records);

// This computer's adapters. On Linux from getifaddrs: interfaces that are up and running, their link-layer
// address, the loopback flag, one entry per IPv4 or IPv6 address.
std::expected<std::vector<AdapterEntry>, AdapterListError> list_adapters();

}  // namespace desktop_core::net::adapters
