#pragma once

// What the client suites share: a client over an outbox whose owner never runs (the starter only records its
// inputs), the lifecycle as a registry that keeps the teardowns it is given, and the queue read back as text.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/analytics/client.hpp"
#include "core/analytics/event_id.hpp"
#include "core/json/writer.hpp"
#include "tests/core/analytics/outbox/outbox_fixture.hpp"
#include "tests/support/store_fakes.hpp"

namespace client_test {

using namespace outbox_test;

inline constexpr std::string_view kLaunch = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
inline constexpr std::string_view kClientTarget = "desktop_core::analytics";

// Keeps every teardown a begin registers, with its name.
struct Registry final : an::TeardownRegistry {
  void register_drain(std::string_view name, an::DrainTeardown teardown) override {
    names.emplace_back(name);
    drains.push_back(std::move(teardown));
  }
  std::vector<std::string> names;
  std::vector<an::DrainTeardown> drains;
};

inline an::Device device(std::string_view id = kDevice) {
  return an::Device{std::string(id), an::cohort_bucket(id)};
}

inline an::StartFacts normal_facts() {
  an::StartFacts facts;
  facts.launch_id = std::string(kLaunch);
  facts.streak_known = true;
  facts.streak = 0;
  facts.config = an::ConfigState::ok;
  return facts;
}

struct ClientFixture : OutboxFixture {
  // The item ids of the outbox; the client's own random source stays separate.
  std::shared_ptr<vq_test::CountingRandom> outbox_random = std::make_shared<vq_test::CountingRandom>();
  std::shared_ptr<ob::Outbox> outbox = make_outbox();
  std::shared_ptr<an::AnalyticsClient> client = make_client(outbox);
  Registry lifecycle;

  std::shared_ptr<ob::Outbox> make_outbox() {
    ob::OutboxParts p = parts();
    p.random = outbox_random;
    return ob::Outbox::create(std::move(p));
  }
  std::shared_ptr<an::AnalyticsClient> make_client(std::shared_ptr<ob::Outbox> box,
                                                   std::string_view platform = "win32",
                                                   std::string_view app_version = "3.0.2") {
    an::ClientParts p;
    p.outbox = std::move(box);
    p.constants = an::EnvelopeConstants::of(app_version, platform, "x64");
    p.data_dir = dir.path();
    p.clock = wall;
    return an::AnalyticsClient::create(std::move(p));
  }

  void begin() { client->begin(lifecycle, device(), normal_facts(), std::nullopt); }

  // The queue's items as the ingest batch would carry them, in order.
  std::vector<std::string> queued() const {
    std::vector<std::string> texts;
    for (const ob::QueuedItem& item : outbox->lock_state()->document.queue) {
      std::string text;
      desktop_core::json::StringSink sink(text);
      EXPECT_TRUE(item.serialize(sink));
      texts.push_back(std::move(text));
    }
    return texts;
  }
  std::vector<std::string_view> queued_types() const {
    std::vector<std::string_view> types;
    for (const ob::QueuedItem& item : outbox->lock_state()->document.queue) types.push_back(item.event_type());
    return types;
  }
  std::vector<std::string> client_lines() const { return logs.lines(kClientTarget); }
};

}  // namespace client_test
