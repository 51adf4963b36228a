// The collector's MQTT sink against a real broker: topics, payloads,
// retained values and statuses, a broker that goes away and comes back in
// the middle of a run without a sample lost, and an outbox file on a disk
// that fills up.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mman.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>

#include "collect/log.h"
#include "collect/mqtt_sink.h"
#include "tests/collect/collect_support.h"
#include "tests/collect/mosquitto_broker.h"
#include "tests/collect/small_filesystem.h"
#include "tests/running_simulator.h"

namespace ravodur {
namespace {

using collect::Collector;
using collect::MqttSink;
using collect::ParseConfig;
using testing::Broker;
using testing::KeepingSink;
using testing::PlcToml;
using testing::RunUntil;
using testing::Subscriber;
using testing::WaitFor;

std::unique_ptr<sim::Simulator> Plc() {
  auto o = testing::OnAnyPort();
  o.frame = sim::Frame::k3E;
  auto plc = testing::StartSimulator(o);
  plc->SetWord("D", 100, 7);
  for (uint16_t i = 0; i < 3; ++i) plc->SetWord("D", 200 + i, 1 + i);
  return plc;
}

collect::Config OneTag(uint16_t port) {
  return ParseConfig(PlcToml("p", port) +
                         "[[plc.group]]\ninterval_ms = 20\n"
                         "tags = [{ name = \"d100\", address = \"D100\", type = \"int16\" },\n"
                         "        { name = \"arr\", address = \"D200\", count = 3 }]\n",
                     "c.toml");
}

MqttSink::Options At(const Broker& broker) {
  MqttSink::Options o;
  o.port = broker.port();
  return o;
}

// The "time" of a sample's payload.
std::string TimeOf(const std::string& payload) {
  const std::string key = "\"time\":\"";
  const size_t at = payload.find(key);
  if (at == std::string::npos) return "";
  const size_t begin = at + key.size();
  return payload.substr(begin, payload.find('"', begin) - begin);
}

TEST(CollectMqtt, PublishesSamplesRetainedWithStatuses) {
  testing::ScratchDir dir;
  Broker broker(dir / "");
  auto plc = Plc();
  Subscriber early(broker.port(), "early");
  ASSERT_TRUE(WaitFor([&] { return early.subscriptions > 0; }));
  {
    Collector c(OneTag(plc->port()));
    MqttSink mqtt(At(broker));
    c.AddSink(&mqtt);
    ASSERT_TRUE(RunUntil(c, [&] { return early.On("ravodur/p/d100").size() >= 2; }));
    const auto first = early.On("ravodur/p/d100")[0];
    EXPECT_TRUE(std::regex_match(
        first.payload,
        std::regex(R"(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z","plc":"p","tag":"d100",)"
                   R"("value":7,"quality":"good"\})")))
        << first.payload;
    // An array tag is one message, its value the array.
    ASSERT_TRUE(RunUntil(c, [&] { return !early.On("ravodur/p/arr").empty(); }));
    EXPECT_NE(early.On("ravodur/p/arr")[0].payload.find(
                  R"("plc":"p","tag":"arr","value":[1,2,3],"quality":"good")"),
              std::string::npos)
        << early.On("ravodur/p/arr")[0].payload;
    ASSERT_TRUE(RunUntil(c, [&] { return !early.On("ravodur/p/status").empty(); }));
    EXPECT_EQ(early.On("ravodur/p/status")[0].payload, "online");
    ASSERT_FALSE(early.On("ravodur/status").empty());
    EXPECT_EQ(early.On("ravodur/status")[0].payload, "online");

    // A subscriber that comes later gets the last value and statuses at once.
    Subscriber late(broker.port(), "late");
    ASSERT_TRUE(WaitFor([&] { return late.On("ravodur/p/status").size() == 1; }));
    ASSERT_TRUE(WaitFor([&] { return !late.On("ravodur/p/d100").empty(); }));
    EXPECT_TRUE(late.On("ravodur/p/d100")[0].retained);
    EXPECT_TRUE(late.On("ravodur/p/status")[0].retained);
  }
  // The collector leaving says so.
  ASSERT_TRUE(WaitFor([&] { return early.On("ravodur/status").size() >= 2; }));
  EXPECT_EQ(early.On("ravodur/status").back().payload, "offline");
}

// A broker restarted without its store forgets every retained message. The
// statuses and a value recorded only on change would not come back by
// themselves; one that kept its store needs nothing again.
class CollectMqttBrokerStore : public ::testing::TestWithParam<bool> {};

TEST_P(CollectMqttBrokerStore, RetainedStateSurvivesARestart) {
  const bool keeps_store = GetParam();
  testing::ScratchDir dir;
  Broker broker(dir / "", keeps_store
                              ? "allow_anonymous true\npersistence true\npersistence_location " +
                                    dir / "" + "\n"
                              : "allow_anonymous true\n");
  auto plc = Plc();
  Collector c(ParseConfig(PlcToml("p", plc->port()) +
                              "[[plc.group]]\ninterval_ms = 5\n"
                              "tags = [{ name = \"run\", address = \"D100\", on_change = true },\n"
                              "        { name = \"arr\", address = \"D200\", count = 3, "
                              "deadband = 1 },\n"
                              // Recorded at every read: messages wait across the outage.
                              "        { name = \"n\", address = \"D100\" }]\n",
                          "c.toml"));
  MqttSink mqtt(At(broker));
  c.AddSink(&mqtt);
  {
    Subscriber before(broker.port(), "before");
    ASSERT_TRUE(RunUntil(c, [&] {
      return !before.On("ravodur/p/run").empty() && !before.On("ravodur/p/arr").empty() &&
             !before.On("ravodur/p/status").empty();
    }));
  }
  broker.Stop();
  // Many wait: the broker's answer to the probe then comes among their
  // acknowledgements.
  testing::RunFor(c, std::chrono::milliseconds(1000));
  ASSERT_GT(mqtt.queued(), 100u);
  ASSERT_TRUE(broker.Start());
  ASSERT_TRUE(RunUntil(c, [&] { return mqtt.connected(); }));
  // The values do not change: nothing new is recorded after the restart, and
  // a subscriber gets them only if the broker has them, or has them again.
  Subscriber after(broker.port(), "after");
  ASSERT_TRUE(RunUntil(c,
                       [&] {
                         return !after.On("ravodur/p/run").empty() &&
                                !after.On("ravodur/p/arr").empty() &&
                                !after.On("ravodur/p/status").empty();
                       }))
      << "republished " << mqtt.republished();
  EXPECT_EQ(after.On("ravodur/p/status")[0].payload, "online");
  EXPECT_NE(after.On("ravodur/p/run")[0].payload.find("\"value\":7"), std::string::npos);
  EXPECT_NE(after.On("ravodur/p/arr")[0].payload.find("\"value\":[1,2,3]"), std::string::npos);
  // The status, the on-change tag and the deadband array: once each.
  EXPECT_EQ(mqtt.republished(), keeps_store ? 0u : 3u);
}

INSTANTIATE_TEST_SUITE_P(, CollectMqttBrokerStore, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Kept" : "Lost"; });

// The topic prefix and the retain setting: samples not retained, statuses
// retained all the same.
TEST(CollectMqtt, TopicPrefixAndRetainAreSettings) {
  testing::ScratchDir dir;
  Broker broker(dir / "");
  auto plc = Plc();
  Collector c(OneTag(plc->port()));
  MqttSink::Options options = At(broker);
  options.topic_prefix = "plant/line1";
  options.retain = false;
  options.qos = 0;
  MqttSink mqtt(options);
  c.AddSink(&mqtt);
  Subscriber early(broker.port(), "early", {}, "plant/#");
  ASSERT_TRUE(WaitFor([&] { return early.subscriptions > 0; }));
  ASSERT_TRUE(RunUntil(c, [&] {
    return !early.On("plant/line1/p/d100").empty() && !early.On("plant/line1/p/status").empty();
  }));
  Subscriber late(broker.port(), "late", {}, "plant/#");
  ASSERT_TRUE(WaitFor([&] { return !late.On("plant/line1/p/status").empty(); }));
  ASSERT_TRUE(RunUntil(c, [&] { return !late.On("plant/line1/p/d100").empty(); }));
  EXPECT_TRUE(late.On("plant/line1/p/status")[0].retained);
  for (const auto& m : late.On("plant/line1/p/d100")) EXPECT_FALSE(m.retained);
  EXPECT_TRUE(late.On("plant/line1/status")[0].retained);
  EXPECT_TRUE(early.On("ravodur/p/d100").empty());
  // QoS 0 has no acknowledgements: what went out is done.
  mqtt.flush_seconds = 30;
  mqtt.Flush();
  EXPECT_EQ(mqtt.queued(), 0u);
  EXPECT_GT(mqtt.delivered(), 0u);
}

// Whether what waits beyond a few messages goes to the outbox file.
class CollectMqttOutage : public ::testing::TestWithParam<bool> {};

TEST_P(CollectMqttOutage, ABrokerRestartedMidRunLosesNoSample) {
  testing::ScratchDir dir;
  // The sink reconnects on its own, maybe before the subscriber does: the
  // broker keeps the subscriber's session, and what the sink sends
  // meanwhile, across its restart.
  Broker broker(dir / "",
                "allow_anonymous true\npersistence true\npersistence_location " + dir / "" + "\n");
  auto plc = Plc();
  Subscriber subscriber(broker.port(), "watcher", {}, "ravodur/#", true);
  ASSERT_TRUE(WaitFor([&] { return subscriber.subscriptions > 0; }));
  Collector c(OneTag(plc->port()));
  KeepingSink kept;
  MqttSink::Options options = At(broker);
  if (GetParam()) {
    options.memory_queued = 4;
    options.outbox_path = dir / "collect.sqlite";
  }
  MqttSink mqtt(options);
  c.AddSink(&kept);
  c.AddSink(&mqtt);
  const std::string topic = "ravodur/p/d100";
  ASSERT_TRUE(RunUntil(c, [&] { return subscriber.On(topic).size() >= 3; }));
  // The loop pauses while the subscriber catches up, so that what the broker
  // had taken reaches it before the broker stops.
  const size_t before = kept.Of("p", "d100").size();
  ASSERT_TRUE(WaitFor([&] { return subscriber.On(topic).size() >= before; }));
  broker.Stop();

  // The broker is away: samples go on and wait in order.
  testing::RunFor(c, std::chrono::milliseconds(600));
  EXPECT_FALSE(mqtt.connected());
  EXPECT_GT(kept.Of("p", "d100").size(), before);
  EXPECT_GT(mqtt.queued(), 0u);
  if (GetParam()) {
    EXPECT_GT(mqtt.queued_in_file(), 0u);
  }

  ASSERT_TRUE(broker.Start());
  const int subscribed = subscriber.subscriptions;
  ASSERT_TRUE(WaitFor([&] { return subscriber.subscriptions > subscribed; }));
  ASSERT_TRUE(RunUntil(c, [&] { return mqtt.connected(); }));
  testing::RunFor(c, std::chrono::milliseconds(300));
  // The loop stops making samples; what is queued goes out.
  mqtt.flush_seconds = 30;
  mqtt.Flush();
  ASSERT_EQ(mqtt.queued(), 0u) << "connected: " << mqtt.connected();
  EXPECT_GE(mqtt.connections(), 2u);
  const auto produced = kept.Of("p", "d100");
  ASSERT_TRUE(WaitFor([&] {
    std::set<std::string> times;
    for (const auto& m : subscriber.On(topic)) times.insert(TimeOf(m.payload));
    for (const auto& k : produced)
      if (!times.count(collect::FormatTime(k.time_us))) return false;
    return true;
  })) << produced.size()
      << " samples made, " << subscriber.On(topic).size() << " received";
  // In order: a message sent again may repeat one, never overtake it.
  std::set<std::string> seen;
  std::string last;
  for (const auto& m : subscriber.On(topic)) {
    const std::string t = TimeOf(m.payload);
    if (seen.count(t)) continue;
    EXPECT_GT(t, last);
    seen.insert(t);
    last = t;
  }
  EXPECT_EQ(mqtt.dropped(), 0u);
}

// Two sinks with one client id throw each other off the broker: each
// connection that drops soon is followed by a longer pause, not a reconnect
// loop, and the log says why it ended.
TEST(CollectMqtt, AConnectionThatKeepsDroppingIsRetriedEverLater) {
  testing::ScratchDir dir;
  Broker broker(dir / "");
  // The sink's thread writes the log: a file, read afresh, shares no memory.
  std::ofstream to(dir / "log");
  collect::Log log(to, collect::Log::Format::kText, collect::Log::Level::kInfo);
  const auto said = [&] {
    std::ifstream in(dir / "log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  MqttSink::Options options = At(broker);
  options.client_id = "twin";
  MqttSink a(options);
  a.SetLog(&log);
  MqttSink b(options);
  ASSERT_TRUE(WaitFor([&] { return said().find("mqtt broker lost") != std::string::npos; }));
  // Pauses of 0.2, 0.8, 3.2 s and more: at most four attempts each in the
  // first 4 s (a slow machine makes fewer); without them, dozens.
  EXPECT_FALSE(
      WaitFor([&] { return a.attempts() > 4 || b.attempts() > 4; }, std::chrono::seconds(4)))
      << a.attempts() << " and " << b.attempts() << " attempts";
  EXPECT_NE(said().find("mqtt broker lost: broker=127.0.0.1:" + std::to_string(broker.port()) +
                        " reason=\"The connection was lost.\""),
            std::string::npos)
      << said();
}

// While the broker is away, what waits stays in memory alone for at most a
// second: then it goes to the outbox file, and what comes after follows it
// there at once, so a crash loses no more than that second.
TEST(CollectMqtt, AnOutageKeepsMessagesInMemoryAtMostASecond) {
  testing::ScratchDir dir;
  Broker broker(dir / "");
  MqttSink::Options options = At(broker);
  options.outbox_path = dir / "collect.sqlite";
  MqttSink sink(options);
  ASSERT_TRUE(WaitFor([&] { return sink.connected(); }));
  broker.Stop();
  ASSERT_TRUE(WaitFor([&] { return !sink.connected(); }));
  const std::string plc = "p", tag = "n";
  collect::Sample s;
  s.plc = &plc;
  s.tag = &tag;
  s.time_us = 1;
  s.value = 1.0;
  sink.Write({&s, 1});
  ASSERT_TRUE(WaitFor([&] { return sink.queued_in_memory() == 0; }));
  EXPECT_EQ(sink.queued_in_file(), 1u);
  for (int64_t t = 2; t <= 5; ++t) {
    s.time_us = t;
    sink.Write({&s, 1});
    EXPECT_EQ(sink.queued_in_memory(), 0u);
  }
  EXPECT_EQ(sink.queued_in_file(), 5u);
}

// A collector that stops while the broker is away keeps what waits in its
// database, memory's part ahead of what had spilled; the next run sends it
// first, in order.
TEST(CollectMqtt, WhatWaitsWhenTheCollectorStopsGoesOutFirstNextRun) {
  testing::ScratchDir dir;
  Broker broker(dir / "");
  broker.Stop();
  MqttSink::Options options = At(broker);
  options.outbox_path = dir / "collect.sqlite";
  options.memory_queued = 4;
  const std::string plc = "p", tag = "n";
  auto write = [&](MqttSink& sink, int64_t t) {
    collect::Sample s;
    s.time_us = t;
    s.plc = &plc;
    s.tag = &tag;
    s.value = double(t);
    sink.Write({&s, 1});
  };
  {
    MqttSink first(options);
    for (int64_t t = 1; t <= 10; ++t) write(first, t);
    EXPECT_EQ(first.queued_in_file(), 6u);
    EXPECT_EQ(first.KeepQueued(), 4u);
    EXPECT_EQ(first.queued_in_file(), 10u);
  }
  ASSERT_TRUE(broker.Start());
  Subscriber subscriber(broker.port(), "watcher");
  ASSERT_TRUE(WaitFor([&] { return subscriber.subscriptions > 0; }));
  {
    MqttSink second(options);
    EXPECT_EQ(second.queued_in_file(), 10u);
    write(second, 11);
    second.flush_seconds = 30;
    second.Flush();
    ASSERT_EQ(second.queued(), 0u);
  }
  const std::string topic = "ravodur/p/n";
  ASSERT_TRUE(WaitFor([&] { return subscriber.On(topic).size() >= 11; }));
  std::vector<std::string> times;
  for (const auto& m : subscriber.On(topic))
    if (times.empty() || TimeOf(m.payload) != times.back()) times.push_back(TimeOf(m.payload));
  std::vector<std::string> expected;
  for (int64_t t = 1; t <= 11; ++t) expected.push_back(collect::FormatTime(t));
  EXPECT_EQ(times, expected);
}

// The broker is away and the outbox file's disk fills up: the sink raises,
// and every message written to it is either in the file, in order, or
// counted as held by memory alone; none goes without a count.
TEST(CollectMqtt, AnOutboxOnAFullDiskLosesNoMessageUncounted) {
  testing::ScratchDir dir;
  const std::string small = dir / "small";
  std::filesystem::create_directory(small);
  if (!testing::SmallFilesystemPossible(small))
    GTEST_SKIP() << "no tmpfs of a fixed size can be mounted here (needs root)";
  // What the child saw, in memory it shares with the test.
  struct Seen {
    uint64_t written, in_file, rows, in_memory, dropped;
    bool in_order;
    char raised[200];
  };
  auto* seen = static_cast<Seen*>(
      mmap(nullptr, sizeof(Seen), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(seen, MAP_FAILED);
  *seen = {};
  MqttSink::Options options;
  options.port = testing::FreeLoopbackPort();
  options.outbox_path = small + "/collect.sqlite";
  options.memory_queued = 4;
  const int status = testing::InSmallFilesystem(small, 128 * 1024, [&] {
    {
      MqttSink sink(options);
      // Batches of eight tags, as a group's read gives them.
      const std::string plc = "p";
      const std::vector<std::string> tags = {"a", "b", "c", "d", "e", "f", "g", "h"};
      std::vector<collect::Sample> batch(tags.size());
      for (int64_t t = 1; t <= 100'000 && seen->raised[0] == 0; ++t) {
        for (size_t i = 0; i < tags.size(); ++i) {
          batch[i].time_us = t * 10 + static_cast<int64_t>(i);
          batch[i].plc = &plc;
          batch[i].tag = &tags[i];
          batch[i].value = double(t);
        }
        try {
          sink.Write(batch);
        } catch (const std::exception& e) {
          snprintf(seen->raised, sizeof(seen->raised), "%s", e.what());
        }
        seen->written += batch.size();
      }
      sink.KeepQueued();
      seen->in_file = sink.queued_in_file();
      seen->in_memory = sink.queued_in_memory();
      seen->dropped = sink.dropped();
    }
    // The file as the next run finds it.
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    sqlite3_open_v2(options.outbox_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_prepare_v2(db, "SELECT payload FROM mqtt_outbox ORDER BY seq", -1, &st, nullptr);
    seen->in_order = true;
    std::string last;
    while (sqlite3_step(st) == SQLITE_ROW) {
      const std::string time = TimeOf(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
      seen->in_order = seen->in_order && time > last;
      last = time;
      ++seen->rows;
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_STREQ(seen->raised, "mqtt: the outbox could not be written: database or disk is full");
  EXPECT_GT(seen->rows, 0u);
  EXPECT_GT(seen->in_memory, 0u);
  EXPECT_EQ(seen->rows, seen->in_file);
  EXPECT_TRUE(seen->in_order);
  EXPECT_EQ(seen->written, seen->in_file + seen->in_memory + seen->dropped)
      << seen->in_file << " in the file, " << seen->in_memory << " in memory, " << seen->dropped
      << " dropped";
  munmap(seen, sizeof(Seen));
}

INSTANTIATE_TEST_SUITE_P(, CollectMqttOutage, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "InFile" : "InMemory"; });

}  // namespace
}  // namespace ravodur
