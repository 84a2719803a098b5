/*
 * Tests the network adapter listing in its separate stages: a query fills a buffer, a walk turns
 * the buffer into records, and the records become entries with a hardware address and a loopback
 * flag. The first tests replace the query and the walk with scripted ones to check buffer growth
 * and error handling. One test runs the real listing on the current machine, and the last walks a
 * hand-built buffer whose links are sound or broken.
 */
#include "core/net/adapters.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>

namespace {

namespace ad = desktop_core::net::adapters;

// Answers the queued results in turn and records the buffer size of every call in bytes.
struct ScriptedQuery {
  std::deque<ad::QueryAnswer> answers;
  std::vector<std::size_t> sizes;
  // The returned function keeps a pointer to this object, so the object must outlive it. The
  // script needs an answer for each call, since taking the front of an empty queue is undefined.
  ad::Query query() {
    return [this](std::span<std::uint64_t> buffer) {
      // The buffer is counted in 64-bit words, so a request for 20000 bytes arrives as 2500 words.
      sizes.push_back(buffer.size() * 8);
      ad::QueryAnswer a = answers.front();
      answers.pop_front();
      return a;
    };
  }
};

// The address field always holds eight bytes; the length says how many of them count. Defaults
// describe an ordinary adapter, so a row names just what it varies.
ad::AdapterRecord record(std::uint32_t status, std::uint32_t addresses, std::uint32_t length, std::uint32_t type = 6) {
  ad::AdapterRecord r;
  r.physical_address = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e, 0x77, 0x88};
  r.physical_address_length = length;
  r.unicast_count = addresses;
  r.if_type = type;
  r.oper_status = status;
  return r;
}

// Ignores the buffer and answers the given records, which lets the growth test run without a real
// adapter list.
ad::Walk walk_of(std::vector<ad::AdapterRecord> records) {
  return [records](std::span<const std::uint64_t>) { return std::expected<std::vector<ad::AdapterRecord>, ad::AdapterListError>(records); };
}

TEST(AdapterList, BufferGrowth) {
  struct Case {
    const char* name;
    std::vector<ad::QueryAnswer> answers;
    std::vector<std::size_t> sizes;
    std::optional<std::uint32_t> error;
  };
  const std::uint32_t overflow = ad::kBufferOverflow;
  // Each row gives the answers, the expected buffer sizes and the final error. A request above the
  // current size is taken as it is: 16384 grows to 20000. A request that is not larger doubles the
  // buffer instead, so 16000 leads to 32768 and a repeated 20000 to 40000. Asking for 5 MiB
  // exceeds the cap of 4194304 and ends without another call, as does a further overflow at the
  // cap. After four calls the overflow is returned as the error.
  const std::vector<Case> cases = {
      {"fits", {{0, 0}}, {16384}, std::nullopt},
      {"no_data", {{ad::kNoData, 0}}, {16384}, std::nullopt},
      {"other_error", {{87, 0}}, {16384}, 87},
      {"asked_20000", {{overflow, 20000}, {0, 0}}, {16384, 20000}, std::nullopt},
      {"asked_16000", {{overflow, 16000}, {0, 0}}, {16384, 32768}, std::nullopt},
      {"asked_5_mib", {{overflow, 5 * 1024 * 1024}}, {16384}, overflow},
      {"doubles_when_asked_no_more", {{overflow, 20000}, {overflow, 20000}, {0, 0}}, {16384, 20000, 40000}, std::nullopt},
      {"four_calls_at_most",
       {{overflow, 20000}, {overflow, 20000}, {overflow, 20000}, {overflow, 20000}},
       {16384, 20000, 40000, 80000},
       overflow},
      {"no_growth_at_the_cap", {{overflow, 4194304}, {overflow, 4194304}}, {16384, 4194304}, overflow},
  };
  for (const Case& c : cases) {
    ScriptedQuery q{{c.answers.begin(), c.answers.end()}, {}};
    auto list = ad::list_with(q.query(), walk_of({record(1, 1, 6)}));
    // The sizes are compared for failing rows too, which also proves how many calls were made
    // before giving up.
    EXPECT_EQ(q.sizes, c.sizes) << c.name;
    if (c.error) {
      ASSERT_FALSE(list) << c.name;
      EXPECT_EQ(list.error(), (ad::AdapterListError{ad::AdapterListError::Case::Code, *c.error})) << c.name;
    } else {
      EXPECT_TRUE(list) << c.name;
    }
  }
}

TEST(AdapterList, EntriesFromRecords) {
  const std::vector<ad::AdapterRecord> records = {
      record(1, 3, 6),                          // three addresses, three equal entries
      record(2, 1, 6),                          // down
      record(1, 0, 6),                          // no address
      record(1, 1, 0, ad::kSoftwareLoopback),   // loopback without a hardware address
      record(1, 1, 8),                          // not six bytes long
  };
  const ad::AdapterEntry nic{"00:1a:2b:3c:4d:5e", false};
  // One entry per unicast address, so the first record gives three. The adapter that is down and
  // the one without addresses give none. An address that is not exactly six bytes long becomes all
  // zeros; the eight-byte one is not cut to six.
  EXPECT_EQ(ad::entries_of(records), (std::vector<ad::AdapterEntry>{nic, nic, nic, {"00:00:00:00:00:00", true},
                                                                    {"00:00:00:00:00:00", false}}));
  ScriptedQuery q{{{0, 0}}, {}};
  // The query succeeds here, so the error can come from the walk alone and must pass through
  // unchanged.
  auto malformed = ad::list_with(q.query(), [](std::span<const std::uint64_t>) {
    return std::expected<std::vector<ad::AdapterRecord>, ad::AdapterListError>(
        std::unexpected(ad::AdapterListError{ad::AdapterListError::Case::Malformed, 0}));
  });
  EXPECT_EQ(malformed.error().error, ad::AdapterListError::Case::Malformed);
}

