/*
 * Lists the MAC addresses of active adapters by two routes that meet in entries_of. list_with
 * repeats a query with growing buffers until it succeeds, then lets the walk turn the raw bytes
 * into AdapterRecord values; walk_adapters does this, checking each link before following it.
 * list_adapters fills the same records from getifaddrs instead. entries_of then filters the
 * records and writes one entry per unicast address.
 */
#include "core/net/adapters.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <map>
#include <string_view>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>

namespace desktop_core::net::adapters {

namespace {

constexpr std::size_t kFirstBytes = 16384;
constexpr std::size_t kMaxBytes = 4194304;
constexpr std::size_t kMaxWords = kMaxBytes / 8;
constexpr int kMaxCalls = 4;

AdapterListError code_error(std::uint32_t code) { return AdapterListError{AdapterListError::Case::Code, code}; }

std::string mac_text(const std::uint8_t* bytes) {
  char out[18];
  std::snprintf(out, sizeof out, "%02x:%02x:%02x:%02x:%02x:%02x", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4],
                bytes[5]);
  return std::string(out, 17);
}

}  // namespace

std::expected<std::vector<AdapterEntry>, AdapterListError> list_with(const Query& query, const Walk& walk) {
  std::vector<std::uint64_t> buffer(kFirstBytes / 8);
  for (int call = 1;; ++call) {
    const QueryAnswer answer = query(buffer);
    if (answer.result == kNoError) {
      auto records = walk(buffer);
      if (!records) return std::unexpected(records.error());
      return entries_of(*records);
    }
    if (answer.result == kNoData) return std::vector<AdapterEntry>{};
    if (answer.result != kBufferOverflow) return std::unexpected(code_error(answer.result));
    if (call == kMaxCalls || answer.size_asked > kMaxBytes) return std::unexpected(code_error(kBufferOverflow));
    // Rounds up to whole words: 20001 bytes asked become 2501 words.
    const std::size_t asked_words = (static_cast<std::size_t>(answer.size_asked) + 7) / 8;
    std::size_t next = 0;
    if (call == 1) {
      next = answer.size_asked <= kFirstBytes ? 4096 : asked_words;
    } else if (asked_words > buffer.size()) {
      next = asked_words;
    } else {
      // The size asked already fits, yet the query still overflowed, so the buffer doubles: 2501
      // words become 5002, capped at 524288.
      next = std::min(buffer.size() * 2, kMaxWords);
    }
    // Reached when the buffer is already at the cap, so another query could get no more room.
    if (next <= buffer.size() && call > 1) return std::unexpected(code_error(kBufferOverflow));
    buffer.clear();
    buffer.shrink_to_fit();
    buffer.resize(next);
  }
}

