// The typed client against the simulator on every frame, code and transport.
#include <cerrno>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "ravodur/client.h"
#include "sim/simulator.h"
#include "tests/fault_peer.h"
#include "tests/udp_peer.h"
#include "tests/wire.h"

namespace ravodur {
namespace {

using testing::ClientFor;
using testing::SimFor;
using testing::Wire;
using testing::WireName;

class ClientOnEveryWire : public ::testing::TestWithParam<Wire> {
 protected:
  void SetUp() override {
    plc = std::make_unique<sim::Simulator>(SimFor(GetParam()));
    plc->Start();
    client = std::make_unique<Client>(ClientFor(GetParam(), plc->port()));
  }
  void TearDown() override {
    client.reset();
    plc->Stop();
  }
  bool Is1E() const { return GetParam().frame == Frame::k1E; }

  std::unique_ptr<sim::Simulator> plc;
  std::unique_ptr<Client> client;
};

// Word addresses count one word each, so D100..D102 take the three words and D101 holds the
// second, 0xFFFE. The values 0xFFFE and 0x8000 carry the high bit there and back.
TEST_P(ClientOnEveryWire, WordsAndBitsRoundTripThroughThePlcsMemory) {
  const std::vector<uint16_t> words = {1, 0xFFFE, 0x8000};
  client->WriteWords("D100", words);
  EXPECT_EQ(plc->Word('D', 101), 0xFFFE);
  EXPECT_EQ(client->ReadWords("D100", 3), words);
  // W takes its number in hexadecimal: "W1F" is word 0x1F, the one SetWord filled.
  plc->SetWord('W', 0x1F, 0x1234);
  EXPECT_EQ(client->ReadWords("W1F", 1)[0], 0x1234);

  const std::vector<bool> bits = {true, false, true, true, false};
  // M10..M14 take the five points in order, so M12 gets the third, true.
  client->WriteBits("M10", bits);
  EXPECT_TRUE(plc->Bit('M', 12));
  EXPECT_EQ(client->ReadBits("M10", 5), bits);
  // X is hexadecimal too: "X19" reads 0x19, 0x1A and 0x1B, and only 0x1A is on, which gives false,
  // true, false.
  plc->SetBit('X', 0x1A, true);
  EXPECT_EQ(client->ReadBits("X19", 3), (std::vector<bool>{false, true, false}));
}

TEST_P(ClientOnEveryWire, TypedValuesRoundTripIncludingNegativesNanAndInfinities) {
  const int32_t ints[] = {-1, std::numeric_limits<int32_t>::min(), 70000};
  // Each 32-bit value takes two words, so three values fill D200..D205 and the third, 70000,
  // starts at D204.
  client->WriteInt32("D200", ints);
  EXPECT_EQ(client->ReadInt32("D200", 3), std::vector<int32_t>(std::begin(ints), std::end(ints)));
  // 70000 is 0x11170. With the low word first, D204 holds 0x1170 and D205 holds 1.
  EXPECT_EQ(plc->Word('D', 204), 70000 & 0xFFFF) << "low word first";
  // -1 has every bit on, so the same two words read as unsigned give 0xFFFFFFFF.
  EXPECT_EQ(client->ReadUInt32("D200", 1)[0], 0xFFFFFFFFu);

  const float floats[] = {1.5f, -0.0f, std::numeric_limits<float>::infinity(), NAN};
  client->WriteFloat("D300", floats);
  const auto f = client->ReadFloat("D300", 4);
  EXPECT_EQ(f[0], 1.5f);
  // -0.0f equals 0.0f under ==, so only signbit shows that the sign came back.
  EXPECT_TRUE(std::signbit(f[1]));
  EXPECT_EQ(f[2], std::numeric_limits<float>::infinity());
  // NaN is unequal even to itself, so it is checked with isnan rather than compared.
  EXPECT_TRUE(std::isnan(f[3]));
  const double doubles[] = {-1e300, -std::numeric_limits<double>::infinity()};
  // Each double takes four words, so the two fill D400..D407.
  client->WriteDouble("D400", doubles);
  EXPECT_EQ(client->ReadDouble("D400", 2),
            std::vector<double>(std::begin(doubles), std::end(doubles)));
  // The two ends of the int16 range take one word each.
  const int16_t shorts[] = {-32768, 32767};
  client->WriteInt16("D500", shorts);
  EXPECT_EQ(client->ReadInt16("D500", 2),
            std::vector<int16_t>(std::begin(shorts), std::end(shorts)));

  // Six bytes are three words, D600..D602, with two characters in each word. 'A' (0x41) in the low
  // byte and 'B' (0x42) in the high byte give 0x4241. 'C' goes into D601, and D602 stays zero.
  client->WriteText("D600", "ABC", 6);
  EXPECT_EQ(plc->Word('D', 600), 0x4241) << "low byte first";
  EXPECT_EQ(plc->Word('D', 602), 0);
  // The zero bytes after "ABC" do not come back as text. With a length of 2, only the first word's
  // "AB" is read.
  EXPECT_EQ(client->ReadText("D600", 6), "ABC");
  EXPECT_EQ(client->ReadText("D600", 2), "AB");

  // 0x0008 has bit 3 alone on, so ".3" reads true and ".4" reads false.
  plc->SetWord('D', 700, 0x0008);
  EXPECT_TRUE(client->ReadWordBit("D700.3"));
  EXPECT_FALSE(client->ReadWordBit("D700.4"));
  // The bit number is hexadecimal: ".F" is bit 15. That adds 0x8000 and keeps bit 3, giving
  // 0x8008.
  client->ReadModifyWriteWordBit("D700.F", true);
  EXPECT_EQ(plc->Word('D', 700), 0x8008);
}

TEST_P(ClientOnEveryWire, RandomBlocksRemoteAndModelWhereTheFrameHasThem) {
  // One call reaches two devices, M and Y here and D and W below.
  client->WriteRandomBits({{"M1", true}, {"Y2", true}});
  EXPECT_TRUE(plc->Bit('M', 1));
  EXPECT_TRUE(plc->Bit('Y', 2));
  client->WriteRandomWords({{"D10", 7}, {"W2", 9}});
  EXPECT_EQ(plc->Word('D', 10), 7);
  EXPECT_EQ(plc->Word('W', 2), 9);
  // Each remote command is checked through the simulator's run state. RemoteRun brings it back
  // from the stop.
  client->RemoteStop();
  EXPECT_EQ(plc->run_state(), sim::RunState::kStop);
  client->RemoteRun();
  EXPECT_EQ(plc->run_state(), sim::RunState::kRun);
  if (Is1E()) {
    // The frame has no such command: refused before anything is sent.
    const uint64_t sent = plc->requests();
    try {
      client->ReadRandom({"D10"});
      ADD_FAILURE() << "1E random read";
    } catch (const std::invalid_argument& e) {
      // The refusal's message must name the frame, "1E".
      EXPECT_NE(std::string(e.what()).find("1E"), std::string::npos) << e.what();
    }
    EXPECT_THROW(client->RemotePause(), std::invalid_argument);
    EXPECT_THROW(client->ReadBlocks({{"D0", 1}}), std::invalid_argument);
    // An unchanged request count shows that none of the three refused calls reached the simulator.
    EXPECT_EQ(plc->requests(), sent);
    return;
  }
  // The second list takes 32-bit values, so 0x12345678 fills D20 and D21. ReadRandom's second list
  // reads it back as one double word, while its first list reads D10 and W2 as single words.
  client->WriteRandomWords({}, {{"D20", 0x12345678u}});
  const RandomReadResult r = client->ReadRandom({"D10", "W2"}, {"D20"});
  EXPECT_EQ(r.words, (std::vector<uint16_t>{7, 9}));
  EXPECT_EQ(r.dwords, (std::vector<uint32_t>{0x12345678u}));
  plc->SetBit('M', 16, true);
  // The word block gives D10 and D11: 7, and 0 because D11 was never written. The bit block on M16
  // adds one word after them, 1, with only M16 on.
  EXPECT_EQ(client->ReadBlocks({{"D10", 2}}, {{"M16", 1}}), (std::vector<uint16_t>{7, 0, 1}));
  client->RemotePause();
  EXPECT_EQ(plc->run_state(), sim::RunState::kPause);
  client->RemoteReset();
  // The model is read after the reset, so the simulator must still answer by then.
  EXPECT_EQ(client->ReadCpuModel().name, "RAVODUR-SIM");
}

// Each call below is malformed in its address, count or data and must throw std::invalid_argument.
// In order: a hexadecimal digit on the decimal D device, a negative number, an unknown device
// letter, a count of zero, a bit suffix on a word write, seven characters into 4 bytes, characters
// outside ASCII, a bit number past F, and a bit read on D.
TEST_P(ClientOnEveryWire, BadInputIsRefusedBeforeAnythingIsSent) {
  const uint16_t one = 1;
  const std::function<void()> refused[] = {
      [&] { client->ReadWords("D1F", 1); },
      [&] { client->ReadWords("D-5", 1); },
      [&] { client->ReadWords("Q5", 1); },
      [&] { client->ReadWords("D0", 0); },
      [&] { client->WriteWords("D1.5", std::span(&one, 1)); },
      [&] { client->WriteText("D0", "toolong", 4); },
      [&] { client->WriteText("D0", "日本", 4); },
      [&] { client->ReadWordBit("D0.G"); },
      [&] { client->ReadBits("D0", 1); },  // bit units on a word device
  };
  // std::function lets lambdas, each of its own type, sit in one array and be tried in one loop.
  for (const auto& call : refused) EXPECT_THROW(call(), std::invalid_argument);
  // Zero requests after all nine calls shows that every refusal came before anything was sent.
  EXPECT_EQ(plc->requests(), 0u);
}

// Eight wires: 3E in all four pairs of code and transport, and 1E and 4E each as binary over UDP
// and as ASCII over TCP. WireName gives each instance its name.
INSTANTIATE_TEST_SUITE_P(AllWires, ClientOnEveryWire,
                         ::testing::Values(Wire{Frame::k1E, Code::kBinary, Transport::kUdp},
                                           Wire{Frame::k1E, Code::kAscii, Transport::kTcp},
                                           Wire{Frame::k3E, Code::kBinary, Transport::kUdp},
                                           Wire{Frame::k3E, Code::kBinary, Transport::kTcp},
                                           Wire{Frame::k3E, Code::kAscii, Transport::kUdp},
                                           Wire{Frame::k3E, Code::kAscii, Transport::kTcp},
                                           Wire{Frame::k4E, Code::kBinary, Transport::kUdp},
                                           Wire{Frame::k4E, Code::kAscii, Transport::kTcp}),
                         WireName);

// The simulator answers with end code 0xC059 instead of data, so the read must end in EndCodeError
// carrying that code, a meaning and the error information.
TEST(Client, AnEndCodeCarriesItsMeaningAndTheErrorInformation) {
  sim::SimulatorOptions o = SimFor({Frame::k3E, Code::kBinary, Transport::kUdp});
  o.end_code = 0xC059;
  sim::Simulator plc(o);
  plc.Start();
  Client client(ClientFor({Frame::k3E, Code::kBinary, Transport::kUdp}, plc.port()));
  try {
    client.ReadWords("D0", 1);
    // Reached only when ReadWords returns normally.
    ADD_FAILURE() << "no end code";
  } catch (const EndCodeError& e) {
    EXPECT_EQ(e.end_code(), 0xC059);
    EXPECT_FALSE(e.meaning().empty());
    // ASSERT rather than EXPECT, because the two lines after it dereference the optional.
    ASSERT_TRUE(e.error_info().has_value());
    EXPECT_EQ(e.error_info()->command, 0x0401) << "the refused request: batch read";
    EXPECT_EQ(e.error_info()->pc, 0xFF);
  }
  plc.Stop();
}

// A PLC that pads an odd count of bit points with anything but the off point
// sent something other than the frame: the call fails rather than guess.
TEST(Client, ABitReadWithAWrongPadIsAProtocolError) {
  // The two replies differ only in their last character. reply + 8 ends each byte range after its
  // eight characters.
  for (const auto& [reply, good] : {std::pair{"80001010", true}, std::pair{"8000101p", false}}) {
    testing::UdpPeer plc(testing::UdpPeer::Answer({reply, reply + 8}));
    // A 1E ASCII client over UDP, the wire the peer's canned replies are read on.
    ClientOptions o = ClientFor({Frame::k1E, Code::kAscii, Transport::kUdp}, plc.port());
    Client client(o);
    if (good) {
      EXPECT_EQ(client.ReadBits("M0", 3), (std::vector<bool>{true, false, true}));
    } else {
      EXPECT_THROW(client.ReadBits("M0", 3), ProtocolError) << reply;
    }
  }
}

// The frame trace sees each request and reply, and marks a reply that came
// after its call gave up as late.
TEST(Client, TheFrameTraceSeesRequestsRepliesAndLateOnes) {
  // One record for each trace call: its direction, a copy of the bytes and the late flag.
  struct Seen {
    bool sent;
    std::vector<uint8_t> bytes;
    bool late;
  };
  std::vector<Seen> seen;
  // The bytes are copied out of the span, so each record keeps its own bytes after the call
  // returns.
  const auto trace = [&seen](bool sent, std::span<const uint8_t> bytes, bool late) {
    seen.push_back({sent, std::vector<uint8_t>(bytes.begin(), bytes.end()), late});
  };
  const Wire wire{Frame::k4E, Code::kBinary, Transport::kUdp};
  sim::Simulator plc(SimFor(wire));
  plc.Start();
  plc.SetWord('D', 0, 0x1234);
  ClientOptions o = ClientFor(wire, plc.port());
  o.frame_trace = trace;
  // A temporary client makes one request, and its one reply makes the second record.
  Client(o).ReadWords("D0", 1);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].sent);
  EXPECT_EQ(seen[0].bytes[0], 0x54) << "a 4E request";
  EXPECT_FALSE(seen[1].sent || seen[1].late);
  EXPECT_EQ(seen[1].bytes[0], 0xD4) << "its reply";
  // 0x1234 sent low byte first ends the reply with its high byte, 0x12.
  EXPECT_EQ(seen[1].bytes.back(), 0x12) << "with the word, low byte first";
  plc.Stop();