TEST(AdapterList, ThisMachineListsWellFormedEntries) {
  auto list = ad::list_adapters();
  ASSERT_TRUE(list);
  // The adapters differ between machines, so just the shape of each entry is checked, and an empty
  // list passes.
  for (const auto& e : *list) {
    ASSERT_EQ(e.mac.size(), 17u);
    for (std::size_t i = 0; i < 17; ++i) {
      const char c = e.mac[i];
      // Six pairs of hex digits and five colons make 17 characters, with colons at positions 2, 5,
      // 8, 11 and 14.
      if (i % 3 == 2) {
        EXPECT_EQ(c, ':');
      } else {
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << e.mac;
      }
    }
    if (e.loopback) {
      EXPECT_EQ(e.mac, "00:00:00:00:00:00");
    }
  }
}

// A buffer laid out as the platform lays out its adapter list: records and unicast nodes linked by absolute
// addresses into the buffer.
struct ListBuffer {
  // 64-bit words give the eight-byte alignment that the links need, 8192 bytes in all. Links store
  // absolute addresses, so a copy of this struct would still point into the storage of the one it
  // was copied from.
  std::vector<std::uint64_t> words = std::vector<std::uint64_t>(1024);
  std::uintptr_t address(std::size_t offset) const { return reinterpret_cast<std::uintptr_t>(words.data()) + offset; }
  void put_word(std::size_t offset, std::uint64_t v) { std::memcpy(bytes() + offset, &v, 8); }
  void put_u32(std::size_t offset, std::uint32_t v) { std::memcpy(bytes() + offset, &v, 4); }
  std::uint8_t* bytes() { return reinterpret_cast<std::uint8_t*>(words.data()); }
  // Offsets are in bytes from the start of the buffer, while next and first are absolute addresses
  // or zero to end the chain. Two padding bytes follow the six that the length declares.
  void adapter(std::size_t at, std::uint32_t status, std::uint32_t type, std::uintptr_t next, std::uintptr_t first) {
    const std::uint8_t mac[8] = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0, 0};
    std::memcpy(bytes() + at + ad::kPhysicalAddressOffset, mac, 8);
    put_u32(at + ad::kPhysicalLengthOffset, 6);
    put_u32(at + ad::kIfTypeOffset, type);
    put_u32(at + ad::kOperStatusOffset, status);
    put_word(at + ad::kNextOffset, next);
    put_word(at + ad::kFirstUnicastOffset, first);
  }
};

TEST(AdapterWalk, FollowsOnlyLinksInsideTheBuffer) {
  ListBuffer b;
  // Adapter at 0 with two unicast nodes at 2048 and 2112; adapter at 448 with one at 2176.
  b.adapter(0, 1, 6, b.address(448), b.address(2048));
  b.put_word(2048 + ad::kNextOffset, b.address(2112));
  b.put_word(2112 + ad::kNextOffset, 0);
  // Status 2 means this adapter is walked and listed as a record but yields no entry, which is why
  // two entries are expected below, both from the first adapter.
  b.adapter(448, 2, 24, 0, b.address(2176));
  b.put_word(2176 + ad::kNextOffset, 0);
  auto records = ad::walk_adapters(b.words);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].unicast_count, 2u);
  EXPECT_EQ((*records)[1].if_type, 24u);
  EXPECT_EQ(ad::entries_of(*records), (std::vector<ad::AdapterEntry>(2, {"aa:bb:cc:dd:ee:ff", false})));

  const ad::AdapterListError malformed{ad::AdapterListError::Case::Malformed, 0};
  const std::size_t end = b.words.size() * 8;
  // Next links past the end, a record that would run over the end, a misaligned one, one below the buffer.
  const std::vector<std::function<std::uintptr_t(const ListBuffer&)>> bad_links = {
      [&](const ListBuffer& c) { return c.address(end); },
      [&](const ListBuffer& c) { return c.address(end - 8); },
      [](const ListBuffer& c) { return c.address(452); },
      [](const ListBuffer&) { return std::uintptr_t{8}; },
  };
  for (std::size_t i = 0; i < bad_links.size(); ++i) {
    ListBuffer c;
    // The link is computed from the same buffer it is written into, so each one is wrong for
    // exactly the reason its row stands for.
    c.adapter(0, 1, 6, bad_links[i](c), 0);
    EXPECT_EQ(ad::walk_adapters(c.words).error(), malformed) << i;
  }
  // A loop runs out of steps.
  ListBuffer loop;
  // The adapter names itself as the next one. Each link is valid on its own, so a limit on steps
  // has to end the walk, and the result is an error, not a partial list.
  loop.adapter(0, 1, 6, loop.address(0), 0);
  EXPECT_EQ(ad::walk_adapters(loop.words).error(), malformed);
}

}  // namespace
