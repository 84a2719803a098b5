// The abort registry: an abort cancels the token of its id only, and an entry goes only with the registration
// that made it.

#include "core/bridge/translate/stream/abort_registry.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace {

namespace stream = desktop_core::bridge::translate::stream;
namespace rt = desktop_core::rt;

TEST(AbortRegistry, AnAbortCancelsItsIdAndOnlyTheOwnGenerationRemovesTheEntry) {
  auto registry = stream::AbortRegistry::make();
  rt::CancelToken first;
  rt::CancelToken second;
  rt::CancelToken other;
  std::optional<stream::AbortRegistration> a = registry->add("a", first);
  std::optional<stream::AbortRegistration> b = registry->add("b", other);
  EXPECT_EQ(b->generation(), a->generation() + 1);
  registry->abort("nobody");
  EXPECT_FALSE(first.is_cancelled());
  EXPECT_FALSE(other.is_cancelled());

  // A later request with the same id replaces the entry without cancelling the earlier token.
  std::optional<stream::AbortRegistration> again = registry->add("a", second);
  EXPECT_FALSE(first.is_cancelled());
  a.reset();
  EXPECT_EQ(registry->size(), 2u) << "the earlier registration leaves the later entry";
  registry->abort("a");
  EXPECT_TRUE(second.is_cancelled());
  EXPECT_FALSE(first.is_cancelled());
  EXPECT_FALSE(other.is_cancelled());
  EXPECT_EQ(registry->size(), 2u) << "an abort leaves the entry";
  again.reset();
  b.reset();
  EXPECT_EQ(registry->size(), 0u);
  EXPECT_FALSE(other.is_cancelled()) << "a removed token is dropped, not cancelled";
}

}  // namespace