  // A reply 1 s late to a call that waits 100 ms: a margin that holds on a
  // busy machine. The second call starts once the first reply has left.
  sim::SimulatorOptions slow = SimFor(wire);
  slow.delay_ms = 1000;
  sim::Simulator late_plc(slow);
  late_plc.Start();
  o = ClientFor(wire, late_plc.port());
  o.timeout = std::chrono::milliseconds(100);
  o.frame_trace = trace;
  Client client(o);
  seen.clear();
  // The first call gives up at 100 ms. The simulator still sends its reply some 900 ms later.
  EXPECT_THROW(client.ReadWords("D0", 1), ReplyTimeout);
  // Polls every millisecond, for at most 30 s, until the simulator counts its reply as sent. The
  // ASSERT then stops the test if the reply never went.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (late_plc.replies_sent() == 0 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(late_plc.replies_sent(), 1u);
  // Before this call sends, the client takes in the first call's late reply and shows it to the
  // trace as late. This call then times out as well, since its own reply is again a second away.
  EXPECT_THROW(client.ReadWords("D0", 1), ReplyTimeout);
  // ASSERT_GE rather than EQ: only the first three records are checked, in order.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_TRUE(seen[0].sent);
  EXPECT_TRUE(!seen[1].sent && seen[1].late) << "the first reply, drained before the second send";
  EXPECT_TRUE(seen[2].sent);
  late_plc.Stop();
}

