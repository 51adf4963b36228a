// The MQTT sink against a real broker that wants a login over TLS: good
// credentials deliver; a wrong password, an untrusted CA and a server name
// the certificate does not carry are each said at once with their reason,
// retried with growing pauses, and lose nothing. And the [mqtt] table that
// holds these settings, with the password's sources.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <mutex>

#include <functional>

#include "collect/config.h"
#include "collect/mqtt_sink.h"
#include "tests/collect/collect_support.h"
#include "tests/collect/mosquitto_broker.h"
#include "tests/collect/secure_broker.h"

namespace ravodur {
namespace {

using collect::MqttSink;
using testing::Subscriber;
using testing::WaitFor;

// Seconds on the steady clock as a double; the refusal test uses it to bound its three-second loop
// and to pass the current time to Tick.
double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string TimeOf(const std::string& payload) {
  const std::string key = "\"time\":\"";
  // The key includes the opening quote, so begin lands on the value's first character and the next
  // quote ends it: in {"time":"X","plc":"p"} the result is X.
  const size_t begin = payload.find(key) + key.size();
  return payload.substr(begin, payload.find('"', begin) - begin);
}

// What a sink reports of its connections, from its own thread.
class Reports {
 public:
  // The lambda captures this, so the Reports must outlive every sink holding the callback; each
  // call appends under the mutex, so entries keep the order the sink gave them.
  std::function<void(const std::string&)> Taker() {
    return [this](const std::string& what) {
      std::lock_guard lock(mutex_);
      list_.push_back(what);
    };
  }
  // Returns a copy taken under the lock, so the test can compare it while the sink's thread may
  // still append.
  std::vector<std::string> operator()() const {
    std::lock_guard lock(mutex_);
    return list_;
  }

