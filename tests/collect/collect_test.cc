// The collector against the simulator: its configuration checks, the values
// it reads over every frame, code and transport, failures and their
// qualities, deadbands, a PLC that stops answering, hundreds of PLCs, and
// the SQLite file and text it writes.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <sstream>
#include <tuple>

#include "client/session.h"
#include "client/values.h"
#include "collect/config.h"
#include "collect/plan.h"
#include "collect/sqlite_db.h"
#include "collect/sqlite_sink.h"
#include "collect/stream_sink.h"
#include "ravodur/client.h"
#include "ravodur/error.h"
#include "tests/collect/collect_support.h"
#include "tests/running_simulator.h"
#include "tests/unanswered_tcp_port.h"
#include "util/number_text.h"

namespace ravodur {
namespace {

using collect::Collector;
using collect::ConfigError;
using collect::ParseConfig;
using collect::Quality;
using testing::KeepingSink;
using testing::PlcToml;
using testing::RunFor;
using testing::RunUntil;

// Seven tags in one group at a 50 ms interval, used by several tests. They yield ten sample names,
// because arrays get indexed names: w, f[0], f[1], u, t, m[0], m[1], m[2], b5 and bA. f covers
// D200-D203 (two floats of two words each), u covers D210-D211, and b5 and bA are single bits of
// D100.
const char kGroup[] =
    "[[plc.group]]\ninterval_ms = 50\ntags = [\n"
    "  { name = \"w\", address = \"D100\", type = \"int16\" },\n"
    "  { name = \"f\", address = \"D200\", type = \"float\", count = 2 },\n"
    "  { name = \"u\", address = \"D210\", type = \"uint32\" },\n"
    "  { name = \"t\", address = \"D300\", type = \"text\", count = 5 },\n"
    "  { name = \"m\", address = \"M3\", type = \"bool\", count = 3 },\n"
    "  { name = \"b5\", address = \"D100.5\" },\n"
    "  { name = \"bA\", address = \"D100.A\", type = \"bool\" },\n"
    "]\n";

// --- The configuration ----------------------------------------------------

TEST(CollectConfig, ReadsEverySettingWithDefaults) {
  // Two PLCs in one text. The first sets every link key and uses the inline tags array of kGroup.
  // The second sets only a name and gives its one tag as a [[plc.group.tags]] table, so that both
  // TOML spellings of a tag and every default get checked.
  const auto c = ParseConfig(
      "[[plc]]\nname = \"a\"\nhost = \"::1\"\nport = 6000\nframe = \"4E\"\ncode = \"ascii\"\n"
      "transport = \"tcp\"\ntimeout_ms = 300\n" +
          std::string(kGroup) + "[[plc]]\nname = \"b\"\n[[plc.group]]\n[[plc.group.tags]]\n" +
          "name = \"x\"\naddress = \"X1F\"\ntype = \"bool\"\non_change = true\n",
      "c.toml");
  // Only two [[plc]] headers exist, so exactly two PlcConfig entries are expected, in file order.
  ASSERT_EQ(c.plcs.size(), 2u);
  const auto& a = c.plcs[0];
  EXPECT_EQ(a.host, "::1");
  EXPECT_EQ(a.port, 6000);
  EXPECT_EQ(a.frame, frame::FrameType::k4E);
  EXPECT_EQ(a.code, frame::Code::kAscii);
  EXPECT_EQ(a.transport, collect::LinkKind::kTcp);
  EXPECT_EQ(a.timeout_ms, 300u);
  ASSERT_EQ(a.groups.size(), 1u);
  EXPECT_EQ(a.groups[0].interval_ms, 50u);
  ASSERT_EQ(a.groups[0].tags.size(), 7u);
  // bA (tag 6) has no type key in kGroup, yet both bit tags come out as kBool, because an address
  // of the form word.bit fixes the type.
  EXPECT_EQ(a.groups[0].tags[6].type, collect::ValueType::kBool);
  // The bit index follows the dot: D100.5 gives 5. The head number keeps the word's own number,
  // 100, for both bit tags.
  EXPECT_EQ(a.groups[0].tags[5].bit, 5);
  EXPECT_EQ(a.groups[0].tags[6].head.number, 100u);
  // A plain word address such as D100 leaves the optional bit empty, so it tests false.
  EXPECT_FALSE(a.groups[0].tags[0].bit);
  EXPECT_EQ(a.groups[0].tags[1].type, collect::ValueType::kFloat);
  EXPECT_EQ(a.groups[0].tags[1].count, 2u);
  // Words() counts the device words a tag spans: two floats at two words each give 4.
  EXPECT_EQ(a.groups[0].tags[1].Words(), 4u);
  const auto& b = c.plcs[1];
  EXPECT_EQ(b.host, "127.0.0.1");
  EXPECT_EQ(b.frame, frame::FrameType::k3E);
  EXPECT_EQ(b.transport, collect::LinkKind::kUdp);
  EXPECT_EQ(b.groups[0].interval_ms, 1000u);
  // X addresses are read as hexadecimal, so X1F becomes head number 31. The same digits on D are
  // refused, as a later case shows.
  EXPECT_EQ(b.groups[0].tags[0].head.number, 31u);
  EXPECT_TRUE(b.groups[0].tags[0].on_change);
}

// Parses the text under the name p.toml and returns the ConfigError message, or an empty string
// when the text is accepted. Any other exception passes through to the test.
std::string Problems(const std::string& toml) {
  try {
    ParseConfig(toml, "p.toml");
  } catch (const ConfigError& e) {
    return e.what();
  }
  return "";
}

TEST(CollectConfig, EachProblemIsReportedWithFileLineAndKey) {
  const std::string head = "[[plc]]\nname = \"a\"\n";  // lines 1-2
  const std::string group = "[[plc.group]]\n";
  struct Case {
    std::string toml;
    std::string expected;
  } cases[] = {
      {head + "prot = 5\n" + group + "tags = [{name=\"w\", address=\"D0\"}]\n",
       "p.toml:3: plc[0].prot: unknown key"},
      {head + group + "interval_ms = 0\ntags = [{name=\"w\", address=\"D0\"}]\n",
       "p.toml:4: plc[0].group[0].interval_ms: 0 is out of range"},
      {head + group + "tags = [{name=\"w\", address=\"D1F\"}]\n",
       "p.toml:4: plc[0].group[0].tags[0].address: D1F"},
      {head + group + "tags = [{name=\"w\", address=\"D0\", type=\"int17\"}]\n",
       "p.toml:4: plc[0].group[0].tags[0].type: 'int17' is not one of"},
      {head + group + "tags = [{name=\"w\", address=\"D0\"},\n{name=\"w\", address=\"D1\"}]\n",
       "p.toml:5: plc[0].group[0].tags[1].name: 'w' is already a tag of this PLC (line 4)"},
      {head + group + "tags = [{name=\"w\", address=\"D0\"}]\n[[plc]]\nname = \"a\"\n" + group +
           "tags = [{name=\"w\", address=\"D0\"}]\n",
       "p.toml:6: plc[1].name: 'a' is already a PLC (line 1)"},
      {head + group + "tags = [{name=\"status\", address=\"D0\"}]\n",
       "p.toml:4: plc[0].group[0].tags[0].name: 'status' is the PLC's own status topic"},
      {head + group + "tags = [{name=\"b\", address=\"D0\", type=\"bool\"}]\n",
       "p.toml:4: plc[0].group[0].tags[0].address: bool needs a bit device"},
      {head + group + "tags = [{name=\"w\", address=\"D0\", count=961}]\n",
       "p.toml:4: plc[0].group[0].tags[0].address: the tag covers 961 words"},
      {head + "frame = \"1E\"\n" + group + "tags = [{name=\"w\", address=\"D0\", count=257}]\n",
       "p.toml:5: plc[0].group[0].tags[0].address:"},
      {head + group + "tags = [{name=\"w\", address=\"D0\", type=\"text\", deadband=1}]\n",
       "p.toml:4: plc[0].group[0].tags[0].deadband: only numbers have a deadband"},
      {head + group + "tags = [{name=\"w\", address=\"D0\", type=\"text\", scale=2}]\n",
       "p.toml:4: plc[0].group[0].tags[0].scale: only numbers have a scale"},
      {head + group + "tags = [{name=\"m\", address=\"M0\", type=\"bool\", offset=1}]\n",
       "p.toml:4: plc[0].group[0].tags[0].offset: only numbers have an offset"},
      {head + group + "tags = [{name=\"w\", address=\"D0\", scale=\"2\"}]\n",
       "p.toml:4: plc[0].group[0].tags[0].scale: must be a number"},
      {head + group + "tags = [{name=\"w\", address=\"D0\", unit=5}]\n",
       "p.toml:4: plc[0].group[0].tags[0].unit: must be a string"},
      {head + group + "tags = [{name=\"w\", address=\"D0\", unit=\"deg\\u0000C\"}]\n",
       "p.toml:4: plc[0].group[0].tags[0].unit: must not hold a NUL character (\\u0000)"},
      {head + group + "tags = [{name=\"b\", address=\"D100.3\", type=\"int16\"}]\n",
       "p.toml:4: plc[0].group[0].tags[0].type: 'D100.3' is one bit of a word: its type is bool"},
      {head + group + "tags = [{name=\"b\", address=\"D100.3\", count=2}]\n",
       "p.toml:4: plc[0].group[0].tags[0].count: 'D100.3' is one bit of a word: its count is 1"},
      {head + group + "tags = [{name=\"b\", address=\"D100.3\", deadband=1}]\n",
       "p.toml:4: plc[0].group[0].tags[0].deadband: only numbers have a deadband"},
      {head + group + "tags = [{name=\"b\", address=\"D100.G\"}]\n",
       "p.toml:4: plc[0].group[0].tags[0].address: D100.G is not a bit of a word: the bit"},
      {head + group + "tags = [{name=\"b\", address=\"M100.3\"}]\n",
       "p.toml:4: plc[0].group[0].tags[0].address: M100.3 is not a bit of a word: M is a bit"},
      {head + group + "tags = [{name=\"b\", address=\"D1F.3\"}]\n",
       "p.toml:4: plc[0].group[0].tags[0].address: D1F"},
      {head + "frame = \"2E\"\n" + group + "tags = [{name=\"w\", address=\"D0\"}]\n",
       "p.toml:3: plc[0].frame: '2E' is not 1E, 3E or 4E"},
      {head + "port = 70000\n" + group + "tags = [{name=\"w\", address=\"D0\"}]\n",
       "p.toml:3: plc[0].port: 70000 is out of range"},
      {"[[plc]]\nname = \"a/b\"\n" + group + "tags = [{name=\"w\", address=\"D0\"}]\n",
       "p.toml:2: plc[0].name: 'a/b' must be"},
      {head + group + "tags = [{address=\"D0\"}]\n",
       "p.toml:4: plc[0].group[0].tags[0].name: missing"},
      {head, "p.toml:1: plc[0].group: no group of tags"},
      {"", "plc: no PLC"},
      {head + "port = \n", "p.toml:3: (syntax)"},
  };
  // The message only has to contain the expected text, so a case can give just the start of a
  // longer reason.
  for (const Case& c : cases) {
    const std::string problems = Problems(c.toml);
    EXPECT_NE(problems.find(c.expected), std::string::npos) << "config:\n"
                                                            << c.toml << "\nproblems:\n"
                                                            << problems;
  }
}

// A topic is at most 65535 bytes: every one a PLC or a tag can publish to
// fits, or the start refuses it with where; the longest that fits passes.
TEST(CollectConfig, EveryMqttTopicFitsItsLengthField) {
  // Builds configs whose PLC or tag names reach the 65535-byte limit of an MQTT topic length
  // field, using very long names.
  const std::string group = "[[plc.group]]\n";
  auto plc = [&](size_t name, const std::string& tag) {
    return "[[plc]]\nname = \"" + std::string(name, 'p') + "\"\n" + group + "tags = [" + tag +
           "]\n";
  };
  // tag() builds an M0 bool array. With count above 1 each element's topic ends in an index, so
  // count 7680 makes the longest suffix [7679].
  auto tag = [](size_t name, int count) {
    return "{name=\"" + std::string(name, 't') +
           "\", address=\"M0\", type=\"bool\", count=" + std::to_string(count) + "}";
  };
  const std::string mqtt = "[mqtt]\ntopic_prefix = \"plant/line\"\n";
  struct Case {
    std::string toml;
    // Worked bounds: the status topic is 8 bytes of prefix plus the name plus 7 bytes of suffix,
    // so a 65520-byte name gives 65535 and is accepted, 65521 gives 65536, and 70000 gives 70015.
    // A tag topic with the default prefix is 10 bytes plus the name plus [7679], 6 bytes, so 65519
    // fits. With "plant/line/p/", 13 bytes, a 65522-byte tag name fits and 65523 does not.
    std::string expected;  // empty: accepted
  } cases[] = {
      // "ravodur/" + name + "/status"
      {plc(65520, tag(1, 1)), ""},
      {plc(65521, tag(1, 1)), "p.toml:2: plc[0].name: makes an MQTT topic 65536 bytes long"},
      {plc(70000, tag(1, 1)), "p.toml:2: plc[0].name: makes an MQTT topic 70015 bytes long"},
      // "ravodur/p/" + name + "[7679]"
      {plc(1, tag(65519, 7680)), ""},
      {plc(1, tag(65520, 7680)),
       "p.toml:4: plc[0].group[0].tags[0].name: makes an MQTT topic 65536 bytes long"},
      {plc(1, tag(65526, 1)), "p.toml:4: plc[0].group[0].tags[0].name: makes an MQTT topic"},
      // The prefix counts: "plant/line/p/" + name.
      {mqtt + plc(1, tag(65522, 1)), ""},
      {mqtt + plc(1, tag(65523, 1)),
       "p.toml:6: plc[0].group[0].tags[0].name: makes an MQTT topic 65536 bytes long"},
  };
  // On failure the size is printed rather than the whole text, because each config is tens of
  // kilobytes.
  for (const Case& c : cases) {
    const std::string problems = Problems(c.toml);
    // An empty expectation means the config must be accepted. Otherwise the message must start
    // with the expected text, since the byte count follows it.
    if (c.expected.empty())
      EXPECT_EQ(problems, "") << c.toml.size();
    else
      EXPECT_TRUE(problems.starts_with(c.expected)) << c.expected << "\n"
                                                    << problems.substr(0, 200);
  }
}

// One text with six faults in two tables. The error must list all of them, each with its own line.
// This shows that parsing goes on past the first problem rather than stopping at it.
TEST(CollectConfig, TheWholeFileIsCheckedBeforeGivingUp) {
  const std::string problems = Problems(
      "[[plc]]\nname = \"a\"\nextra = 1\n[[plc.group]]\ninterval_ms = -5\n"
      "tags = [{name=\"w\", address=\"Q0\"}]\n[[plc]]\nname = \"a\"\nframe = \"9E\"\n");
  for (const char* part : {"p.toml:3: plc[0].extra", "p.toml:5: plc[0].group[0].interval_ms",
                           "p.toml:6: plc[0].group[0].tags[0].address", "p.toml:9: plc[1].frame",
                           "p.toml:7: plc[1].group", "p.toml:8: plc[1].name"})
    EXPECT_NE(problems.find(part), std::string::npos) << part << " in:\n" << problems;
}

// The file-wide retention is a quoted whole number followed by one of s, m, h or d. When it is
// absent, retention_seconds is 0.
TEST(CollectConfig, RetentionIsAWholeNumberAndAUnit) {
  const std::string rest =
      "[[plc]]\nname = \"a\"\n[[plc.group]]\ntags = [{name=\"w\", address=\"D0\"}]\n";
  EXPECT_EQ(ParseConfig(rest, "c.toml").retention_seconds, 0u);
  // Worked conversions: 5m is 5 × 60 = 300 s, 12h is 12 × 3600 = 43200 s, and 30d is 30 × 86400 =
  // 2592000 s.
  const std::pair<const char*, uint64_t> good[] = {
      {"2s", 2}, {"90s", 90}, {"5m", 300}, {"12h", 43200}, {"30d", 2592000}};
  for (const auto& [text, seconds] : good)
    EXPECT_EQ(ParseConfig("retention = \"" + std::string(text) + "\"\n" + rest, "c.toml")
                  .retention_seconds,
              seconds)
        << text;
  for (const char* bad : {"30", "30 d", "30days", "1w", "-5m", "0s", "d", "1.5h", "30D", "99999d"})
    EXPECT_NE(
        Problems("# plant\nretention = \"" + std::string(bad) + "\"\n" + rest)
            .find("p.toml:2: retention: '" + std::string(bad) + "' is not a whole number above 0"),
        std::string::npos)
        << bad;
  // A bare TOML integer is refused as the wrong TOML type before any unit is checked.
  EXPECT_NE(Problems("retention = 30\n" + rest).find("p.toml:1: retention: must be a string"),
            std::string::npos);
  // A group's own, for each of its tags.
  const auto config = ParseConfig(
      "retention = \"30d\"\n[[plc]]\nname = \"a\"\n[[plc.group]]\nretention = \"2h\"\n"
      "tags = [{name=\"w\", address=\"D0\"}]\n[[plc.group]]\ntags = [{name=\"v\", "
      "address=\"D1\"}]\n",
      "c.toml");
  // The first group's own "2h" becomes 7200 s on its tag. The second group sets none and stays at
  // 0, even though the file sets 30d, so the file-wide value is not copied into tags.
  EXPECT_EQ(config.plcs[0].groups[0].tags[0].retention_seconds, 7200u);
  EXPECT_EQ(config.plcs[0].groups[1].tags[0].retention_seconds, 0u);
  EXPECT_NE(Problems("[[plc]]\nname = \"a\"\n[[plc.group]]\nretention = \"2x\"\n"
                     "tags = [{name=\"w\", address=\"D0\"}]\n")
                .find("p.toml:4: plc[0].group[0].retention: '2x' is not"),
            std::string::npos);
}

// --- Reading over every frame, code and transport --------------------------

void FillSimulator(sim::Simulator& plc) {
  // The cast stores the two's-complement word of -1234, which the int16 tag w must read back as
  // -1234.0.
  plc.SetWord("D", 100, static_cast<uint16_t>(-1234));
  const float f[] = {1.5f, -2.25f};
  // ToWords splits each value into PLC words in the order the collector expects, so f and u are
  // read back exactly from D200-D203 and D210-D211.
  const auto fw = values::ToWords<float>(f);
  for (size_t i = 0; i < fw.size(); ++i) plc.SetWord("D", 200 + i, fw[i]);
  const uint32_t u[] = {4000000000u};
  const auto uw = values::ToWords<uint32_t>(u);
  plc.SetWord("D", 210, uw[0]);
  plc.SetWord("D", 211, uw[1]);
  // Each word holds two characters, low byte first. D302 holds only 'o', and the zero bytes after
  // it end the text, so the text tag reads "Hello".
  plc.SetWord("D", 300, 'H' | ('e' << 8));
  plc.SetWord("D", 301, 'l' | ('l' << 8));
  plc.SetWord("D", 302, 'o');
  // M3 and M5 are set and M4 is left clear, so the three-element array m starting at M3 reads 1,
  // 0, 1.
  plc.SetBit("M", 3, true);
  plc.SetBit("M", 5, true);
}

// One simulator link setting for a parameterised test, together with the TOML lines that make the
// collector use the same frame, code and transport.
struct Link {
  sim::Frame frame;
  sim::Code code;
  sim::Transport transport;
  const char* toml;  // the same, for the collector
};

class CollectLinks : public ::testing::TestWithParam<Link> {};

// For each link, starts a simulator with the same frame, code and transport and loads it with
// FillSimulator. The test then checks that every tag of kGroup is decoded to the expected value
// with good quality.
TEST_P(CollectLinks, ReadsEveryTypeOfAGroup) {
  sim::SimulatorOptions o = testing::OnAnyPort();
  o.frame = GetParam().frame;
  o.code = GetParam().code;
  o.transport = GetParam().transport;
  auto plc = testing::StartSimulator(o);
  FillSimulator(*plc);
  // GetParam().toml goes in as PlcToml's extra lines, so the PLC table sets the matching frame,
  // code and transport before the group.
  Collector c(ParseConfig(PlcToml("p", plc->port(), GetParam().toml) + kGroup, "c.toml"));
  KeepingSink sink;
  c.AddSink(&sink);
  // bA is the group's last tag. Waiting for two of its samples means at least two whole cycles
  // have been recorded, so the stats compared below cover more than the first cycle.
  ASSERT_TRUE(RunUntil(c, [&] { return sink.Of("p", "bA").size() >= 2; }));
  auto value = [&](const char* tag) { return sink.Of("p", tag).at(0).value; };
  // Every sample of every tag must be good, not only the first one of each tag that the value
  // checks look at.
  for (const auto& k : sink.kept) EXPECT_EQ(k.quality, Quality::kGood) << k.tag;
  EXPECT_EQ(value("w"), collect::Value(-1234.0));
  EXPECT_EQ(value("f[0]"), collect::Value(1.5));
  EXPECT_EQ(value("f[1]"), collect::Value(-2.25));
  EXPECT_EQ(value("u"), collect::Value(4000000000.0));
  EXPECT_EQ(value("t"), collect::Value(std::string("Hello")));
  EXPECT_EQ(value("m[0]"), collect::Value(1.0));
  EXPECT_EQ(value("m[1]"), collect::Value(0.0));
  EXPECT_EQ(value("m[2]"), collect::Value(1.0));
  // D100 holds 0xFB2E: bit 5 is set, bit 10 clear.
  EXPECT_EQ(value("b5"), collect::Value(1.0));
  EXPECT_EQ(value("bA"), collect::Value(0.0));
  EXPECT_TRUE(sink.status.at("p"));
  // 3E and 4E cover the group with one request (a monitor read after the
  // first cycle's registration); 1E needs a batch read per tag.
  EXPECT_EQ(c.stats().requests / c.stats().cycles, GetParam().frame == sim::Frame::k1E ? 7u : 1u);
}

// Five combinations cover 1E, 3E and 4E, binary and ASCII code, and UDP and TCP. The 1E links have
// only the binary UDP form.
INSTANTIATE_TEST_SUITE_P(
    , CollectLinks,
    ::testing::Values(
        Link{sim::Frame::k1E, sim::Code::kBinary, sim::Transport::kUdp, "frame = \"1E\"\n"},
        Link{sim::Frame::k3E, sim::Code::kBinary, sim::Transport::kUdp, "frame = \"3E\"\n"},
        Link{sim::Frame::k4E, sim::Code::kAscii, sim::Transport::kUdp,
             "frame = \"4E\"\ncode = \"ascii\"\n"},
        Link{sim::Frame::k3E, sim::Code::kAscii, sim::Transport::kTcp,
             "code = \"ascii\"\ntransport = \"tcp\"\n"},
        Link{sim::Frame::k4E, sim::Code::kBinary, sim::Transport::kTcp,
             "frame = \"4E\"\ntransport = \"tcp\"\n"}));

// A [[plc]] that uses a PLC of the named-PLC file reads it as that file
// says, less what the table changes.
TEST(CollectConfig, AUsedPlcComesFromTheNamedPlcFile) {
  // The named-PLC file below targets this simulator. The collector must reach it only through use
  // = "press1".
  sim::SimulatorOptions o = testing::OnAnyPort();
  o.frame = sim::Frame::k4E;
  o.transport = sim::Transport::kTcp;
  auto plc = testing::StartSimulator(o);
  FillSimulator(*plc);
  testing::ScratchDir dir;
  {
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before ParseConfig reads it.
    std::ofstream(dir / "plcs.toml")
        << "[[plc]]\nname = \"press1\"\nport = " << plc->port()
        << "\nframe = \"4E\"\ntransport = \"tcp\"\ntimeout_ms = 250\nnetwork = 1\nstation = 2\n";
  }
  // plcs_file is given as a bare name and resolved next to the config, which is named inside the
  // scratch directory. The table takes the PLC through use and overrides only timeout_ms.
  const auto config =
      ParseConfig("plcs_file = \"plcs.toml\"\n[[plc]]\nuse = \"press1\"\ntimeout_ms = 900\n" +
                      std::string(kGroup),
                  dir / "c.toml");
  const collect::PlcConfig& p = config.plcs.at(0);
  EXPECT_EQ(p.name, "press1");
  EXPECT_EQ(p.frame, frame::FrameType::k4E);
  EXPECT_EQ(p.transport, collect::LinkKind::kTcp);
  // The table's 900 wins over the file's 250. Frame, transport, network and station still come
  // from the file.
  EXPECT_EQ(p.timeout_ms, 900u);
  EXPECT_EQ(p.route.network, 1);
  EXPECT_EQ(p.route.station, 2);
  // The route also reaches the codec options built from the PlcConfig, not only the parsed fields.
  EXPECT_EQ(collect::CodecOptions(p).route.station, 2);

  Collector c(config);
  KeepingSink sink;
  c.AddSink(&sink);
  ASSERT_TRUE(RunUntil(c, [&] { return !sink.Of("press1", "w").empty(); }));
  EXPECT_EQ(sink.Of("press1", "w").at(0).value, collect::Value(-1234.0));

  const std::string problems = Problems("plcs_file = \"" + (dir / "plcs.toml") +
                                        "\"\n[[plc]]\nuse = \"press9\"\n" + std::string(kGroup));
  EXPECT_NE(problems.find("p.toml:3: plc[0].use: "), std::string::npos) << problems;
  EXPECT_NE(problems.find("press1"), std::string::npos) << "the names it has: " << problems;

  // A name taken from use counts as the table's own.
  const std::string twice =
      Problems("plcs_file = \"" + (dir / "plcs.toml") + "\"\n" + "[[plc]]\nname = \"press1\"\n" +
               kGroup + "[[plc]]\nuse = \"press1\"\n" + kGroup);
  EXPECT_NE(twice.find("plc[1].name: 'press1' is already a PLC (line 2)"), std::string::npos)
      << twice;
}

// --- Failures and their qualities --------------------------------------------

struct Fault {
  // Names the case in the test output, through the name generator given to
  // INSTANTIATE_TEST_SUITE_P.
  const char* name;
  // Changes the simulator options so that every reply shows one failure.
  void (*apply)(sim::SimulatorOptions&);
  Quality quality;
  // The value every sample must then carry: the end code as a number for kEndCode, or an empty
  // Value otherwise.
  collect::Value value;
};

class CollectFaults : public ::testing::TestWithParam<Fault> {};

// Runs kGroup against a simulator that fails every reply in one way. Every one of the ten sample
// names must carry the matching quality and value.
TEST_P(CollectFaults, GiveEveryTagTheFailureAsItsQuality) {
  sim::SimulatorOptions o = testing::OnAnyPort();
  o.frame = sim::Frame::k3E;
  GetParam().apply(o);
  auto plc = testing::StartSimulator(o);
  // A 100 ms time-out keeps the Silent case short, since each of its reads waits the full
  // time-out.
  Collector c(ParseConfig(PlcToml("p", plc->port(), "timeout_ms = 100\n") + kGroup, "c.toml"));
  KeepingSink sink;
  c.AddSink(&sink);
  ASSERT_TRUE(RunUntil(c, [&] { return !sink.Of("p", "bA").empty(); }));
  std::set<std::string> tags;
  for (const auto& k : sink.kept) {
    EXPECT_EQ(k.quality, GetParam().quality) << k.tag;
    EXPECT_EQ(k.value, GetParam().value) << k.tag;
    tags.insert(k.tag);
  }
  // Each of the ten sample names must have been reported at least once. This shows that a failure
  // marks every tag, not only those of the request it hit.
  EXPECT_EQ(tags.size(), 10u);  // w, f[0], f[1], u, t, m[0..2], b5, bA
}

INSTANTIATE_TEST_SUITE_P(
    , CollectFaults,
    ::testing::Values(Fault{"EndCode", [](sim::SimulatorOptions& o) { o.end_code = 0xC059; },
                            Quality::kEndCode, collect::Value(double(0xC059))},
                      Fault{"WrongSubheader", [](sim::SimulatorOptions& o) { o.wrong_code = true; },
                            Quality::kBadReply, collect::Value()},
                      Fault{"Silent", [](sim::SimulatorOptions& o) { o.drop_rate = 1; },
                            Quality::kTimeout, collect::Value()}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Deadbands and changes --------------------------------------------------

TEST(CollectFilters, DeadbandAndOnChangeRecordOnlyWhatMoved) {
  // The lambda is called at once to build 3E options in a single expression.
  auto plc = testing::StartSimulator([] {
    auto o = testing::OnAnyPort();
    o.frame = sim::Frame::k3E;
    return o;
  }());
  // One 20 ms group of seven tags, each exercising one filter. all has none. band has a raw
  // deadband of 10. sband has a deadband of 0.1 on its scaled value. change and pair use
  // on_change. fband and fchange are the float forms.
  Collector c(ParseConfig(
      PlcToml("p", plc->port()) +
          "[[plc.group]]\ninterval_ms = 20\ntags = [\n"
          "{ name = \"all\", address = \"D0\" },\n"
          "{ name = \"band\", address = \"D1\", deadband = 10 },\n"
          "{ name = \"sband\", address = \"D3\", scale = 0.01, deadband = 0.1 },\n"
          "{ name = \"change\", address = \"D2\", on_change = true },\n"
          "{ name = \"pair\", address = \"D10\", count = 2, on_change = true },\n"
          "{ name = \"fband\", address = \"D20\", type = \"float\", deadband = 0.5 },\n"
          "{ name = \"fchange\", address = \"D22\", type = \"float\", on_change = true }]\n",
      "c.toml"));
  // Float registers never set hold NaN (0x7FC00000, low word first).
  for (uint32_t w : {20u, 22u}) {
    plc->SetWord("D", w, 0x0000);
    plc->SetWord("D", w + 1, 0x7FC0);
  }
  KeepingSink sink;
  c.AddSink(&sink);
  // Waits until n more cycles have run than when it was called, so each step below sees fresh
  // reads of the values just set.
  auto cycles_later = [&](uint64_t n) {
    const uint64_t target = c.stats().cycles + n;
    ASSERT_TRUE(RunUntil(c, [&] { return c.stats().cycles >= target; }));
  };
  // All registers start at zero. Over four cycles, band and change record only their first
  // reading, while all records every cycle, so at least 3 samples are allowed for timing slack.
  cycles_later(4);
  EXPECT_EQ(sink.Of("p", "band").size(), 1u);
  EXPECT_EQ(sink.Of("p", "change").size(), 1u);
  EXPECT_GE(sink.Of("p", "all").size(), 3u);
  plc->SetWord("D", 1, 5);  // within the band
  plc->SetWord("D", 2, 1);
  plc->SetWord("D", 3, 5);  // 0.05 once scaled: within its band
  // band stays at 1 sample because |5 - 0| is under 10. sband stays at 1 because 5 × 0.01 = 0.05
  // is under 0.1. change gains a second sample because 0 became 1.
  cycles_later(3);
  EXPECT_EQ(sink.Of("p", "band").size(), 1u);
  EXPECT_EQ(sink.Of("p", "sband").size(), 1u);
  ASSERT_EQ(sink.Of("p", "change").size(), 2u);
  EXPECT_EQ(sink.Of("p", "change")[1].value, collect::Value(1.0));
  // The deadband is measured from the last recorded value, not the last read. 11 - 0 = 11 reaches
  // 10, and 11 × 0.01 = 0.11 passes 0.1.
  plc->SetWord("D", 1, 11);  // past it, from the last recorded 0
  plc->SetWord("D", 3, 11);
  cycles_later(3);
  ASSERT_EQ(sink.Of("p", "band").size(), 2u);
  EXPECT_EQ(sink.Of("p", "band")[1].value, collect::Value(11.0));
  ASSERT_EQ(sink.Of("p", "sband").size(), 2u);
  EXPECT_EQ(sink.Of("p", "sband")[1].value, collect::Value(11 * 0.01));
  // An array is recorded whole when one of its elements moves.
  EXPECT_EQ(sink.Of("p", "pair[0]").size(), 1u);
  plc->SetWord("D", 11, 9);
  cycles_later(3);
  EXPECT_EQ(sink.Of("p", "pair[0]").size(), 2u);
  ASSERT_EQ(sink.Of("p", "pair[1]").size(), 2u);
  EXPECT_EQ(sink.Of("p", "pair[1]")[1].value, collect::Value(9.0));
  // NaN is recorded once, not at every poll, and a number after it is a move.
  EXPECT_EQ(sink.Of("p", "fband").size(), 1u);
  EXPECT_EQ(sink.Of("p", "fchange").size(), 1u);
  // Only the high word is rewritten, and the low word stays 0x0000.
  for (uint32_t w : {20u, 22u}) plc->SetWord("D", w + 1, 0x3FC0);  // 1.5
  // fband records 1.5 even though no distance from NaN can be measured against the deadband, and
  // fchange records it as a change.
  cycles_later(3);
  ASSERT_EQ(sink.Of("p", "fband").size(), 2u);
  EXPECT_EQ(sink.Of("p", "fband")[1].value, collect::Value(1.5));
  ASSERT_EQ(sink.Of("p", "fchange").size(), 2u);
}

// --- A PLC that stops answering ---------------------------------------------

TEST(CollectLoop, ASilentPlcIsRetriedWithPausesAndHoldsNoOneUp) {
  // Both simulators share the options, except that the second drops every request.
  auto o = testing::OnAnyPort();
  o.frame = sim::Frame::k3E;
  auto good = testing::StartSimulator(o);
  o.drop_rate = 1;
  auto silent = testing::StartSimulator(o);
  const char group[] =
      "[[plc.group]]\ninterval_ms = 20\ntags = [{ name = \"w\", address = \"D0\" }]\n";
  // The silent PLC's 300 ms time-out is much longer than the good PLC's 20 ms interval, so a loop
  // that blocked on it would visibly starve the good PLC.
  Collector c(ParseConfig(PlcToml("good", good->port()) + group +
                              PlcToml("silent", silent->port(), "timeout_ms = 300\n") + group,
                          "c.toml"));
  KeepingSink sink;
  c.AddSink(&sink);
  // Four failures give three gaps, one for each pause in the back-off.
  ASSERT_TRUE(RunUntil(c, [&] { return sink.Of("silent", "w").size() >= 4; }));
  const auto failures = sink.Of("silent", "w");
  for (const auto& k : failures) EXPECT_EQ(k.quality, Quality::kTimeout);
  // Each retry waits a pause (0.25 s, then 0.5 s, then 1 s) and its time-out.
  const int64_t least[] = {550'000, 800'000, 1'300'000};
  for (size_t i = 0; i < 3; ++i)
    EXPECT_GE(failures[i + 1].time_us - failures[i].time_us, least[i]) << i;
  EXPECT_FALSE(sink.status.at("silent"));
  EXPECT_TRUE(sink.status.at("good"));
  // While the last request to the silent PLC waited its 300 ms, the good one
  // was read every 20 ms (a loop that waited with it would read it never;
  // one read is asked, not twelve, so that a busy machine passes too).
  size_t good_meanwhile = 0;
  for (const auto& k : sink.Of("good", "w")) {
    EXPECT_EQ(k.quality, Quality::kGood);
    // The window runs from 250 ms to 10 ms before the fourth failure was reported. It falls inside
    // that failure's 300 ms wait and leaves margin at both ends.
    if (k.time_us > failures[3].time_us - 250'000 && k.time_us < failures[3].time_us - 10'000)
      ++good_meanwhile;
  }
  EXPECT_GE(good_meanwhile, 1u);
}

// UnansweredTcpPort gives a TCP port whose connects do not complete, so the dead PLC's failures
// come from connect waits rather than read waits.
TEST(CollectLoop, ATcpPlcWhoseConnectsHangHoldsNoOneUp) {
  auto o = testing::OnAnyPort();
  o.frame = sim::Frame::k3E;
  auto good = testing::StartSimulator(o);
  testing::UnansweredTcpPort dead;
  const char group[] =
      "[[plc.group]]\ninterval_ms = 20\ntags = [{ name = \"w\", address = \"D0\" }]\n";
  Collector c(ParseConfig(
      PlcToml("good", good->port()) + group +
          PlcToml("dead", dead.port(), "transport = \"tcp\"\ntimeout_ms = 300\n") + group,
      "c.toml"));
  KeepingSink sink;
  c.AddSink(&sink);
  // Three failures give three 300 ms connect waits in which good reads are counted.
  ASSERT_TRUE(RunUntil(c, [&] { return sink.Of("dead", "w").size() >= 3; }));
  const auto failures = sink.Of("dead", "w");
  for (const auto& k : failures) EXPECT_EQ(k.quality, Quality::kTimeout);
  EXPECT_FALSE(sink.status.at("dead"));
  EXPECT_TRUE(sink.status.at("good"));
  // Each failure ends a 300 ms wait for a connect. Inside those waits the
  // good PLC was read every 20 ms; a loop that waited in connect() would
  // read it never.
  size_t good_meanwhile = 0;
  for (const auto& k : sink.Of("good", "w")) {
    EXPECT_EQ(k.quality, Quality::kGood);
    // Each good read is counted once for each failure window it falls in. The windows are about a
    // second or more apart, so in practice each read counts at most once.
    for (const auto& f : failures)
      if (k.time_us > f.time_us - 250'000 && k.time_us < f.time_us - 10'000) ++good_meanwhile;
  }
  // At least one good read per wait: three windows, three reads, which still passes on a slow
  // machine.
  EXPECT_GE(good_meanwhile, 3u);
}

TEST(CollectLoop, ALateTcpReplyIsNotTakenForTheNextRequests) {
  // Each reply comes 450 ms late: after the 100 ms time-out and the 250 ms
  // pause, while the retry waits. Without serial numbers only a new
  // connection keeps it from being taken as the retry's answer.
  auto o = testing::OnAnyPort();
  // The delay of 450 ms exceeds the 100 ms time-out plus the 250 ms pause. Each late reply
  // therefore lands during the retry that follows.
  o.frame = sim::Frame::k3E;
  o.transport = sim::Transport::kTcp;
  o.delay_ms = 450;
  auto plc = testing::StartSimulator(o);
  Collector c(ParseConfig(PlcToml("p", plc->port(), "transport = \"tcp\"\ntimeout_ms = 100\n") +
                              "[[plc.group]]\ninterval_ms = 20\n"
                              "tags = [{ name = \"w\", address = \"D0\" }]\n",
                          "c.toml"));
  KeepingSink sink;
  c.AddSink(&sink);
  ASSERT_TRUE(RunUntil(c, [&] { return sink.Of("p", "w").size() >= 3; }));
  // Any good sample here would be a late reply taken as the retry's answer.
  for (const auto& k : sink.Of("p", "w")) EXPECT_EQ(k.quality, Quality::kTimeout);
}

class CollectLateDuplicates : public ::testing::TestWithParam<Link> {};

// Two groups of one tag each, holding distinct values 1111 and 2222, read every 10 ms in turn. A
// duplicate taken as the next reply would put one group's number into the other.
TEST_P(CollectLateDuplicates, AreNeverStoredAsAnotherGroupsValue) {
  // Each reply comes again just before the next: two groups read in turn,
  // so a duplicate taken for the next reply is the other group's value.
  sim::SimulatorOptions o = testing::OnAnyPort();
  o.frame = GetParam().frame;
  o.code = GetParam().code;
  o.transport = GetParam().transport;
  // The simulator sends every reply a second time, just before its next reply.
  o.duplicate_late = true;
  auto plc = testing::StartSimulator(o);
  plc->SetWord("D", 100, 1111);
  plc->SetWord("D", 200, 2222);
  Collector c(ParseConfig(PlcToml("p", plc->port(), GetParam().toml) +
                              "[[plc.group]]\ninterval_ms = 10\n"
                              "tags = [{ name = \"a\", address = \"D100\" }]\n"
                              "[[plc.group]]\ninterval_ms = 10\n"
                              "tags = [{ name = \"b\", address = \"D200\" }]\n",
                          "c.toml"));
  KeepingSink sink;
  c.AddSink(&sink);
  // Waits for 100 samples from the two groups together, whatever their quality.
  ASSERT_TRUE(
      RunUntil(c, [&] { return sink.Of("p", "a").size() + sink.Of("p", "b").size() >= 100; }));
  // A stream without serial numbers refuses a read that meets a duplicate
  // (bad_reply), then reconnects and trusts the new connection until it
  // duplicates in turn: every second read here. Nothing good is ever
  // another group's value.
  size_t good = 0;
  for (const char* tag : {"a", "b"}) {
    for (const auto& k : sink.Of("p", tag)) {
      if (k.quality != Quality::kGood) continue;
      ++good;
      EXPECT_EQ(k.value, collect::Value(tag[0] == 'a' ? 1111.0 : 2222.0)) << tag;
    }
  }
  // 3E over TCP has no serial number in its frame, while the UDP links and 4E can match a reply to
  // its request.
  const bool stream_without_serial =
      GetParam().transport == sim::Transport::kTcp && GetParam().frame != sim::Frame::k4E;
  // Only about every second read survives without serial numbers, so 45 of 100 are required. The
  // other links must keep almost all of them, 90 of 100.
  EXPECT_GE(good, stream_without_serial ? 45u : 90u);
}

// 3E over TCP appears with ASCII code; 4E appears only over UDP.
INSTANTIATE_TEST_SUITE_P(
    , CollectLateDuplicates,
    ::testing::Values(
        Link{sim::Frame::k1E, sim::Code::kBinary, sim::Transport::kUdp, "frame = \"1E\"\n"},
        Link{sim::Frame::k3E, sim::Code::kBinary, sim::Transport::kUdp, "frame = \"3E\"\n"},
        Link{sim::Frame::k3E, sim::Code::kAscii, sim::Transport::kTcp,
             "frame = \"3E\"\ncode = \"ascii\"\ntransport = \"tcp\"\n"},
        Link{sim::Frame::k4E, sim::Code::kBinary, sim::Transport::kUdp, "frame = \"4E\"\n"}));

// A 50 ms time-out makes the outage quick to detect. The same simulator options are reused to
// bring the PLC back on its old port.
TEST(CollectLoop, APlcThatAnswersAgainIsReadAgain) {
  auto o = testing::OnAnyPort();
  o.frame = sim::Frame::k3E;
  auto plc = testing::StartSimulator(o);
  Collector c(ParseConfig(PlcToml("p", plc->port(), "timeout_ms = 50\n") +
                              "[[plc.group]]\ninterval_ms = 20\n"
                              "tags = [{ name = \"w\", address = \"D0\" }]\n",
                          "c.toml"));
  KeepingSink sink;
  c.AddSink(&sink);
  // count() is checked first, so the map lookup cannot add a false entry before the first status
  // arrives.
  ASSERT_TRUE(RunUntil(c, [&] { return sink.status.count("p") && sink.status["p"]; }));
  // Copies the bound port into the options before the simulator goes away, so that the restart
  // listens where the collector already points.
  o.port = plc->port();
  plc->Stop();
  plc.reset();
  ASSERT_TRUE(RunUntil(c, [&] { return !sink.status["p"]; }));
  // Back on the same port: a retry finds it and polling resumes.
  plc = testing::StartSimulator(o);
  plc->SetWord("D", 0, 77);
  ASSERT_TRUE(RunUntil(c, [&] { return sink.status["p"]; }));
  // Waits for the latest sample to carry 77, which only the restarted simulator holds.
  ASSERT_TRUE(RunUntil(c, [&] { return sink.Of("p", "w").back().value == collect::Value(77.0); }));
  EXPECT_EQ(sink.Of("p", "w").back().quality, Quality::kGood);
}

// While a PLC is away, every tag of it says so: those of a group's later
// requests, of its other groups and buffer memory too, not only the tags of
// the request that found it silent. On 1E each tag is a request of its own.
TEST(CollectLoop, EveryTagOfAnUnreachablePlcTurnsNotGood) {
  // An iQ-R 3E PLC with a module at U3E0, whose two groups read words, bits and buffer memory.
  // Beside it, a 1E PLC with one request per tag.
  auto q3 = testing::OnAnyPort();
  q3.frame = sim::Frame::k3E;
  q3.series = sim::Series::kIQR;
  q3.modules = {{0x3E0, 64}};
  auto q1 = testing::OnAnyPort();
  q1.frame = sim::Frame::k1E;
  auto plc3 = testing::StartSimulator(q3);
  auto plc1 = testing::StartSimulator(q1);
  const std::string three =
      "[[plc.group]]\ninterval_ms = 20\ntags = [\n"
      "  { name = \"a\", address = \"D0\" },\n  { name = \"b\", address = \"M0\", type = \"bool\" "
      "},\n"
      "]\n[[plc.group]]\ninterval_ms = 20\ntags = [\n"
      "  { name = \"c\", address = \"D500\" },\n  { name = \"g\", address = 'U3E0\\G10' },\n]\n";
  const std::string one =
      "[[plc.group]]\ninterval_ms = 20\ntags = [\n"
      "  { name = \"a\", address = \"D0\" },\n  { name = \"b\", address = \"M0\", type = \"bool\" "
      "},\n"
      "  { name = \"c\", address = \"D500\" },\n]\n";
  Collector c(
      ParseConfig(PlcToml("q3e", plc3->port(), "series = \"iqr\"\ntimeout_ms = 100\n") + three +
                      PlcToml("q1e", plc1->port(), "frame = \"1E\"\ntimeout_ms = 100\n") + one,
                  "c.toml"));
  KeepingSink sink;
  c.AddSink(&sink);
  const std::pair<const char*, const char*> tags[] = {{"q3e", "a"}, {"q3e", "b"}, {"q3e", "c"},
                                                      {"q3e", "g"}, {"q1e", "a"}, {"q1e", "b"},
                                                      {"q1e", "c"}};
  // True when each listed tag has been seen and its latest sample's goodness equals the argument.
  auto all = [&](bool good) {
    for (const auto& [plc, tag] : tags) {
      const auto seen = sink.Of(plc, tag);
      if (seen.empty() || (seen.back().quality == Quality::kGood) != good) return false;
    }
    return true;
  };
  // Every tag must first be good, so the later change to not-good is observed rather than assumed.
  ASSERT_TRUE(RunUntil(c, [&] { return all(true); }));
  plc3->Stop();
  plc1->Stop();
  // Both PLCs are stopped together, and the wait lasts until the collector has reported each of
  // them offline.
  ASSERT_TRUE(RunUntil(c, [&] { return !sink.status["q3e"] && !sink.status["q1e"]; }));
  // Said once the PLC is known away, not after a retry much later.
  RunFor(c, std::chrono::milliseconds(50));
  for (const auto& [plc, tag] : tags) {
    const auto seen = sink.Of(plc, tag);
    EXPECT_EQ(seen.back().quality, Quality::kTimeout) << plc << " " << tag;
    // An unreachable tag carries an empty Value, not its last good value.
    EXPECT_EQ(seen.back().value, collect::Value{}) << plc << " " << tag;
  }
}

// --- Monitor registration --------------------------------------------------------

// How often the simulator's trace shows a 3E ASCII request of command
// (and subcommand): "recv PEER 5000...", the command after 22 characters.
size_t Sent(const std::string& trace, const std::string& command) {
  // Counts the trace lines that begin with recv and whose request holds the given text right after
  // the 22-character header. Because only command.size() characters are compared, a short text
  // such as "0801" also counts every subcommand of that command.
  size_t n = 0;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    // The request is the text after the last space. For a line without a space, rfind gives npos,
    // and adding 1 wraps to the line's start.
    const size_t request = line.rfind(' ') + 1;
    if (line.starts_with("recv") && line.compare(request + 22, command.size(), command) == 0) ++n;
  }
  return n;
}

// Runs the same group twice: once with monitor registration, the default, and once with monitor =
// false. Both runs must read the same values, stay correct beside a second client's registration,
// and send the counted commands.
TEST(CollectMonitor, AGroupIsRegisteredOnceAndAgainAfterThePlcRestarts) {
  const std::string group =
      "[[plc.group]]\ninterval_ms = 20\ntags = [\n"
      "  { name = \"w\", address = \"D100\", type = \"int16\" },\n"
      "  { name = \"rd\", address = \"RD7\", type = \"uint32\" },\n"
      "  { name = \"m\", address = \"M3\", type = \"bool\", count = 3 },\n"
      "]\n";
  // The monitor = false run shows that the multi-block path covers the same tags.
  for (const bool monitor : {true, false}) {
    SCOPED_TRACE(monitor ? "monitor" : "multi-block");
    std::ostringstream trace;
    sim::SimulatorOptions o = testing::OnAnyPort();
    o.frame = sim::Frame::k3E;
    o.code = sim::Code::kAscii;
    o.transport = sim::Transport::kTcp;
    o.series = sim::Series::kIQR;
    o.trace = &trace;
    auto plc = testing::StartSimulator(o);
    plc->SetWord("D", 100, 5);
    // Only the high word of RD7-RD8 is set. A uint32 read low word first gives 1 × 65536 = 65536,
    // which shows that both words were read in order.
    plc->SetWord("RD", 8, 1);  // RD7..8 as a uint32: 65536
    plc->SetBit("M", 4, true);
    const std::string settings = std::string("code = \"ascii\"\ntransport = \"tcp\"\n") +
                                 "series = \"iqr\"\ntimeout_ms = 200\n" +
                                 (monitor ? "" : "monitor = false\n");
    // The settings string gains a monitor = false line only in the second run.
    Collector c(ParseConfig(PlcToml("p", plc->port(), settings) + group, "c.toml"));
    KeepingSink sink;
    c.AddSink(&sink);
    ASSERT_TRUE(RunUntil(c, [&] { return sink.Of("p", "w").size() >= 5; }));
    EXPECT_EQ(sink.Of("p", "w").back().value, collect::Value(5.0));
    EXPECT_EQ(sink.Of("p", "rd").back().value, collect::Value(65536.0));
    EXPECT_EQ(sink.Of("p", "m[1]").back().value, collect::Value(1.0));
    // Another client's registration of the same size is its own: the
    // collector's reads keep their devices.
    ClientOptions other;
    other.port = plc->port();
    other.transport = Transport::kTcp;
    other.code = Code::kAscii;
    other.series = Series::kIQR;
    // A separate client on its own connection registers four words of D0-D3. Its registration must
    // neither replace the collector's nor be replaced by it.
    Client intruder(other);
    intruder.RegisterMonitor({"D0", "D1", "D2", "D3"});
    const size_t seen = sink.Of("p", "w").size();
    // Three more samples after the second registration must still read D100's 5.
    ASSERT_TRUE(RunUntil(c, [&] { return sink.Of("p", "w").size() >= seen + 3; }));
    EXPECT_EQ(sink.Of("p", "w").back().value, collect::Value(5.0));
    // The other client's own monitor read still returns its four words.
    EXPECT_EQ(intruder.ReadMonitor().words.size(), 4u);
    for (const auto& k : sink.kept) EXPECT_EQ(k.quality, Quality::kGood) << k.tag;
    // A restarted PLC has lost the registration: the collector makes it again.
    o.port = plc->port();
    plc->Stop();
    // The trace is split at the restart, so the registration count after it covers only the new
    // connection.
    const std::string first = trace.str();
    trace.str("");
    plc = testing::StartSimulator(o);
    plc->SetWord("D", 100, 6);
    ASSERT_TRUE(RunUntil(c, [&] { return sink.Of("p", "w").back().value == collect::Value(6.0); }));
    plc->Stop();
    const std::string second = trace.str();
    EXPECT_EQ(sink.Of("p", "w").back().quality, Quality::kGood);
    // The first span holds the other client's registration too.
    if (monitor) {
      // Before the restart the registration command appears twice, once from the collector and
      // once from the other client, with at least four monitor reads and no multi-block reads.
      // After the restart the collector registers once more.
      EXPECT_EQ(Sent(first, "08010002"), 2u) << first;
      EXPECT_GE(Sent(first, "08020000"), 4u);
      EXPECT_EQ(Sent(first, "04060002"), 0u);
      EXPECT_EQ(Sent(second, "08010002"), 1u) << second;
    } else {
      // With monitor = false the only registration is the other client's, and the group goes out
      // as multi-block reads, at least five of them.
      EXPECT_EQ(Sent(first, "0801"), 1u);
      EXPECT_GE(Sent(first, "04060002"), 5u);
    }
  }
}

// A peer that sends replies twice costs a 3E connection its registration
// again and again (the exchange reconnects at the extra reply, and the
// PLC's registration goes with the connection): after
// kRegistrationsWithoutRead registrations that no monitor read used, the
// group is read with multi-block reads for good, and never with another
// read's data.
TEST(CollectMonitor, APeerThatDuplicatesRepliesEndsInMultiBlockReads) {
  // Runs both duplicate modes: every reply sent twice at once, or repeated just before the next
  // reply.
  for (const bool late : {false, true}) {
    SCOPED_TRACE(late ? "duplicates just before the next reply" : "duplicates at once");
    std::ostringstream trace;
    sim::SimulatorOptions o = testing::OnAnyPort();
    o.frame = sim::Frame::k3E;
    o.code = sim::Code::kAscii;
    o.transport = sim::Transport::kTcp;
    (late ? o.duplicate_late : o.duplicate) = true;
    o.trace = &trace;
    auto plc = testing::StartSimulator(o);
    plc->SetWord("D", 100, 5);
    plc->SetBit("M", 4, true);
    // A 5 ms interval makes many cycles, so a repeated cycle of registering and losing the
    // registration would show as many registrations.
    Collector c(ParseConfig(
        PlcToml("p", plc->port(), "code = \"ascii\"\ntransport = \"tcp\"\ntimeout_ms = 200\n") +
            "[[plc.group]]\ninterval_ms = 5\ntags = [\n"
            "  { name = \"w\", address = \"D100\", type = \"int16\" },\n"
            "  { name = \"m\", address = \"M3\", type = \"bool\", count = 3 },\n"
            "]\n",
        "c.toml"));
    KeepingSink sink;
    c.AddSink(&sink);
    size_t good = 0;
    // Good samples are recounted from scratch at each check, because the predicate runs over and
    // over.
    ASSERT_TRUE(RunUntil(c, [&] {
      good = 0;
      for (const auto& k : sink.Of("p", "w")) good += k.quality == Quality::kGood ? 1 : 0;
      return good >= 40;
    }));
    plc->Stop();
    // Every good sample must hold D100's 5, whichever read path produced it.
    for (const auto& k : sink.Of("p", "w")) {
      if (k.quality == Quality::kGood) {
        EXPECT_EQ(k.value, collect::Value(5.0));
      }
    }
    // Registrations stop at kRegistrationsWithoutRead. After that, at least 30 multi-block reads
    // carry the group.
    EXPECT_LE(Sent(trace.str(), "0801"), size_t(kRegistrationsWithoutRead)) << trace.str();
    EXPECT_GE(Sent(trace.str(), "0406"), 30u);
  }
}

// --- iQ-R double-word devices and buffer memory -----------------------------

// A group mixing words, bits, iQ-R 32-bit points and buffer memory: its
// device words still go through one multi-block (here monitor) read, the
// 32-bit points through a random read of double words, each buffer tag
// through a module buffer read. Values past 16 bits and negative ones show
// a half-read or swapped-word value.
TEST(CollectIqr, ReadsLongDevicesAndBufferMemoryBesideTheGroupsWords) {
  // Ten tags across four kinds of source on one iQ-R PLC: word and bit devices, long timer values
  // and their contacts and coils, a long counter and a long index register, and three buffer
  // memory tags of module U3E0.
  const std::string group =
      "[[plc.group]]\ninterval_ms = 20\ntags = [\n"
      "  { name = \"w\", address = \"D100\", type = \"int16\" },\n"
      "  { name = \"m\", address = \"M3\", type = \"bool\", count = 3 },\n"
      "  { name = \"ltn\", address = \"LTN10\", type = \"int32\", count = 2 },\n"
      "  { name = \"lts\", address = \"LTS10\", type = \"bool\", count = 2 },\n"
      "  { name = \"ltc\", address = \"LTC10\", type = \"bool\" },\n"
      "  { name = \"lcn\", address = \"LCN3\", type = \"uint32\" },\n"
      "  { name = \"lz\", address = \"LZ1\", type = \"int32\", scale = 0.5 },\n"
      "  { name = \"g\", address = 'U3E0\\G10', type = \"int32\", count = 2 },\n"
      "  { name = \"gf\", address = 'U3E0\\G20', type = \"float\" },\n"
      "  { name = \"gw\", address = 'U3E0\\G30' },\n"
      "]\n";
  struct Way {
    sim::Frame frame;
    sim::Code code;
    sim::Transport transport;
    const char* toml;
  };
  // 3E ASCII over TCP and 4E binary over UDP. Only the ASCII run's trace is parsed for command
  // counts.
  for (const Way& way :
       {Way{sim::Frame::k3E, sim::Code::kAscii, sim::Transport::kTcp,
            "code = \"ascii\"\ntransport = \"tcp\"\n"},
        Way{sim::Frame::k4E, sim::Code::kBinary, sim::Transport::kUdp, "frame = \"4E\"\n"}}) {
    SCOPED_TRACE(way.toml);
    std::ostringstream trace;
    sim::SimulatorOptions o = testing::OnAnyPort();
    o.frame = way.frame;
    o.code = way.code;
    o.transport = way.transport;
    o.series = sim::Series::kIQR;
    o.modules = {{0x3E0, 64}};
    o.trace = &trace;
    auto plc = testing::StartSimulator(o);
    plc->SetWord("D", 100, 5);
    plc->SetBit("M", 4, true);
    // Values beyond 16 bits and negative values: a read of only one word, or of words swapped,
    // would give a different number.
    plc->SetDword("LTN", 10, 70000);
    plc->SetDword("LTN", 11, static_cast<uint32_t>(-70000));
    // Contact LTS11 and coil LTC10 are set, so lts reads 0, 1 and ltc reads 1, independent of the
    // LTN values just set.
    plc->SetBit("LTS", 11, true);
    plc->SetBit("LTC", 10, true);
    plc->SetDword("LCN", 3, 4000000000u);
    // LZ1 holds -3 and the tag scales by 0.5, so it reads -1.5.
    plc->SetDword("LZ", 1, static_cast<uint32_t>(-3));
    const int32_t g[] = {100000, -2};
    const auto gw = values::ToWords<int32_t>(g);
    // The buffer words are written through ToWords, in the same word order the collector decodes.
    for (size_t i = 0; i < gw.size(); ++i) plc->SetBufferWord(0x3E0, 10 + i, gw[i]);
    const float gf[] = {-2.25f};
    const auto gfw = values::ToWords<float>(gf);
    plc->SetBufferWord(0x3E0, 20, gfw[0]);
    plc->SetBufferWord(0x3E0, 21, gfw[1]);
    plc->SetBufferWord(0x3E0, 30, static_cast<uint16_t>(-7));
    Collector c(ParseConfig(
        PlcToml("p", plc->port(), std::string(way.toml) + "series = \"iqr\"\n") + group, "c.toml"));
    KeepingSink sink;
    c.AddSink(&sink);
    // Three samples of gw, the last tag, mean the group has been read at least three times.
    ASSERT_TRUE(RunUntil(c, [&] { return sink.Of("p", "gw").size() >= 3; }));
    for (const auto& k : sink.kept) EXPECT_EQ(k.quality, Quality::kGood) << k.tag;
    auto value = [&](const char* tag) { return sink.Of("p", tag).back().value; };
    EXPECT_EQ(value("w"), collect::Value(5.0));
    EXPECT_EQ(value("m[1]"), collect::Value(1.0));
    EXPECT_EQ(value("ltn[0]"), collect::Value(70000.0));
    EXPECT_EQ(value("ltn[1]"), collect::Value(-70000.0));
    // Contacts and coils: their timers' status words, not the values' bits.
    EXPECT_EQ(value("lts[0]"), collect::Value(0.0));
    EXPECT_EQ(value("lts[1]"), collect::Value(1.0));
    EXPECT_EQ(value("ltc"), collect::Value(1.0));
    EXPECT_EQ(value("lcn"), collect::Value(4000000000.0));
    EXPECT_EQ(value("lz"), collect::Value(-1.5));
    EXPECT_EQ(value("g[0]"), collect::Value(100000.0));
    EXPECT_EQ(value("g[1]"), collect::Value(-2.0));
    EXPECT_EQ(value("gf"), collect::Value(-2.25));
    EXPECT_EQ(value("gw"), collect::Value(-7.0));
    plc->Stop();
    // Sent parses ASCII request text only, so the binary run stops after the value checks.
    if (way.code != sim::Code::kAscii) continue;
    // Registered once; then each cycle a monitor read, a random read of the
    // three 32-bit tags and a buffer read per buffer tag.
    const std::string sent = trace.str();
    EXPECT_EQ(Sent(sent, "08010002"), 1u) << sent;
    EXPECT_EQ(Sent(sent, "04060002"), 0u);
    const size_t cycles = Sent(sent, "08020000");
    EXPECT_GE(cycles, 3u);
    // Per cycle: one random read of the three 32-bit tags (ltn, lcn, lz), three buffer reads (g,
    // gf, gw) and two of the last counted command. The margins of 1, 3 and 2 allow for a cycle cut
    // off by Stop.
    EXPECT_NEAR(double(Sent(sent, "04030002")), double(cycles), 1);
    EXPECT_NEAR(double(Sent(sent, "06010000")), 3.0 * cycles, 3);
    EXPECT_NEAR(double(Sent(sent, "04010002LTN*")), 2.0 * cycles, 2);
  }
}

// What no request can read is refused before anything is sent, with where.
TEST(CollectIqr, TheConfigRefusesWhatCannotBeRead) {
  const std::string head = "[[plc]]\nname = \"a\"\n";  // lines 1-2
  const std::string iqr = head + "series = \"iqr\"\n[[plc.group]]\n";
  const std::string ql = head + "[[plc.group]]\n";
  // The tags are on line 4, or 5 after a series or frame line.
  const std::string at = "p.toml:4: plc[0].group[0].tags[0].address: ";
  const std::string at5 = "p.toml:5: plc[0].group[0].tags[0].address: ";
  // Each pair is a config and the text its error must contain. The last part of each reason names
  // the limit or the allowed choice.
  const std::pair<std::string, std::string> cases[] = {
      {ql + "tags = [{name=\"t\", address=\"LTN0\", type=\"int32\"}]\n",
       at + "LTN is an iQ-R device: only series = \"iqr\""},
      {head + "frame = \"1E\"\n[[plc.group]]\n" +
           "tags = [{name=\"t\", address=\"LCN0\", type=\"int32\"}]\n",
       at5 + "LCN is an iQ-R device: a 3E or 4E frame"},
      {ql + "tags = [{name=\"t\", address=\"LTC0\", type=\"bool\"}]\n",
       at + "LTC is an iQ-R device: only series = \"iqr\""},
      {iqr + "tags = [{name=\"t\", address=\"LTS0\", type=\"int16\"}]\n",
       at5 + "LTS is a long timer's contact or coil: its type is bool"},
      {iqr + "tags = [{name=\"t\", address=\"LSTC0\", type=\"bool\", count=241}]\n",
       at5 + "a 3E batch read of long timers carries at most 240 timers"},
      {iqr + "tags = [{name=\"t\", address=\"LTN0\", type=\"float\"}]\n",
       at5 + "LTN holds a 32-bit value a point: its type is int32 or uint32, not float"},
      {iqr + "tags = [{name=\"t\", address=\"LSTN0\", type=\"bool\"}]\n",
       at5 + "bool needs a bit device (M, X, Y, B...); LSTN0 holds words"},
      {iqr + "tags = [{name=\"t\", address=\"LZ0\"}]\n",
       at5 + "LZ holds a 32-bit value a point: its type is int32 or uint32, not int16"},
      {iqr + "tags = [{name=\"t\", address=\"LTN0\", type=\"int32\", count=193}]\n",
       at5 + "the tag covers 193 points; one request reads at most 192"},
      {head + "frame = \"1E\"\n[[plc.group]]\ntags = [{name=\"g\", address='U3E0\\G10'}]\n",
       at5 + "buffer memory is read with a 3E or 4E frame"},
      {ql + "tags = [{name=\"g\", address='U3E0\\G10', type=\"bool\"}]\n",
       at + "buffer memory holds words: its type is a number, not bool"},
      {ql + "tags = [{name=\"g\", address='U3E0\\G10', type=\"text\", count=4}]\n",
       at + "buffer memory holds words: its type is a number, not text"},
      {iqr + "tags = [{name=\"g\", address='U3E0\\G10', type=\"double\", count=241}]\n",
       at5 + "the tag covers 964 words; one request reads at most 960"},
      {ql + "tags = [{name=\"g\", address='U3E0G10'}]\n",
       at + "U3E0G10 is not a buffer memory address"},
  };
  // Problems is called a second time only to print the message when the check fails.
  for (const auto& [toml, expected] : cases)
    EXPECT_NE(Problems(toml).find(expected), std::string::npos) << toml << "\n" << Problems(toml);
  // Both series read buffer memory; a group of the largest reads passes.
  EXPECT_EQ(Problems(ql + "tags = [{name=\"g\", address='U3E0\\G10', count=960}]\n"), "");
  // Both limits reached at once in one group: 192 uint32 points, and 480 floats at two words each,
  // 960 words, are accepted.
  EXPECT_EQ(Problems(iqr + "tags = [{name=\"t\", address=\"LTN0\", type=\"uint32\", count=192},\n" +
                     "{name=\"g\", address='U3E0\\G10', type=\"float\", count=480}]\n"),
            "");
}

// --- The remote password --------------------------------------------------

// The collector unlocks before its first read and on every new connection
// (a restarted PLC); a wrong password fails the reads with its end code.
TEST(CollectPassword, UnlocksOnEveryConnectionAndReadsThrough) {
  // The simulator demands this password; a second variable holds a different one for the PLC table
  // named wrong.
  const std::string secret = "Pw1z";
  setenv("RAVODUR_TEST_PLC_PASSWORD", secret.c_str(), 1);
  setenv("RAVODUR_TEST_WRONG_PASSWORD", "Qx9y", 1);
  // One 20 ms group reading D100, repeated under each PLC table.
  const std::string group =
      "[[plc.group]]\ninterval_ms = 20\ntags = [{ name = \"w\", address = \"D100\" }]\n";
  std::ostringstream trace;
  sim::SimulatorOptions o = testing::OnAnyPort();
  o.frame = sim::Frame::k3E;
  o.code = sim::Code::kAscii;
  o.transport = sim::Transport::kTcp;
  o.password = secret;
  o.trace = &trace;
  auto plc = testing::StartSimulator(o);
  plc->SetWord("D", 100, 5);
  const std::string tcp = "code = \"ascii\"\ntransport = \"tcp\"\ntimeout_ms = 200\n";
  // Two tables point at the same simulator. Each names its password by environment variable rather
  // than holding it in the TOML.
  Collector c(ParseConfig(
      PlcToml("p", plc->port(), tcp + "password_env = \"RAVODUR_TEST_PLC_PASSWORD\"\n") + group +
          PlcToml("wrong", plc->port(), tcp + "password_env = \"RAVODUR_TEST_WRONG_PASSWORD\"\n") +
          group,
      "c.toml"));
  KeepingSink sink;
  c.AddSink(&sink);
  // Waits until p has three samples and wrong has at least one.
  ASSERT_TRUE(
      RunUntil(c, [&] { return sink.Of("p", "w").size() >= 3 && !sink.Of("wrong", "w").empty(); }));
  EXPECT_EQ(sink.Of("p", "w").back().value, collect::Value(5.0));
  EXPECT_EQ(sink.Of("p", "w").back().quality, Quality::kGood);
  EXPECT_EQ(sink.Of("wrong", "w").back().quality, Quality::kEndCode);
  // The wrong password's refusal is recorded as kEndCode, with the end code the simulator answers
  // as the value.
  EXPECT_EQ(sink.Of("wrong", "w").back().value, collect::Value(double(0xC200)));
  // A restarted PLC is a new connection, locked: unlocked again.
  o.port = plc->port();
  plc->Stop();
  const std::string first = trace.str();
  trace.str("");
  plc = testing::StartSimulator(o);
  plc->SetWord("D", 100, 6);
  ASSERT_TRUE(RunUntil(c, [&] { return sink.Of("p", "w").back().value == collect::Value(6.0); }));
  plc->Stop();
  EXPECT_EQ(sink.Of("p", "w").back().quality, Quality::kGood);
  // The unlock command appears at least twice before the restart, once for each table's
  // connection, and at least once after it.
  EXPECT_GE(Sent(first, "16300000"), 2u) << first;  // each PLC's connection
  EXPECT_GE(Sent(trace.str(), "16300000"), 1u) << trace.str();
  // The password must not appear in clear in any traced request text, before or after the restart.
  EXPECT_EQ((first + trace.str()).find(secret), std::string::npos);
  unsetenv("RAVODUR_TEST_PLC_PASSWORD");
  unsetenv("RAVODUR_TEST_WRONG_PASSWORD");
}

// Over UDP a restarted PLC answers the next read as locked, with no failure
// before it: the collector unlocks and reads again at once, and no sample
// records the refusal.
TEST(CollectPassword, AReadFoundLockedIsUnlockedAndReadAgain) {
  setenv("RAVODUR_TEST_PLC_PASSWORD", "Pw1z", 1);
  sim::SimulatorOptions o = testing::OnAnyPort();
  o.frame = sim::Frame::k4E;
  o.password = "Pw1z";
  auto plc = testing::StartSimulator(o);
  plc->SetWord("D", 100, 5);
  Collector c(ParseConfig(
      PlcToml("p", plc->port(),
              "frame = \"4E\"\ntimeout_ms = 200\npassword_env = \"RAVODUR_TEST_PLC_PASSWORD\"\n") +
          "[[plc.group]]\ninterval_ms = 20\ntags = [{ name = \"w\", address = \"D100\" }]\n",
      "c.toml"));
  // The variable is removed right after parsing, yet the unlock after the restart below still
  // works. The password is therefore held from parse time on.
  unsetenv("RAVODUR_TEST_PLC_PASSWORD");
  KeepingSink sink;
  c.AddSink(&sink);
  ASSERT_TRUE(RunUntil(c, [&] { return sink.Of("p", "w").size() >= 3; }));
  // The restarted UDP simulator starts locked.
  o.port = plc->port();
  plc->Stop();
  plc = testing::StartSimulator(o);
  plc->SetWord("D", 100, 6);
  ASSERT_TRUE(RunUntil(c, [&] {
    const auto w = sink.Of("p", "w");
    // The third-newest sample must hold the new 6. Reads thus went on after the first good read
    // following the restart.
    return w.size() >= 3 && w[w.size() - 3].value == collect::Value(6.0);
  }));
  // The locked answer after the restart must never reach a sample as an end code.
  for (const auto& k : sink.kept) EXPECT_NE(k.quality, Quality::kEndCode) << k.tag;
}

// 3E over UDP sends from a pool of sockets: each is unlocked at its first
// use, and no sample records a refusal.
TEST(CollectPassword, ThreeEOverUdpUnlocksEachSocketOfThePool) {
  // Two 5 ms groups on a 3E UDP PLC, so that reads go out from more than one socket of the pool.
  setenv("RAVODUR_TEST_PLC_PASSWORD", "Pw1z", 1);
  sim::SimulatorOptions o = testing::OnAnyPort();
  o.frame = sim::Frame::k3E;
  o.password = "Pw1z";
  auto plc = testing::StartSimulator(o);
  plc->SetWord("D", 100, 5);
  plc->SetWord("D", 500, 6);
  // The long 2000 ms time-out gives each pool socket's first unlock room on a slow machine.
  Collector c(ParseConfig(
      PlcToml("p", plc->port(),
              "frame = \"3E\"\ntimeout_ms = 2000\npassword_env = \"RAVODUR_TEST_PLC_PASSWORD\"\n") +
          "[[plc.group]]\ninterval_ms = 5\ntags = [{ name = \"w\", address = \"D100\" }]\n"
          "[[plc.group]]\ninterval_ms = 5\ntags = [{ name = \"v\", address = \"D500\" }]\n",
      "c.toml"));
  unsetenv("RAVODUR_TEST_PLC_PASSWORD");
  KeepingSink sink;
  c.AddSink(&sink);
  ASSERT_TRUE(
      RunUntil(c, [&] { return sink.Of("p", "w").size() + sink.Of("p", "v").size() >= 100; }));
  size_t good = 0;
  for (const auto& k : sink.kept) {
    EXPECT_NE(k.quality, Quality::kEndCode) << k.tag;
    if (k.quality != Quality::kGood) continue;  // a time-out on a busy machine
    ++good;
    // Each good sample must carry its own group's value: 5 for w, 6 for v.
    EXPECT_EQ(k.value, collect::Value(k.tag == "w" ? 5.0 : 6.0)) << k.tag;
  }
  EXPECT_GT(good, 0u);
}

TEST(CollectPassword, ComesFromTheEnvironmentAFileOrTheNamedPlc) {
  // A directory named after the process id. It is removed at the end, and files in it are made
  // owner-only below.
  const auto dir =
      std::filesystem::temp_directory_path() / ("ravodur_collect_pw_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string secret = "s3cret-Pw";
  std::ofstream(dir / "plc.pass") << secret << "\n";
  std::ofstream(dir / "plcs.toml") << "[[plc]]\nname = \"r\"\nport = 5001\nframe = \"4E\"\n"
                                      "series = \"iqr\"\npassword = \""
                                   << secret << "\"\n";
  // Mode 0600, owner read and write only. Both password sources must be closed to others before
  // they are accepted.
  const auto owner = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
  std::filesystem::permissions(dir / "plc.pass", owner);
  std::filesystem::permissions(dir / "plcs.toml", owner);
  const std::string group = "[[plc.group]]\ntags = [{ name = \"w\", address = \"D0\" }]\n";
  const std::string config = (dir / "c.toml").string();

  // A PLC taken from the named file through use brings its password and its iQ-R series.
  auto c = ParseConfig("plcs_file = \"plcs.toml\"\n[[plc]]\nuse = \"r\"\n" + group, config);
  EXPECT_EQ(c.plcs[0].password, secret);
  EXPECT_EQ(c.plcs[0].series, frame::Series::kIQR);
  // password_file is named relative to the config's directory, like plcs_file.
  c = ParseConfig(PlcToml("f", 1, "frame = \"4E\"\npassword_file = \"plc.pass\"\n") + group,
                  config);
  EXPECT_EQ(c.plcs[0].password, secret) << "without the file's newline";

  // Adding others' read turns the mode into 0604, which the first case's message reports.
  std::filesystem::permissions(dir / "plc.pass", std::filesystem::perms::others_read,
                               std::filesystem::perm_options::add);
  // Makes sure the variable named in the second case is absent, so that case always fails for the
  // same reason.
  unsetenv("RAVODUR_TEST_NO_PASSWORD");
  struct Case {
    std::string plc;
    std::string problem;
  };
  // The fourth case takes r's password from the named file, but its 1E frame has no remote
  // password, so the pair is refused.
  const Case cases[] = {
      {"frame = \"4E\"\npassword_file = \"plc.pass\"\n",
       "plc[0].password_file: " + (dir / "plc.pass").string() + " is open to others (mode 0604)"},
      {"frame = \"4E\"\npassword_env = \"RAVODUR_TEST_NO_PASSWORD\"\n",
       "plc[0].password_env: the environment has no RAVODUR_TEST_NO_PASSWORD"},
      {"frame = \"4E\"\npassword_env = \"X\"\npassword_file = \"plc.pass\"\n",
       "give password_env or password_file, not both"},
      {"use = \"r\"\nframe = \"1E\"\n", "plc[0].password: 1E has no remote password"},
  };
  for (const Case& k : cases) {
    std::string problems;
    try {
      ParseConfig("plcs_file = \"plcs.toml\"\n" + PlcToml("p", 1, k.plc) + group, config);
    } catch (const ConfigError& e) {
      problems = e.what();
    }
    EXPECT_NE(problems.find(k.problem), std::string::npos) << problems;
    // No error message may contain the password, including the one about the file's mode.
    EXPECT_EQ(problems.find(secret), std::string::npos) << problems;
  }
  std::filesystem::remove_all(dir);
}

// --- Hundreds of PLCs ----------------------------------------------------------

TEST(CollectLoop, OneThreadReadsHundredsOfSimulatedPlcs) {
  // One simulator process serving 300 PLCs, each on its own port from port(i, 0).
  auto o = testing::OnAnyPort();
  o.frame = sim::Frame::k3E;
  o.plcs = 300;
  auto plcs = testing::StartSimulator(o);
  ASSERT_EQ(plcs->plcs(), 300);
  std::string toml;
  for (int i = 0; i < plcs->plcs(); ++i) {
    // Writes i into D0 of PLC i through the last argument.
    plcs->SetWord("D", 0, static_cast<uint16_t>(i), i);
    toml += PlcToml("p" + std::to_string(i), plcs->port(i, 0)) +
            "[[plc.group]]\ninterval_ms = 100\ntags = [{ name = \"w\", address = \"D0\", "
            "count = 10 }]\n";
  }
  Collector c(ParseConfig(toml, "c.toml"));
  KeepingSink sink;
  c.AddSink(&sink);
  std::set<std::string> answered;
  // The kept samples are cleared at every check, while the set of PLCs that answered keeps
  // growing. This bounds memory over 300 PLCs polled every 100 ms.
  ASSERT_TRUE(RunUntil(c, [&] {
    for (const auto& k : sink.kept)
      if (k.tag == "w[0]") answered.insert(k.plc);
    sink.kept.clear();
    return answered.size() == 300;
  }));
  // All 300 must answer without a single failure.
  EXPECT_EQ(c.stats().failures, 0u);
}

// --- What the sinks write ------------------------------------------------------

// The rows of a query, columns joined by '|'.
std::string Rows(const std::string& path, const std::string& sql) {
  // Opens the file read-only, so the query cannot change what the test checks.
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
  std::string out;
  while (sqlite3_step(st) == SQLITE_ROW) {
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      const auto* v = sqlite3_column_text(st, i);
      // sqlite3_column_text gives a null pointer for an SQL NULL. It is shown as the word NULL, so
      // a missing unit can be compared as text.
      out += std::string(i ? "|" : "") + (v ? reinterpret_cast<const char*>(v) : "NULL");
    }
    out += "\n";
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// A database that cannot be opened says whose number it is: the lock file,
// made first, fails with the system's errno; SQLite's own open with the
// library's.
TEST(CollectSqlite, AnUnopenableDatabaseRaisesANumberedError) {
  testing::ScratchDir dir;
  // The parent directory does not exist, so every attempt to create a file there fails.
  const std::string path = dir / "missing/s.sqlite";
  struct Case {
    const char* what;
    std::function<void()> open;
    const std::error_category& category;
    int number;
  } cases[] = {
      {"sink", [&] { collect::SqliteSink(path, {}); }, std::system_category(), ENOENT},
      {"open", [&] { sqlite3_close(collect::OpenDatabase(path)); }, LibraryCategory(),
       errc::kStoreFailed},
  };
  // Each case must throw an Error with the expected category and number, and with the path in its
  // message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.open();
      ADD_FAILURE() << "opened";
    } catch (const Error& e) {
      EXPECT_EQ(e.code().category(), c.category);
      EXPECT_EQ(e.Number(), c.number);
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
  }
}

TEST(CollectSqlite, TheNarrowTableAnswersLastValueAndTimeRange) {
  auto o = testing::OnAnyPort();
  o.frame = sim::Frame::k3E;
  auto plc = testing::StartSimulator(o);
  FillSimulator(*plc);
  testing::ScratchDir dir;
  const std::string path = dir / "s.sqlite";
  KeepingSink kept;
  {
    Collector c(ParseConfig(PlcToml("p", plc->port()) + kGroup, "c.toml"));
    // Commits every 20 samples, or after 10 s. The run is far shorter than 10 s, so the first
    // commit comes from the sample count.
    collect::SqliteSink db(path, {.batch_samples = 20, .batch_seconds = 10});
    c.AddSink(&db);
    c.AddSink(&kept);
    ASSERT_TRUE(RunUntil(c, [&] { return kept.Of("p", "w").size() >= 5; }));
    // Batches are committed as they reach 20 samples; the rest at the flush.
    ASSERT_TRUE(RunUntil(c, [&] { return db.committed() > 0; }));
    c.Flush();
    // After Flush, the SQLite sink has committed every sample the other sink received, because
    // both were added to the same collector.
    EXPECT_EQ(db.committed(), kept.kept.size());
  }
  auto text = [&](const std::string& sql) { return Rows(path, sql); };
  // The file is in write-ahead logging mode.
  EXPECT_EQ(text("PRAGMA journal_mode"), "wal\n");
  EXPECT_EQ(text("SELECT count(*) FROM samples"), std::to_string(kept.kept.size()) + "\n");
  const auto last = kept.Of("p", "t").back();
  EXPECT_EQ(text("SELECT time, value, typeof(value), quality FROM samples WHERE plc='p' AND "
                 "tag='t' ORDER BY time DESC LIMIT 1"),
            std::to_string(last.time_us) + "|Hello|text|good\n");
  EXPECT_EQ(text("SELECT value, typeof(value) FROM samples WHERE tag='f[1]' LIMIT 1"),
            "-2.25|real\n");
  const auto ws = kept.Of("p", "w");
  // BETWEEN includes both ends, so the times of the second through fourth samples give 3 rows.
  EXPECT_EQ(text("SELECT count(*) FROM samples WHERE plc='p' AND tag='w' AND time BETWEEN " +
                 std::to_string(ws[1].time_us) + " AND " + std::to_string(ws[3].time_us)),
            "3\n");
  // Both questions are answered from the index, not by a scan.
  for (const char* q : {"SELECT value FROM samples WHERE plc='p' AND tag='w' ORDER BY time DESC "
                        "LIMIT 1",
                        "SELECT value FROM samples WHERE plc='p' AND tag='w' AND time > 5"})
    EXPECT_NE(text(std::string("EXPLAIN QUERY PLAN ") + q).find("samples_by_tag"),
              std::string::npos)
        << q;
}

// The tags table carries each tag's unit, scale and offset. The samples hold the scaled value.
// JSON lines carry the unit, and a file made before these columns existed still opens.
TEST(CollectSqlite, EngineeringValuesAreRecordedWithTheirUnit) {
  auto o = testing::OnAnyPort();
  o.frame = sim::Frame::k3E;
  auto plc = testing::StartSimulator(o);
  plc->SetWord("D", 10, 125);
  plc->SetWord("D", 11, static_cast<uint16_t>(-100));
  plc->SetWord("D", 12, 50);
  testing::ScratchDir dir;
  const std::string path = dir / "s.sqlite";
  // A file of the layout before units: its tags table lacks the columns.
  {
    sqlite3* old = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &old), SQLITE_OK);
    // Builds the older layout by hand: a tags table without unit columns and one row for oil,
    // value 1.0 at time 5.
    ASSERT_EQ(sqlite3_exec(old,
                           "CREATE TABLE tags (id INTEGER PRIMARY KEY, plc TEXT NOT NULL, tag "
                           "TEXT NOT NULL, UNIQUE (plc, tag));"
                           "CREATE TABLE sample_rows (time INTEGER NOT NULL, tag_id INTEGER NOT "
                           "NULL REFERENCES tags (id), value, quality TEXT NOT NULL);"
                           "INSERT INTO tags VALUES (1, 'p', 'oil');"
                           "INSERT INTO sample_rows VALUES (5, 1, 1.0, 'good');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(old);
  }
  std::ostringstream json;
  {
    Collector c(ParseConfig(
        PlcToml("p", plc->port()) +
            "[[plc.group]]\ninterval_ms = 20\ntags = [\n"
            "{ name = \"oil\", address = \"D10\", scale = 0.5, offset = -40, unit = \"degC\" },\n"
            "{ name = \"flow\", address = \"D11\", count = 2, scale = 0.25, unit = \"l/min\" },\n"
            "{ name = \"raw\", address = \"D10\", type = \"uint16\" }]\n",
        "c.toml"));
    // Commits every 4 samples. The wait below for 8 committed samples ensures that both kinds of
    // row exist.
    collect::SqliteSink db(path, {.batch_samples = 4, .batch_seconds = 10});
    collect::StreamSink text(json, collect::StreamSink::Format::kJsonLines);
    c.AddSink(&db);
    c.AddSink(&text);
    ASSERT_TRUE(RunUntil(c, [&] { return db.committed() >= 8; }));
    c.Flush();
  }
  // The opened old file has gained the columns. The unscaled raw has no unit, scale 1.0 and offset
  // 0.0.
  EXPECT_EQ(Rows(path, "SELECT tag, unit, scale, offset FROM tags ORDER BY tag"),
            "flow[0]|l/min|0.25|0.0\nflow[1]|l/min|0.25|0.0\noil|degC|0.5|-40.0\n"
            "raw|NULL|1.0|0.0\n");
  // Worked values: oil is 125 × 0.5 - 40 = 22.5, flow[0] is -100 × 0.25 = -25.0, flow[1] is 50 ×
  // 0.25 = 12.5, and raw is the plain 125. The oil row holding 1.0 is the one from the old file,
  // still readable through samples.
  EXPECT_EQ(Rows(path, "SELECT DISTINCT tag, value FROM samples ORDER BY tag, time"),
            "flow[0]|-25.0\nflow[1]|12.5\noil|1.0\noil|22.5\nraw|125.0\n");
  const std::string out = json.str();
  EXPECT_NE(out.find("\"tag\":\"oil\",\"value\":22.5,\"unit\":\"degC\",\"quality\":\"good\"}"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\"tag\":\"flow[1]\",\"value\":12.5,\"unit\":\"l/min\","), std::string::npos)
      << out;
  // raw has no unit, so quality follows value directly, and 125 prints without a decimal part.
  EXPECT_NE(out.find("\"tag\":\"raw\",\"value\":125,\"quality\""), std::string::npos) << out;
  // An MQTT message of an array carries the unit once, with the whole array.
  std::vector<collect::Sample> elements;
  const std::string p = "p", f0 = "flow[0]", f1 = "flow[1]", base = "flow";
  collect::TagConfig flow;
  flow.unit = "l/min";
  // Both elements point at the shared base name flow and at the one TagConfig that carries the
  // unit, with positions 0 and 1 of 2.
  elements.push_back({1, &p, &f0, -25.0, Quality::kGood, &base, 0, 2, &flow});
  elements.push_back({1, &p, &f1, 12.5, Quality::kGood, &base, 1, 2, &flow});
  EXPECT_NE(collect::TagJson(elements).find("\"value\":[-25,12.5],\"unit\":\"l/min\","),
            std::string::npos)
      << collect::TagJson(elements);
}

// Pages in the file, and the age of its oldest sample in seconds.
struct FileState {
  long pages = 0;
  // Seconds from the oldest stored sample time to now.
  double oldest_age = 0;
};

FileState ReadFileState(const std::string& path) {
  sqlite3* db = nullptr;
  FileState out;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  // A lock held while the file is read makes the query wait up to 5 s instead of failing at once.
  sqlite3_busy_timeout(db, 5000);
  auto number = [&](const char* sql) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sql;
    // Returns -1 when the query yields no row.
    double v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_double(st, 0) : -1;
    sqlite3_finalize(st);
    return v;
  };
  out.pages = static_cast<long>(number("PRAGMA page_count"));
  const double oldest = number("SELECT min(time) FROM sample_rows");
  // Microseconds since the epoch, the same scale as the stored times, so the difference divided by
  // 1e6 gives seconds.
  const double now = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  out.oldest_age = (now - oldest) / 1e6;
  sqlite3_close(db);
  return out;
}

TEST(CollectSqlite, RetentionKeepsTheFileFromGrowing) {
  auto o = testing::OnAnyPort();
  o.frame = sim::Frame::k3E;
  auto plc = testing::StartSimulator(o);
  testing::ScratchDir dir;
  const std::string path = dir / "s.sqlite";
  // Retention of 2 s, with 20 words read every 5 ms, writes enough rows to show whether the file
  // keeps growing.
  const auto config = ParseConfig("retention = \"2s\"\n" + PlcToml("p", plc->port()) +
                                      "[[plc.group]]\ninterval_ms = 5\n"
                                      "tags = [{ name = \"w\", address = \"D0\", count = 20 }]\n",
                                  "c.toml");
  const double retention = static_cast<double>(config.retention_seconds);
  const double prune_every = 0.5;
  Collector c(config);
  // Commits every 0.2 s and prunes every 0.5 s whatever is older than 2 s.
  collect::SqliteSink db(
      path, {.batch_seconds = 0.2, .retention_seconds = retention, .prune_seconds = prune_every});
  c.AddSink(&db);
  // Six retentions: the file reaches its size within two, then holds it.
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  long settled_pages = 0, last_pages = 0;
  double oldest = 0;
  // Runs 6 × 2 = 12 s, checking the file every 200 ms once the first commit exists.
  while (elapsed() < 6 * retention) {
    testing::RunFor(c, std::chrono::milliseconds(200));
    if (db.committed() == 0) continue;
    const FileState f = ReadFileState(path);
    // Pruning runs every period, a period after the last: nothing stays
    // past the retention and a period (and a second of slack for a busy
    // machine).
    oldest = std::max(oldest, f.oldest_age);
    // The bound is 2 + 0.5 + 1 = 3.5 s.
    EXPECT_LE(f.oldest_age, retention + prune_every + 1.0) << "at " << elapsed() << " s";
    // The page count's peak during the first 6 s, three retentions, is the size the file settles
    // at.
    if (elapsed() < 3 * retention) settled_pages = std::max(settled_pages, f.pages);
    last_pages = f.pages;
  }
  c.Flush();
  // The oldest age must have passed 1 s at some point, so pruning did not drop samples long before
  // their retention.
  EXPECT_GT(oldest, retention * 0.5);
  // More than a third of the committed rows must have been pruned over the twelve seconds.
  EXPECT_GT(db.pruned(), db.committed() / 3);
  // Three more retentions of samples went in; the freed pages took them.
  EXPECT_LE(last_pages, settled_pages + settled_pages / 5)
      << "settled at " << settled_pages << " pages";
}

// A group's own retention prunes its tags only; the other group keeps the
// file's (here none), also when the tag came from an earlier run's file.
TEST(CollectSqlite, AGroupsRetentionPrunesItsOwnTags) {
  auto o = testing::OnAnyPort();
  o.frame = sim::Frame::k3E;
  auto plc = testing::StartSimulator(o);
  testing::ScratchDir dir;
  const std::string path = dir / "s.sqlite";
  const auto config = ParseConfig(PlcToml("p", plc->port()) +
                                      "[[plc.group]]\ninterval_ms = 20\nretention = \"1s\"\n"
                                      "tags = [{ name = \"short\", address = \"D0\" }]\n"
                                      "[[plc.group]]\ninterval_ms = 20\n"
                                      "tags = [{ name = \"kept\", address = \"D1\" }]\n",
                                  "c.toml");
  // The short group keeps 1 s; the kept group sets no retention.
  Collector c(config);
  // shortest_group_retention_seconds is set to the one group retention in the config, 1 s, with
  // pruning every 0.2 s over a 3 s run.
  collect::SqliteSink db(
      path, {.batch_seconds = 0.1, .shortest_group_retention_seconds = 1, .prune_seconds = 0.2});
  c.AddSink(&db);
  testing::RunFor(c, std::chrono::milliseconds(3000));
  c.Flush();
  // Both groups began together: the short one's first samples are gone,
  // the other's are all there.
  EXPECT_EQ(Rows(path,
                 "SELECT (SELECT min(time) FROM samples WHERE tag = 'short') - "
                 "(SELECT min(time) FROM samples WHERE tag = 'kept') > 500000"),
            "1\n");
  // The per-group retention is stored per tag: 1 for short, NULL for kept.
  EXPECT_EQ(Rows(path, "SELECT tag, retention_s FROM tags ORDER BY tag"), "kept|NULL\nshort|1\n");
  EXPECT_GT(db.pruned(), 0u);
}

TEST(CollectText, JsonLinesAndCsvCarryTimeValueAndQuality) {
  // The tag name holds a comma and quotes, so both formats must escape it.
  const std::string plc = "p", tag = "t,\"x\"";
  // The samples cover a time with microseconds, a text value holding a quote, an empty Value with
  // a time-out, and minus infinity.
  const collect::Sample samples[] = {
      {1'797'000'000'123'456, &plc, &tag, 1.5, Quality::kGood},
      {1'797'000'000'000'001, &plc, &tag, std::string("a\"b"), Quality::kGood},
      {1'797'000'000'000'000, &plc, &tag, collect::Value(), Quality::kTimeout},
      {1'797'000'000'000'000, &plc, &tag, -std::numeric_limits<double>::infinity(), Quality::kGood},
  };
  std::ostringstream json, csv;
  collect::StreamSink(json, collect::StreamSink::Format::kJsonLines).Write(samples);
  collect::StreamSink(csv, collect::StreamSink::Format::kCsv).Write(samples);
  // JSON escapes quotes with a backslash, writes the empty Value as null and minus infinity as the
  // string -inf, and prints the time in UTC with six fractional digits.
  EXPECT_EQ(json.str(),
            "{\"time\":\"2026-12-11T14:40:00.123456Z\",\"plc\":\"p\",\"tag\":\"t,\\\"x\\\"\","
            "\"value\":1.5,\"quality\":\"good\"}\n"
            "{\"time\":\"2026-12-11T14:40:00.000001Z\",\"plc\":\"p\",\"tag\":\"t,\\\"x\\\"\","
            "\"value\":\"a\\\"b\",\"quality\":\"good\"}\n"
            "{\"time\":\"2026-12-11T14:40:00.000000Z\",\"plc\":\"p\",\"tag\":\"t,\\\"x\\\"\","
            "\"value\":null,\"quality\":\"timeout\"}\n"
            "{\"time\":\"2026-12-11T14:40:00.000000Z\",\"plc\":\"p\",\"tag\":\"t,\\\"x\\\"\","
            "\"value\":\"-inf\",\"quality\":\"good\"}\n");
  // CSV quotes a field that holds a comma or a quote and doubles each quote inside it. It leaves
  // the empty Value as an empty field and writes -inf bare.
  EXPECT_EQ(csv.str(),
            "time,plc,tag,value,quality\n"
            "2026-12-11T14:40:00.123456Z,p,\"t,\"\"x\"\"\",1.5,good\n"
            "2026-12-11T14:40:00.000001Z,p,\"t,\"\"x\"\"\",\"a\"\"b\",good\n"
            "2026-12-11T14:40:00.000000Z,p,\"t,\"\"x\"\"\",,timeout\n"
            "2026-12-11T14:40:00.000000Z,p,\"t,\"\"x\"\"\",-inf,good\n");
}

// Values leave as the shortest text of what the PLC holds: a float32 as a
// float32, not the digits of the double it widens to; a scaled value
// without the arithmetic's last-digit noise.
TEST(CollectText, NumbersAreTheShortestTextOfTheirType) {
  auto o = testing::OnAnyPort();
  o.frame = sim::Frame::k3E;
  auto plc = testing::StartSimulator(o);
  // -0.0f checks that the sign of a negative zero survives as -0.
  const float f[] = {80.39957f, -0.0f};
  const auto fw = values::ToWords<float>(f);
  for (size_t i = 0; i < fw.size(); ++i) plc->SetWord("D", 200 + i, fw[i]);
  plc->SetWord("D", 100, 1802);
  plc->SetWord("D", 101, 2731);
  Collector c(
      ParseConfig(PlcToml("p", plc->port()) +
                      "[[plc.group]]\ninterval_ms = 20\ntags = [\n"
                      "  { name = \"f\", address = \"D200\", type = \"float\", count = 2 },\n"
                      "  { name = \"s\", address = \"D100\", scale = 0.1 },\n"
                      "  { name = \"k\", address = \"D101\", scale = 0.1, offset = -273.15 },\n"
                      "]\n",
                  "c.toml"));
  std::ostringstream json;
  collect::StreamSink out(json, collect::StreamSink::Format::kJsonLines);
  KeepingSink sink;
  c.AddSink(&out);
  c.AddSink(&sink);
  ASSERT_TRUE(RunUntil(c, [&] { return !sink.Of("p", "k").empty(); }));
  // Worked values: 1802 × 0.1 is 180.2, and 2731 × 0.1 - 273.15 is -0.05, printed without the
  // trailing digits of binary arithmetic.
  for (const char* text : {"\"f[0]\",\"value\":80.39957,", "\"f[1]\",\"value\":-0,",
                           "\"s\",\"value\":180.2,", "\"k\",\"value\":-0.05,"})
    EXPECT_NE(json.str().find(text), std::string::npos) << text << "\n" << json.str();
  // What is kept narrows back to the PLC's float.
  EXPECT_EQ(static_cast<float>(std::get<double>(sink.Of("p", "f[0]").back().value)), 80.39957f);
}

// Every float32 narrows back from the double its text stands for, and that
// double prints as the float's shortest text.
TEST(CollectText, AFloatsDecimalDoubleReadsBackAsTheFloat) {
  // A fixed seed stepped by a linear congruential rule gives 200000 repeatable bit patterns,
  // including NaNs, infinities and subnormals.
  uint32_t bits = 0x9E3779B9;
  for (int i = 0; i < 200000; ++i) {
    bits = bits * 1664525u + 1013904223u;
    float v;
    std::memcpy(&v, &bits, sizeof v);
    const double d = util::DecimalDouble(v);
    // NaN never equals itself, so it is checked to stay NaN and then skipped.
    if (std::isnan(v)) {
      EXPECT_TRUE(std::isnan(d));
      continue;
    }
    // ASSERT stops at the first failing pattern instead of reporting thousands, and prints its
    // bits for replay.
    ASSERT_EQ(static_cast<float>(d), v) << bits;
    ASSERT_EQ(util::ShortestText(d), util::ShortestText(v)) << bits;
  }
  // Worked cases: -32768 × 0.01 = -327.68, 4000000000 × 0.001 = 4e6, and 3 × (1/3) = 1 exactly.
  // 1e300 × 1e10 overflows a double and must come out as HUGE_VAL.
  const std::tuple<double, double, double, double> scaled[] = {
      {1802, 0.1, 0, 180.2},       {2731, 0.1, -273.15, -0.05}, {-32768, 0.01, 0, -327.68},
      {4000000000, 0.001, 0, 4e6}, {3, 1.0 / 3, 0, 1},          {1e300, 1e10, 0, HUGE_VAL}};
  for (const auto& [raw, scale, offset, want] : scaled)
    EXPECT_EQ(util::Scaled(raw, scale, offset), want) << raw << " * " << scale << " + " << offset;
}

}  // namespace
}  // namespace ravodur