TEST(Client, ATimeOutIsRetriedForReadsOnlyAndRaisedAsReplyTimeout) {
  sim::SimulatorOptions o = SimFor({Frame::k3E, Code::kBinary, Transport::kUdp});
  // drop_rate 1 leaves every request unanswered.
  o.drop_rate = 1;
  sim::Simulator plc(o);
  plc.Start();
  ClientOptions c = ClientFor({Frame::k3E, Code::kBinary, Transport::kUdp}, plc.port());
  c.timeout = std::chrono::milliseconds(50);
  c.retries = 2;
  Client client(c);
  // A read is tried once and then retried twice: 1 + 2 = 3 requests.
  EXPECT_THROW(client.ReadWords("D0", 1), ReplyTimeout);
  EXPECT_EQ(client.statistics().requests, 3u);
  const uint16_t v = 1;
  EXPECT_THROW(client.WriteWords("D0", std::span(&v, 1)), ReplyTimeout);
  EXPECT_EQ(client.statistics().requests, 4u) << "a write is never retried";
  // The third failure is caught as std::exception so that the dynamic_cast can show its type
  // derives from PlcError.
  try {
    client.ReadWords("D0", 1);
  } catch (const std::exception& e) {
    EXPECT_NE(dynamic_cast<const PlcError*>(&e), nullptr) << "every failure is a PlcError";
  }
  plc.Stop();
}