 private:
  // Mutable so the const operator() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> list_;
};

class CollectMqttSecure : public ::testing::Test {
 protected:
  // Options for a sink that should succeed: TLS to the fixture's broker, trusting its CA, with the
  // test login. The outbox lives in the scratch directory, so a second sink built from these
  // options finds what an earlier one left there. Every report goes to reports_.
  MqttSink::Options Good() {
    MqttSink::Options o;
    o.port = broker_.port();
    o.tls = true;
    o.ca_file = files_.ca;
    o.username = testing::kMqttUser;
    o.password = testing::kMqttPassword;
    o.outbox_path = dir_ / "collect.sqlite";
    o.report = reports_.Taker();
    return o;
  }
  // The subscriber uses the same login and CA as the sink, so it passes the same broker checks.
  Subscriber::Login Login() const {
    return {testing::kMqttUser, testing::kMqttPassword, files_.ca};
  }
  // Samples of tag p/n at times first..last.
  void Write(MqttSink& sink, int64_t first, int64_t last) {
    for (int64_t t = first; t <= last; ++t) {
      // Each sample's value equals its time, and it points at the fixture's plc_ and tag_, so
      // those strings must outlive the sink's use of the sample.
      collect::Sample s;
      s.time_us = t;
      s.plc = &plc_;
      s.tag = &tag_;
      s.value = double(t);
      // One sample per Write, as a span of one.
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
    // The same FormatTime the payloads use, so Write(sink, 1, last) should yield exactly this
    // list.
    for (int64_t t = 1; t <= last; ++t) out.push_back(collect::FormatTime(t));
    return out;
  }

  testing::ScratchDir dir_;
  // Members are built in declaration order: dir_ first, then the certificates inside it, then the
  // broker that needs both.
  testing::SecureFiles files_ = testing::MakeSecureFiles(dir_);
  testing::Broker broker_{dir_ / "", testing::SecureSettings(files_)};
  Reports reports_;
  // Kept as fields so the pointers stored in each Sample stay valid for the sink's whole life.
  const std::string plc_ = "p", tag_ = "n";
};

TEST_F(CollectMqttSecure, GoodCredentialsOverTlsDeliver) {
  Subscriber subscriber(broker_.port(), "watcher", Login());
  // The sink starts only once the subscription is in place, so no early sample goes to a broker
  // with no listener.
  ASSERT_TRUE(WaitFor([&] { return subscriber.subscriptions > 0; }));
  MqttSink sink(Good());
  Write(sink, 1, 5);
  sink.flush_seconds = 30;
  sink.Flush();
  // Nothing waits after Flush, and one connection was enough for all five samples.
  EXPECT_EQ(sink.queued(), 0u);
  EXPECT_EQ(sink.connections(), 1u);
  ASSERT_TRUE(WaitFor([&] { return Times(subscriber).size() >= 5; }));
  EXPECT_EQ(Times(subscriber), Expected(5));
  // A working connection produces no report: reports carry only connection failures.
  EXPECT_EQ(reports_(), std::vector<std::string>{});
}

// A broker that wants a client certificate takes the collector's, and
// says why it will not take a collector without one.
TEST(CollectMqttClientCertificate, IsShownAndItsLackSaid) {
  testing::ScratchDir dir;
  const testing::SecureFiles files = testing::MakeSecureFiles(dir);
  // The same TLS settings with one line appended, so the broker also demands a client certificate.
  testing::Broker broker(dir / "", testing::SecureSettings(files) + "require_certificate true\n");
  // Both passes use one broker: first with the client certificate and key, then without them.
  for (const bool shown : {true, false}) {
    Reports reports;
    MqttSink::Options o;
    o.port = broker.port();
    o.tls = true;
    o.ca_file = files.ca;
    o.username = testing::kMqttUser;
    o.password = testing::kMqttPassword;
    if (shown) {
      o.cert_file = files.client_cert;
      o.key_file = files.client_key;
    }
    o.report = reports.Taker();
    MqttSink sink(o);
    const std::string plc = "p", tag = "n";
    collect::Sample s;
    s.plc = &plc;
    s.tag = &tag;
    sink.Write({&s, 1});
    // The failing pass gets a short flush, since its sample cannot go out.
    sink.flush_seconds = shown ? 30 : 2;
    sink.Flush();
    if (shown) {
      EXPECT_EQ(sink.queued(), 0u);
      EXPECT_EQ(reports(), std::vector<std::string>{});
    } else {
      // The report comes from the sink's own thread, so the test waits for it.
      ASSERT_TRUE(WaitFor([&] { return !reports().empty(); }));
      EXPECT_EQ(sink.connections(), 0u);
      // The refused sample stays queued and is not dropped.
      EXPECT_EQ(sink.queued(), 1u);
      ASSERT_EQ(reports().size(), 1u);
      // Only the prefix is fixed; the rest of the reason comes from the TLS layer.
      EXPECT_TRUE(reports()[0].starts_with("TLS handshake failed: ")) << reports()[0];
    }
  }
}

// One way to break the good options: name labels the test, change edits the options, and reason is
// the exact report expected.
struct Refusal {
  const char* name;
  std::function<void(MqttSink::Options&, const testing::SecureFiles&)> change;
  const char* reason;
};

// Lets gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const Refusal& r, std::ostream* os) {
  *os << r.name;
}

class CollectMqttRefused : public CollectMqttSecure,
                           public ::testing::WithParamInterface<Refusal> {};

TEST_P(CollectMqttRefused, IsSaidAtOnceRetriedWithPausesAndLosesNothing) {
  MqttSink::Options options = Good();
  // The change edits a copy of the good options; files_ is passed so a case can pick another CA.
  GetParam().change(options, files_);
  {
    // The sink lives only in this block, so it is destroyed before the good sink opens the same
    // outbox file.
    MqttSink sink(options);
    Write(sink, 1, 5);
    uint64_t attempts_when_said = 0;
    const double end = Now() + 3;
    // About six hundred turns of 5 ms each; one attempt per turn would far exceed the limit of
    // eight checked below.
    while (Now() < end) {
      sink.Tick(Now());
      // Records the attempt count the first time any report is seen; 1 means the failure was
      // reported on the very first attempt.
      if (attempts_when_said == 0 && !reports_().empty()) attempts_when_said = sink.attempts();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Said on the first attempt, once, not at every retry.
    EXPECT_EQ(attempts_when_said, 1u);
    // Exactly one entry, equal to the case's reason: later failed retries add nothing.
    EXPECT_EQ(reports_(), std::vector<std::string>{GetParam().reason});
    EXPECT_EQ(sink.connections(), 0u);
    // Retried, with pauses that grow: a few attempts in three seconds, not
    // one a turn.
    EXPECT_GE(sink.attempts(), 2u);
    EXPECT_LE(sink.attempts(), 8u);
    // All five samples still wait.
    EXPECT_EQ(sink.queued(), 5u);
    // Three seconds away: already in the file, none left to move.
    EXPECT_EQ(sink.queued_in_file(), 5u);
    // KeepQueued returns how many it moved to the file; zero, as the five are already there.
    EXPECT_EQ(sink.KeepQueued(), 0u);
  }
  // What waited goes out once the settings are right.
  Subscriber subscriber(broker_.port(), "watcher", Login());
  ASSERT_TRUE(WaitFor([&] { return subscriber.subscriptions > 0; }));
  // Opens the outbox the refused sink left and finds its five samples.
  MqttSink good(Good());
  EXPECT_EQ(good.queued_in_file(), 5u);
  // Sample 6 comes after those five, so Expected(6) shows the stored ones went out first and in
  // order.
  Write(good, 6, 6);
  good.flush_seconds = 30;
  good.Flush();
  EXPECT_EQ(good.queued(), 0u);
  ASSERT_TRUE(WaitFor([&] { return Times(subscriber).size() >= 6; }));
  EXPECT_EQ(Times(subscriber), Expected(6));
}

// The name generator turns each case into its test name, such as WrongPassword.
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

// Relative file names are resolved against the config file's directory, /etc/ravodur; the absolute
// ca_file stays as given.
TEST(CollectMqttConfig, TheTableIsReadWithFileNamesFromItsDirectory) {
  const auto config = collect::ParseConfig(testing::PlcToml("p", 5000) +
                                               "[[plc.group]]\ntags = [{ name = \"a\", "
                                               "address = \"D0\" }]\n"
                                               "[mqtt]\n"
                                               "broker = \"mqtts://broker.plant\"\n"
                                               "client_id = \"line1\"\n"
                                               "topic_prefix = \"plant/line1\"\n"
                                               "qos = 2\n"
                                               "retain = false\n"
                                               "username = \"u\"\n"
                                               "password_file = \"secret/mqtt.pass\"\n"
                                               "ca_file = \"/pki/ca.pem\"\n"
                                               "cert_file = \"me.pem\"\n"
                                               "key_file = \"me.key\"\n",
                                           "/etc/ravodur/plant.toml");
  ASSERT_TRUE(config.mqtt);
  const collect::MqttConfig& m = *config.mqtt;
  EXPECT_EQ(m.broker, "mqtts://broker.plant");
  EXPECT_EQ(m.client_id, "line1");
  EXPECT_EQ(m.topic_prefix, "plant/line1");
  EXPECT_EQ(m.qos, 2);
  EXPECT_FALSE(m.retain);
  EXPECT_EQ(m.username, "u");
  EXPECT_EQ(m.password_file, "/etc/ravodur/secret/mqtt.pass");
  EXPECT_EQ(m.ca_file, "/pki/ca.pem");
  EXPECT_EQ(m.cert_file, "/etc/ravodur/me.pem");
  EXPECT_EQ(m.key_file, "/etc/ravodur/me.key");
}

TEST(CollectMqttConfig, ProblemsOfTheTableAreListedWithTheirLine) {
  const struct {
    const char* table;
    const char* problem;
  } cases[] = {
      // A password in the file is no setting at all.
      {"username = \"u\"\npassword = \"x\"\n", ":9: mqtt.password: unknown key"},
      {"username = \"u\"\npassword_env = \"A\"\npassword_file = \"f\"\n",
       ":10: mqtt.password_file: give password_env or password_file, not both"},
      {"password_env = \"A\"\n", ":8: mqtt.password_env: a password needs a username"},
      {"broker = \"mqtts://h\"\ncert_file = \"c.pem\"\n",
       ":9: mqtt.cert_file: needs key_file, the certificate's key"},
      {"broker = \"mqtt://h\"\nca_file = \"ca.pem\"\n",
       ":9: mqtt.ca_file: is for TLS: the broker needs mqtts://"},
      {"broker = \"http://h\"\n", ":8: mqtt.broker: 'http://' is not mqtt:// or mqtts://"},
      {"broker = \"mqtt://h:0\"\n", ":8: mqtt.broker: bad port '0'"},
      {"client_id = \"\"\n", ":8: mqtt.client_id: must not be empty"},
      {"qos = 3\n", ":8: mqtt.qos: 3 is out of range 0..2"},
      {"retain = \"yes\"\n", ":8: mqtt.retain: must be true or false"},
      // Wildcards cannot be published to; '$' topics are the broker's own.
      {"topic_prefix = \"plant/#\"\n", ":8: mqtt.topic_prefix: 'plant/#' is not a topic prefix"},
      {"topic_prefix = \"$SYS\"\n", ":8: mqtt.topic_prefix: '$SYS' is not a topic prefix"},
      {"topic_prefix = \"plant/\"\n", ":8: mqtt.topic_prefix: 'plant/' is not a topic prefix"},
      // A login goes in clear only when the file says so.
      {"broker = \"mqtt://h\"\nusername = \"u\"\npassword_env = \"A\"\n",
       ":9: mqtt.username: a login to mqtt://h (no TLS) would go in clear: give an mqtts:// "
       "broker, or set login_without_tls = true"},
      {"broker = \"h:1884\"\nusername = \"u\"\n", ":9: mqtt.username: a login to h:1884"},
      {"broker = \"h\"\nusername = \"u\"\nlogin_without_tls = 1\n",
       ":10: mqtt.login_without_tls: must be true or false"},
  };
  for (const auto& c : cases) {
    const std::string toml = testing::PlcToml("p", 5000) +
                             "[[plc.group]]\ntags = [{ name = \"a\", address = \"D0\" }]\n"
                             "\n[mqtt]\n" +
                             c.table;
    try {
      collect::ParseConfig(toml, "c.toml");
      ADD_FAILURE() << "accepted:\n" << c.table;
    } catch (const collect::ConfigError& e) {
      // A substring match, so the message may say more: the h:1884 case checks only the start of
      // the longer clear-login message.
      EXPECT_NE(std::string(e.what()).find(std::string("c.toml") + c.problem), std::string::npos)
          << e.what();
    }
  }
}

TEST(CollectMqttConfig, APlainLoginIsTakenWhenTheFileSaysSo) {
  const auto config = collect::ParseConfig(
      testing::PlcToml("p", 5000) + "[[plc.group]]\ntags = [{ name = \"a\", address = \"D0\" }]\n" +
          "[mqtt]\nbroker = \"h\"\nusername = \"u\"\nlogin_without_tls = true\n",
      "c.toml");
  // With the flag set, a login to a plain broker is accepted where it would otherwise be refused.
  EXPECT_TRUE(config.mqtt->login_without_tls);
}

TEST(CollectMqttConfig, BrokerAddressesTakeASchemeAndItsPort) {
  const struct {
    const char* text;
    const char* host;
    int port;
    bool tls;
  } cases[] = {
      {"h", "h", 1883, false},
      {"h:1884", "h", 1884, false},
      {"mqtt://h", "h", 1883, false},
      {"mqtts://h", "h", 8883, true},
      {"mqtts://h:8884", "h", 8884, true},
      {"mqtts://[::1]:9", "::1", 9, true},
  };
  for (const auto& c : cases) {
    std::string why;
    const auto b = collect::ParseBroker(c.text, why);
    ASSERT_TRUE(b) << c.text << ": " << why;
    EXPECT_EQ(b->host, c.host) << c.text;
    EXPECT_EQ(b->port, c.port) << c.text;
    EXPECT_EQ(b->tls, c.tls) << c.text;
  }
  std::string why;
  // An empty host is rejected, and so is a path after the host.
  EXPECT_FALSE(collect::ParseBroker("mqtts://", why));
  EXPECT_FALSE(collect::ParseBroker("mqtt://h/x", why));
}

TEST(CollectMqttConfig, APasswordFileMustBeItsOwnersAloneAndLosesItsNewline) {
  testing::ScratchDir dir;
  collect::MqttConfig m;
  m.password_file = dir / "pass";
  // Written with a trailing newline, which the read removes while keeping the inner space.
  std::ofstream(m.password_file) << "pa ss\n";
  chmod(m.password_file.c_str(), 0600);
  EXPECT_EQ(collect::ReadMqttPassword(m), "pa ss");
  // Each mode gives group or others one permission: group read, others read, group write.
  for (mode_t mode : {0640, 0604, 0620}) {
    chmod(m.password_file.c_str(), mode);
    try {
      collect::ReadMqttPassword(m);
      ADD_FAILURE() << "mode " << std::oct << mode << " accepted";
    } catch (const collect::ConfigError& e) {
      const std::string what = e.what();
      char shown[8];
      // Four octal digits, as the message shows them: 0640 becomes "0640".
      snprintf(shown, sizeof(shown), "%04o", static_cast<unsigned>(mode));
      EXPECT_NE(what.find(m.password_file + " is open to others (mode " + shown + ")"),
                std::string::npos)
          << what;
      EXPECT_NE(what.find("chmod 600"), std::string::npos) << what;
      // The error must not contain the file's contents.
      EXPECT_EQ(what.find("pa ss"), std::string::npos) << what;
    }
  }
  // A missing file is a ConfigError as well.
  m.password_file = dir / "missing";
  EXPECT_THROW(collect::ReadMqttPassword(m), collect::ConfigError);
}

TEST(CollectMqttConfig, APasswordFromTheEnvironment) {
  collect::MqttConfig m;
  // With neither source set there is no password, and no error.
  EXPECT_EQ(collect::ReadMqttPassword(m), std::nullopt);
  m.password_env = "RAVODUR_TEST_MQTT_PASSWORD";
  // Cleared first, so a leftover variable cannot let the call succeed.
  unsetenv(m.password_env.c_str());
  try {
    collect::ReadMqttPassword(m);
    ADD_FAILURE() << "no variable, no error";
  } catch (const collect::ConfigError& e) {
    EXPECT_STREQ(e.what(), "mqtt.password_env: the environment has no RAVODUR_TEST_MQTT_PASSWORD");
  }
  setenv(m.password_env.c_str(), "from env", 1);
  EXPECT_EQ(collect::ReadMqttPassword(m), "from env");
  // Cleared again, so later tests in the same process do not see it.
  unsetenv(m.password_env.c_str());
}

}  // namespace
}  // namespace ravodur
