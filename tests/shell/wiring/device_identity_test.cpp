/*
 * Checks how a device fingerprint is made from network adapter addresses and when a stored one is
 * used instead. fingerprint_of drops the unusable entries and hashes the rest into a fixed form.
 * DeviceIdentitySource::read asks for the stored fingerprint first and lists the adapters only if
 * that is absent or malformed.
 */
#include "shell/wiring/device_identity.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace w = velquarin_desktop_lib::wiring;
namespace adapters = desktop_core::net::adapters;
using desktop_core::bridge::identity::ReadFailure;

using Entries = std::vector<adapters::AdapterEntry>;
using Read = std::expected<std::string, ReadFailure>;

// Entries with this address are left out even when they are not marked as loopback.
constexpr std::string_view kZero = "00:00:00:00:00:00";
// SHA-256 of "win32|x64|0a:1b:2c:3d:4e:5f|aa:bb:cc:dd:ee:ff": the form is fixed, since a changed fingerprint
// would lose the device's cached grants.
constexpr std::string_view kTwoAdapters = "f895a2fbe98a9e95419a74e8cf64fa07c6818250caaa25aafb32c52799caa96b";
// The fingerprint when aa:bb:cc:dd:ee:ff is the one usable address.
constexpr std::string_view kOneAdapter = "ed69c1c8143f40f3051608fed69c4761c276afc279ef3d293a647e5f0b88ddfc";

// The first case lists aa:… before 0a:…, yet expects the hash over 0a:… then aa:…, so the
// addresses are sorted before they are joined. The second adds a repeat of 0a:… and expects the
// same hash, so duplicates count once.
TEST(DeviceIdentity, TheFingerprintOfTheUsableAddressesWhateverTheirOrderAndRepeats) {
  const struct {
    std::string name;
    Entries entries;
    Read expected;
  } cases[] = {
      {"two", {{"aa:bb:cc:dd:ee:ff", false}, {"0a:1b:2c:3d:4e:5f", false}}, std::string(kTwoAdapters)},
      {"reordered and repeated",
       {{"0a:1b:2c:3d:4e:5f", false}, {"aa:bb:cc:dd:ee:ff", false}, {"0a:1b:2c:3d:4e:5f", false}},
       std::string(kTwoAdapters)},
      {"loopback and zero left out",
       {{std::string(kZero), false}, {"aa:bb:cc:dd:ee:ff", false}, {"0a:1b:2c:3d:4e:5f", true}},
       std::string(kOneAdapter)},
      {"none usable", {{std::string(kZero), false}, {"aa:bb:cc:dd:ee:ff", true}},
       std::unexpected(ReadFailure::no_usable_adapter)},
      {"empty", {}, std::unexpected(ReadFailure::no_usable_adapter)},
  };
  for (const auto& c : cases) EXPECT_EQ(w::fingerprint_of(c.entries), c.expected) << c.name;
}

// A stored value counts only as exactly 64 lower-case hex digits: 63, 65 or upper case fall back
// to the adapters instead of failing.
TEST(DeviceIdentity, TheStoredFingerprintComesFirstWhenItIsLowerCaseHex) {
  const std::string stored(64, 'c');
  const struct {
    std::optional<std::string> stored;
    Read expected;
    // How often the adapters must have been listed: 0 shows that a good stored value avoids the
    // listing altogether.
    std::size_t lists;
  } cases[] = {
      {stored, stored, 0},
      {std::string(64, 'C'), std::string(kOneAdapter), 1},
      {std::string(63, 'c'), std::string(kOneAdapter), 1},
      {std::string(65, 'c'), std::string(kOneAdapter), 1},
      {std::nullopt, std::string(kOneAdapter), 1},
  };
  for (const auto& c : cases) {
    std::size_t lists = 0;
    const w::DeviceIdentitySource source([&] { return c.stored; },
                                         [&]() -> std::expected<Entries, adapters::AdapterListError> {
                                           ++lists;
                                           return Entries{{"aa:bb:cc:dd:ee:ff", false}};
                                         });
    EXPECT_EQ(source.read(), c.expected) << c.stored.value_or("none");
    EXPECT_EQ(lists, c.lists) << c.stored.value_or("none");
  }

  // A listing that fails is reported apart from one that succeeds but holds no usable address.
  const w::DeviceIdentitySource unreadable([] { return std::nullopt; },
                                           []() -> std::expected<Entries, adapters::AdapterListError> {
                                             return std::unexpected(adapters::AdapterListError{});
                                           });
  EXPECT_EQ(unreadable.read(), Read(std::unexpected(ReadFailure::adapters_unreadable)));
}

TEST(DeviceIdentity, ReadsThisMachine) {
  // With no listing function given, the source reads the real adapters of the machine that runs
  // the test.
  const w::DeviceIdentitySource source([] { return std::nullopt; });
  const Read read = source.read();
  if (!read) {
    EXPECT_EQ(read.error(), ReadFailure::no_usable_adapter);  // a machine without a usable adapter
    return;
  }
  EXPECT_TRUE(w::is_stored_fingerprint(*read)) << "64 lower-case hex digits";
}

}  // namespace