// ReadWordsMany keeps its 4E requests in flight together; each ends as a
// single request does: tried again after a time-out, shown to the trace,
// and a datagram too long for a reply named in the error.
TEST(Client, PipelinedReadsFailAsSingleRequestsDo) {
  // A 4E binary peer that answers reads and can be armed with a fault before a call.
  testing::FaultPeer peer(sim::Frame::k4E, sim::Code::kBinary, false);
  size_t sent = 0, received = 0;
  ClientOptions o = ClientFor({Frame::k4E, Code::kBinary, Transport::kUdp}, peer.port());
  o.timeout = std::chrono::milliseconds(100);
  o.retries = 1;
  // The direction flag picks which of the two counters grows.
  o.frame_trace = [&](bool out, std::span<const uint8_t>, bool) { ++(out ? sent : received); };
  Client client(o);
  // With one reply withheld, the two requests and one retry make three sends but only two replies.
  // Each expected word is 0x2000 above its address: D10 gives 0x200A and D20 gives 0x2014.
  peer.Arm(testing::Fault::kNoReply);
  EXPECT_EQ(client.ReadWordsMany({{"D10", 2}, {"D20", 1}}),
            (std::vector<std::vector<uint16_t>>{{0x200A, 0x200B}, {0x2014}}));
  EXPECT_EQ(client.statistics().retries, 1u);
  EXPECT_EQ(client.statistics().requests, 3u);
  EXPECT_EQ(sent, 3u);
  EXPECT_EQ(received, 2u);

  // With retries 0 on the same options, one unanswered request ends the whole call in
  // ReplyTimeout.
  o.retries = 0;
  o.frame_trace = nullptr;
  Client once(o);
  peer.Arm(testing::Fault::kNoReply);
  EXPECT_THROW(once.ReadWordsMany({{"D10", 1}, {"D20", 1}}), ReplyTimeout);
  peer.WaitQuiet();
  peer.Arm(testing::Fault::kOversized);
  try {
    once.ReadWordsMany({{"D10", 1}, {"D20", 1}});
    ADD_FAILURE() << "an oversized datagram taken as a reply";
  } catch (const ProtocolError& e) {
    // The message must give the oversized datagram's size.
    EXPECT_NE(std::string(e.what()).find("a datagram of 40000 bytes"), std::string::npos)
        << e.what();
  }
}

