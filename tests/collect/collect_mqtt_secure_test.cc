// The MQTT sink against a real broker that wants a login over TLS: good
// credentials deliver; a wrong password, an untrusted CA and a server name
// the certificate does not carry are each said at once with their reason,
// retried with growing pauses, and lose nothing.
#include <gtest/gtest.h>

#include <functional>

#include "collect/mqtt_sink.h"
#include "tests/collect/collect_support.h"
#include "tests/collect/mosquitto_broker.h"
#include "tests/collect/secure_broker.h"

namespace ravodur {
namespace {

using collect::MqttSink;
using testing::Subscriber;
using testing::WaitFor;

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string TimeOf(const std::string& payload) {
  const std::string key = "\"time\":\"";
  const size_t begin = payload.find(key) + key.size();
  return payload.substr(begin, payload.find('"', begin) - begin);
}

class CollectMqttSecure : public ::testing::Test {
 protected:
  MqttSink::Options Good() {
    MqttSink::Options o;
    o.port = broker_.port();
    o.tls = true;
    o.ca_file = files_.ca;
    o.username = testing::kMqttUser;
    o.password = testing::kMqttPassword;
    o.outbox_path = dir_ / "collect.sqlite";
    o.report = [this](const std::string& what) { reports_.push_back(what); };
    return o;
  }
  Subscriber::Login Login() const {
    return {testing::kMqttUser, testing::kMqttPassword, files_.ca};
  }
  // Samples of tag p/n at times first..last.
  void Write(MqttSink& sink, int64_t first, int64_t last) {
    for (int64_t t = first; t <= last; ++t) {
      collect::Sample s;
      s.time_us = t;
      s.plc = &plc_;
      s.tag = &tag_;
      s.value = double(t);
      sink.Write({&s, 1});
    }
  }
  // The distinct sample times the subscriber got on p/n, in order.
  static std::vector<std::string> Times(const Subscriber& s) {
    std::vector<std::string> times;
    for (const auto& m : s.On("ravodur/p/n"))
      if (times.empty() || TimeOf(m.payload) != times.back()) times.push_back(TimeOf(m.payload));
    return times;
  }
  static std::vector<std::string> Expected(int64_t last) {
    std::vector<std::string> out;
    for (int64_t t = 1; t <= last; ++t) out.push_back(collect::FormatTime(t));
    return out;
  }

  testing::ScratchDir dir_;
  testing::SecureFiles files_ = testing::MakeSecureFiles(dir_);
  testing::Broker broker_{dir_ / "", testing::SecureSettings(files_)};
  std::vector<std::string> reports_;
  const std::string plc_ = "p", tag_ = "n";
};

TEST_F(CollectMqttSecure, GoodCredentialsOverTlsDeliver) {
  Subscriber subscriber(broker_.port(), "watcher", Login());
  ASSERT_TRUE(WaitFor([&] { return subscriber.subscriptions > 0; }));
  MqttSink sink(Good());
  Write(sink, 1, 5);
  sink.flush_seconds = 30;
  sink.Flush();
  EXPECT_EQ(sink.queued(), 0u);
  EXPECT_EQ(sink.connections(), 1u);
  ASSERT_TRUE(WaitFor([&] { return Times(subscriber).size() >= 5; }));
  EXPECT_EQ(Times(subscriber), Expected(5));
  EXPECT_TRUE(reports_.empty()) << reports_.front();
}

struct Refusal {
  const char* name;
  std::function<void(MqttSink::Options&, const testing::SecureFiles&)> change;
  const char* reason;
};

void PrintTo(const Refusal& r, std::ostream* os) {
  *os << r.name;
}

class CollectMqttRefused : public CollectMqttSecure,
                           public ::testing::WithParamInterface<Refusal> {};

TEST_P(CollectMqttRefused, IsSaidAtOnceRetriedWithPausesAndLosesNothing) {
  MqttSink::Options options = Good();
  GetParam().change(options, files_);
  {
    MqttSink sink(options);
    Write(sink, 1, 5);
    uint64_t attempts_when_said = 0;
    const double end = Now() + 3;
    while (Now() < end) {
      sink.Tick(Now());
      if (attempts_when_said == 0 && !reports_.empty()) attempts_when_said = sink.attempts();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Said on the first attempt, once, not at every retry.
    EXPECT_EQ(attempts_when_said, 1u);
    EXPECT_EQ(reports_, std::vector<std::string>{GetParam().reason});
    EXPECT_EQ(sink.connections(), 0u);
    // Retried, with pauses that grow: a few attempts in three seconds, not
    // one a turn.
    EXPECT_GE(sink.attempts(), 2u);
    EXPECT_LE(sink.attempts(), 8u);
    EXPECT_EQ(sink.queued(), 5u);
    EXPECT_EQ(sink.KeepQueued(), 5u);
  }
  // What waited goes out once the settings are right.
  Subscriber subscriber(broker_.port(), "watcher", Login());
  ASSERT_TRUE(WaitFor([&] { return subscriber.subscriptions > 0; }));
  MqttSink good(Good());
  EXPECT_EQ(good.queued_in_file(), 5u);
  Write(good, 6, 6);
  good.flush_seconds = 30;
  good.Flush();
  EXPECT_EQ(good.queued(), 0u);
  ASSERT_TRUE(WaitFor([&] { return Times(subscriber).size() >= 6; }));
  EXPECT_EQ(Times(subscriber), Expected(6));
}

INSTANTIATE_TEST_SUITE_P(
    , CollectMqttRefused,
    ::testing::Values(
        Refusal{"WrongPassword", [](auto& o, auto&) { o.password = "not-the-password"; },
                "the broker refused the login: not authorised"},
        Refusal{"UntrustedCa", [](auto& o, auto& f) { o.ca_file = f.other_ca; },
                "TLS handshake failed: certificate verify failed"},
        // The certificate is for 127.0.0.1 alone.
        Refusal{"WrongServerName", [](auto& o, auto&) { o.host = "localhost"; },
                "TLS handshake failed: the server's certificate is not for localhost"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ravodur
