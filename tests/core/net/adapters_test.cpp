#include "core/net/adapters.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace {

namespace ad = desktop_core::net::adapters;

// Answers the queued results in turn and records the buffer size of every call in bytes.
struct ScriptedQuery {
  std::deque<ad::QueryAnswer> answers;
  std::vector<std::size_t> sizes;
  ad::Query query() {
    return [this](std::span<std::uint64_t> buffer) {
      sizes.push_back(buffer.size() * 8);
      ad::QueryAnswer a = answers.front();
      answers.pop_front();
      return a;
    };
  }
};

ad::AdapterRecord record(std::uint32_t status, std::uint32_t addresses, std::uint32_t length, std::uint32_t type = 6) {
  ad::AdapterRecord r;
  r.physical_address = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e, 0x77, 0x88};
  r.physical_address_length = length;
  r.unicast_count = addresses;
  r.if_type = type;
  r.oper_status = status;
  return r;
}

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
  EXPECT_EQ(ad::entries_of(records), (std::vector<ad::AdapterEntry>{nic, nic, nic, {"00:00:00:00:00:00", true},
                                                                    {"00:00:00:00:00:00", false}}));
  ScriptedQuery q{{{0, 0}}, {}};
  auto malformed = ad::list_with(q.query(), [](std::span<const std::uint64_t>) {
    return std::expected<std::vector<ad::AdapterRecord>, ad::AdapterListError>(
        std::unexpected(ad::AdapterListError{ad::AdapterListError::Case::Malformed, 0}));
  });
  EXPECT_EQ(malformed.error().error, ad::AdapterListError::Case::Malformed);
}

TEST(AdapterList, ThisMachineListsWellFormedEntries) {
  auto list = ad::list_adapters();
  ASSERT_TRUE(list);
  for (const auto& e : *list) {
    ASSERT_EQ(e.mac.size(), 17u);
    for (std::size_t i = 0; i < 17; ++i) {
      const char c = e.mac[i];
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

}  // namespace