// Each failure names itself as Error does: a number and its category, the
// library's own or, for a system failure, errno.
TEST(Client, EveryFailureCarriesItsCategoryAndNumber) {
  // Each case fails one way and must carry its own error_code. error_code equality compares both
  // the number and the category.
  const Wire udp{Frame::k3E, Code::kBinary, Transport::kUdp};
  const Wire tcp{Frame::k3E, Code::kBinary, Transport::kTcp};
  struct Case {
    const char* name;
    Wire wire;
    std::function<void(sim::SimulatorOptions&)> setup;
    bool stopped;  // the simulator is stopped before the call: nobody listens
    std::error_code code;
  };
  const Case cases[] = {
      {"time-out",
       udp,
       [](auto& o) { o.drop_rate = 1; },
       false,
       {errc::kReplyTimeout, LibraryCategory()}},
      {"end code",
       udp,
       [](auto& o) { o.end_code = 0xC059; },
       false,
       {errc::kEndCode, LibraryCategory()}},
      {"refused", tcp, [](auto&) {}, true, {ECONNREFUSED, std::system_category()}},
  };
  for (const Case& c : cases) {
    sim::SimulatorOptions o = SimFor(c.wire);
    c.setup(o);
    sim::Simulator plc(o);
    plc.Start();
    ClientOptions options = ClientFor(c.wire, plc.port());
    // 50 ms and no retries keep the time-out case short.
    options.timeout = std::chrono::milliseconds(50);
    options.retries = 0;
    Client client(options);
    // The client is made while the simulator runs, so it gets a real port, and only then does the
    // listener go.
    if (c.stopped) plc.Stop();
    try {
      client.ReadWords("D0", 1);
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const PlcError& e) {
      EXPECT_EQ(e.code(), c.code) << c.name << ": " << e.code().message();
    }
    // The stopped case already stopped its simulator before the call.
    if (!c.stopped) plc.Stop();
  }
}