std::expected<std::vector<AdapterRecord>, AdapterListError> walk_adapters(std::span<const std::uint64_t> buffer) {
  const AdapterListError malformed{AdapterListError::Case::Malformed, 0};
  const auto* base = reinterpret_cast<const std::uint8_t*>(buffer.data());
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(base);
  const std::size_t size = buffer.size() * 8;
  // One step per 64 bytes, shared by adapters and unicast nodes: 2048 words allow 256. A link back
  // to an earlier record passes the bounds check, so this count is what ends a cycle. Records that
  // do not overlap cannot use it up, since each takes at least 64 bytes.
  std::size_t budget = buffer.size() / 8;
  // The offset of a node of `bytes` bytes at address `at`, when it lies inside the buffer.
  auto inside = [&](std::uintptr_t at, std::size_t bytes) -> std::optional<std::size_t> {
    if (at < start || at % 8 != 0) return std::nullopt;
    const std::uintptr_t offset = at - start;
    // The offset is compared with the size before the subtraction, so nothing wraps. In 16384
    // bytes, a 64-byte node fits at offset 16320 but not at 16328.
    if (offset > size || size - offset < bytes) return std::nullopt;
    return static_cast<std::size_t>(offset);
  };
  auto read_word = [&](std::size_t offset) {
    std::uint64_t v = 0;
    std::memcpy(&v, base + offset, sizeof v);
    return static_cast<std::uintptr_t>(v);
  };
  auto read_u32 = [&](std::size_t offset) {
    std::uint32_t v = 0;
    std::memcpy(&v, base + offset, sizeof v);
    return v;
  };
  std::vector<AdapterRecord> records;
  std::uintptr_t adapter = size == 0 ? 0 : start;
  while (adapter != 0) {
    if (budget == 0) return std::unexpected(malformed);
    --budget;
    auto at = inside(adapter, kAdapterRecordBytes);
    if (!at) return std::unexpected(malformed);
    AdapterRecord r;
    // Copies all eight bytes whatever the length says; entries_of uses them only when the length
    // is 6.
    std::memcpy(r.physical_address.data(), base + *at + kPhysicalAddressOffset, r.physical_address.size());
    r.physical_address_length = read_u32(*at + kPhysicalLengthOffset);
    r.if_type = read_u32(*at + kIfTypeOffset);
    r.oper_status = read_u32(*at + kOperStatusOffset);
    for (std::uintptr_t node = read_word(*at + kFirstUnicastOffset); node != 0;) {
      if (budget == 0) return std::unexpected(malformed);
      --budget;
      auto node_at = inside(node, kUnicastRecordBytes);
      if (!node_at) return std::unexpected(malformed);
      ++r.unicast_count;
      node = read_word(*node_at + kNextOffset);
    }
    records.push_back(r);
    adapter = read_word(*at + kNextOffset);
  }
  return records;
}

std::vector<AdapterEntry> entries_of(std::span<const AdapterRecord> records) {
  static constexpr std::uint8_t kZero[6] = {0, 0, 0, 0, 0, 0};
  std::vector<AdapterEntry> out;
  for (const AdapterRecord& r : records) {
    if (r.oper_status != kOperStatusUp || r.unicast_count == 0) continue;
    // An address of any length but 6, including none at all, is written as zeros; the adapter is
    // still listed.
    const AdapterEntry entry{mac_text(r.physical_address_length == 6 ? r.physical_address.data() : kZero),
                             r.if_type == kSoftwareLoopback};
    out.insert(out.end(), r.unicast_count, entry);
  }
  return out;
}

std::expected<std::vector<AdapterEntry>, AdapterListError> list_adapters() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::unexpected(code_error(static_cast<std::uint32_t>(errno)));
  // One record per interface, in the order the interfaces first appear.
  std::vector<AdapterRecord> records;
  std::map<std::string, std::size_t, std::less<>> index;
  // getifaddrs can list an interface several times, once per address, so the map leads each later
  // item back to the record made for its name.
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    auto [it, added] = index.try_emplace(a->ifa_name, records.size());
    if (added) {
      AdapterRecord r;
      const bool up = (a->ifa_flags & IFF_UP) != 0 && (a->ifa_flags & IFF_RUNNING) != 0;
      r.oper_status = up ? kOperStatusUp : 2;
      r.if_type = (a->ifa_flags & IFF_LOOPBACK) != 0 ? kSoftwareLoopback : 6;
      records.push_back(r);
    }
    // Taken after the push_back above, which may move the records and would leave an earlier
    // reference dangling.
    AdapterRecord& r = records[it->second];
    if (a->ifa_addr == nullptr) continue;
    switch (a->ifa_addr->sa_family) {
      case AF_PACKET: {
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        // The copy is clipped to the array's 8 bytes but the reported length is kept: a 20-byte
        // address stores 8 bytes, and its length of 20 makes entries_of write zeros.
        const std::size_t n = std::min<std::size_t>(ll->sll_halen, r.physical_address.size());
        std::copy_n(ll->sll_addr, n, r.physical_address.begin());
        r.physical_address_length = ll->sll_halen;
        break;
      }
      case AF_INET:
      case AF_INET6:
        ++r.unicast_count;
        break;
      default:
        break;
    }
  }
  ::freeifaddrs(list);
  return entries_of(records);
}

}  // namespace desktop_core::net::adapters