TEST(Client, ReconnectsAfterTheSimulatorRestarts) {
  const Wire tcp{Frame::k3E, Code::kBinary, Transport::kTcp};
  auto plc = std::make_unique<sim::Simulator>(SimFor(tcp));
  plc->Start();
  // The port is kept so that the second simulator can take the same one.
  const uint16_t port = plc->port();
  Client client(ClientFor(tcp, port));
  plc->SetWord('D', 0, 11);
  EXPECT_EQ(client.ReadWords("D0", 1)[0], 11);
  plc->Stop();
  // reset destroys the simulator, so nothing answers on the port and the next read fails as a
  // ConnectionError.
  plc.reset();
  EXPECT_THROW(client.ReadWords("D0", 1), ConnectionError);
  sim::SimulatorOptions again = SimFor(tcp);
  // The new simulator listens on the port the client still aims at.
  again.port = port;
  plc = std::make_unique<sim::Simulator>(again);
  plc->Start();
  plc->SetWord('D', 0, 22);
  // The same client reaches the new simulator, reads its 22 and counts at least one reconnect.
  EXPECT_EQ(client.ReadWords("D0", 1)[0], 22);
  EXPECT_GE(client.statistics().reconnects, 1u);
  plc->Stop();
}

// The interrupted hook abandons a wait at once; the abandoned request's
// reply, late and of the same length, never passes for the next request's
// (1E and 3E carry no serial number to tell them apart).
TEST(Client, AnInterruptedCallIsAbandonedAndItsLateReplyNeverTaken) {
  for (const Transport t : {Transport::kUdp, Transport::kTcp}) {
    const Wire w{Frame::k3E, Code::kBinary, t};
    sim::SimulatorOptions slow = SimFor(w);
    // A 1.5 s delay under a 10 s time-out, so only the interrupted hook can end the first call
    // early.
    slow.delay_ms = 1500;
    sim::Simulator plc(slow);
    plc.Start();
    plc.SetWord('D', 0, 111);
    plc.SetWord('D', 1, 222);
    ClientOptions o = ClientFor(w, plc.port());
    o.timeout = std::chrono::milliseconds(10000);
    int asked = 0;
    // The hook answers true on its third call only.
    o.interrupted = [&asked] { return ++asked == 3; };  // after some 150 ms
    Client client(o);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(client.ReadWords("D0", 1), Interrupted);
    // Under 1.5 s, so the call ended before its reply could have come.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    // D1 holds 222 and D0 holds 111, so if the first call's late reply were taken for this one,
    // the read would give 111.
    EXPECT_EQ(client.ReadWords("D1", 1)[0], 222) << (t == Transport::kTcp ? "TCP" : "UDP");
    plc.Stop();
  }
}

TEST(Client, OctalXyAndLongReadsSplitAtTheFramesLimit) {
  const Wire w{Frame::k3E, Code::kBinary, Transport::kUdp};
  sim::Simulator plc(SimFor(w));
  plc.Start();
  ClientOptions o = ClientFor(w, plc.port());
  // With octal_xy, X and Y numbers are read in octal.
  o.octal_xy = true;
  Client client(o);
  // Y17 in octal is 1 × 8 + 7 = 15.
  client.WriteBits("Y17", {true});
  EXPECT_TRUE(plc.Bit('Y', 15)) << "Y17 in octal is the 16th output";
  EXPECT_THROW(client.ReadBits("X8", 1), std::invalid_argument) << "8 is no octal digit";

  // i * 3 stays under 65536 for every i below 2000, so each word holds its value exactly.
  for (uint32_t i = 0; i < 2000; ++i) plc.SetWord('D', i, static_cast<uint16_t>(i * 3));
  const uint64_t before = plc.requests();
  const std::vector<uint16_t> words = client.ReadWords("D0", 2000);
  // At 960 words a request, 2000 words need three requests.
  EXPECT_EQ(plc.requests() - before, 3u) << "960 + 960 + 80";
  for (uint32_t i = 0; i < 2000; ++i) ASSERT_EQ(words[i], static_cast<uint16_t>(i * 3)) << i;
  plc.Stop();
}

// Four threads share one client, each on its own two words at D1000, D1010, D1020 and D1030. No
// other thread writes there, so a wrong value read back shows replies crossed between callers.
TEST(Client, OneClientSharedByThreads) {
  const Wire w{Frame::k4E, Code::kBinary, Transport::kTcp};
  sim::Simulator plc(SimFor(w));
  plc.Start();
  Client client(ClientFor(w, plc.port()));
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value, so each thread keeps its own index.
    threads.emplace_back([&, t] {
      const std::string at = "D" + std::to_string(1000 + 10 * t);
      for (uint16_t i = 0; i < 100; ++i) {
        const uint16_t v[2] = {static_cast<uint16_t>(t), i};
        client.WriteWords(at, v);
        const auto back = client.ReadWords(at, 2);
        // Atomic because all four threads may count into it.
        if (back[0] != t || back[1] != i) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  plc.Stop();
}

}  // namespace
}  // namespace ravodur
