// Controls and clients on many threads at once against one in-process
// simulator: each thread owns its controls or client, each its own words,
// bits and text, and every read gives back what that owner wrote; and one
// client shared by several threads, as its header allows. Under the
// ThreadSanitizer build this also shows that they share no unguarded state.
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ravodur/client.h"
#include "ravodur/kerrow.h"
#include "tests/running_simulator.h"

namespace ravodur {
namespace {

constexpr int kThreads = 8;
constexpr int kControlsPerThread = 3;
constexpr int kRounds = 25;
constexpr int16_t kWords = 8;
constexpr int16_t kBits = 5;  // odd: the reply carries a pad point

// The value of word i of control id in a round: different for every control,
// round and word, so a reply meant for another control cannot pass.
int16_t WordValue(int id, int round, int i) {
  return static_cast<int16_t>(id * 1000 + round * 10 + i - 16000);
}

uint8_t BitValue(int id, int round, int i) {
  return static_cast<uint8_t>((id + round + i) % 3 == 0);
}

// One round of control id: words, bits and a text written and read back.
// Returns what went wrong, or "".
std::string Round(Kerrow& k, int id, int round) {
  const std::string words_at = "D" + std::to_string(id * 16);
  const std::string bits_at = "M" + std::to_string(id * 16);
  const std::string text_at = "D" + std::to_string(1000 + id * 8);
  const auto fail = [&](const std::string& what) {
    return "control " + std::to_string(id) + " round " + std::to_string(round) + ": " + what +
           " (" + std::to_string(k.UDPErrn()) + " " + k.UDPErrm() + ")";
  };
  k.ResizeWordData(kWords);
  for (int16_t i = 1; i <= kWords; ++i) k.WriteWord(i, WordValue(id, round, i));
  if (k.WriteWordCmd(words_at, kWords) != 1) return fail("word write failed");
  k.ResizeWordData(0);
  if (k.ReadWordCmd(words_at, kWords) != 1) return fail("word read failed");
  for (int16_t i = 1; i <= kWords; ++i)
    if (k.ReadWord(i) != WordValue(id, round, i)) return fail("word read back wrong");

  k.ResizeBitData(kBits);
  for (int16_t i = 1; i <= kBits; ++i) k.WriteBit(i, BitValue(id, round, i));
  if (k.WriteBitCmd(bits_at, kBits) != 1) return fail("bit write failed");
  k.ResizeBitData(0);
  if (k.ReadBitCmd(bits_at, kBits) != 1) return fail("bit read failed");
  for (int16_t i = 1; i <= kBits; ++i)
    if (k.ReadBit(i) != BitValue(id, round, i)) return fail("bit read back wrong");

  const std::string text = "c" + std::to_string(id) + "r" + std::to_string(round);
  if (k.WriteString(text_at, 16, text) != 1) return fail("string write failed");
  if (k.ReadString(text_at, 16) != text) return fail("string read back wrong");
  return "";
}

TEST(Threads, ManyControlsOnManyThreadsEachReadBackWhatTheyWrote) {
  const auto plc = testing::StartSimulator();
  std::vector<std::string> problems(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::unique_ptr<Kerrow>> controls;
      for (int c = 0; c < kControlsPerThread; ++c) {
        controls.push_back(std::make_unique<Kerrow>());
        // A generous wait: a sanitizer build on a busy machine is slow, and
        // nothing here is meant to time out.
        controls.back()->AcpuWait(5.0);
        controls.back()->InitUDP(plc->host(), plc->port(), 0);
      }
      // The thread's controls take turns, each with its socket open all along.
      for (int round = 0; round < kRounds && problems[t].empty(); ++round) {
        for (int c = 0; c < kControlsPerThread && problems[t].empty(); ++c)
          problems[t] = Round(*controls[c], t * kControlsPerThread + c, round);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const std::string& problem : problems) EXPECT_EQ(problem, "");

  // The simulator holds the last round of every control.
  for (int id = 0; id < kThreads * kControlsPerThread; ++id) {
    for (int i = 1; i <= kWords; ++i) {
      EXPECT_EQ(static_cast<int16_t>(plc->Word('D', id * 16 + i - 1)),
                WordValue(id, kRounds - 1, i))
          << "control " << id << " word " << i;
    }
  }
}

// Every frame, code and transport, served on one memory.
const std::vector<sim::Endpoint> kWires = {
    {sim::Frame::k1E, sim::Code::kBinary, sim::Transport::kUdp, 0},
    {sim::Frame::k1E, sim::Code::kAscii, sim::Transport::kTcp, 0},
    {sim::Frame::k3E, sim::Code::kBinary, sim::Transport::kUdp, 0},
    {sim::Frame::k3E, sim::Code::kAscii, sim::Transport::kTcp, 0},
    {sim::Frame::k4E, sim::Code::kBinary, sim::Transport::kTcp, 0},
    {sim::Frame::k4E, sim::Code::kAscii, sim::Transport::kUdp, 0},
};

ClientOptions ClientOn(const sim::Simulator& plc, size_t wire) {
  const sim::Endpoint& w = kWires[wire];
  ClientOptions o;
  o.port = plc.port(0, wire);
  o.frame = static_cast<Frame>(static_cast<int>(w.frame));
  o.code = w.code == sim::Code::kAscii ? Code::kAscii : Code::kBinary;
  o.transport = w.transport == sim::Transport::kTcp ? Transport::kTcp : Transport::kUdp;
  // Generous, as for the controls: nothing here is meant to time out.
  o.timeout = std::chrono::milliseconds(5000);
  return o;
}

// One round of client owner id: words and bits written and read back.
// Returns what went wrong, or "".
std::string ClientRound(Client& client, int id, int round) {
  const std::string at = std::to_string(3000 + id * 16);
  std::vector<uint16_t> words(kWords);
  std::vector<bool> bits(kBits);
  for (int i = 0; i < kWords; ++i) words[i] = static_cast<uint16_t>(WordValue(id, round, i + 1));
  for (int i = 0; i < kBits; ++i) bits[i] = BitValue(id, round, i + 1) != 0;
  const std::string where = "client " + std::to_string(id) + " round " + std::to_string(round);
  try {
    client.WriteWords("D" + at, words);
    if (client.ReadWords("D" + at, kWords) != words) return where + ": words read back wrong";
    client.WriteBits("M" + at, bits);
    if (client.ReadBits("M" + at, kBits) != bits) return where + ": bits read back wrong";
  } catch (const std::exception& e) {
    return where + ": " + e.what();
  }
  return "";
}

TEST(Threads, ClientsOnEveryWireControlsAndASharedClientAllAtOnce) {
  sim::SimulatorOptions o = testing::OnAnyPort();
  o.more_endpoints.assign(kWires.begin() + 1, kWires.end());
  const auto plc = testing::StartSimulator(o);

  constexpr int kClientThreads = 12;  // two on each wire
  constexpr int kControlThreads = 4;
  constexpr int kSharingThreads = 4;
  std::mutex mutex;
  std::vector<std::string> problems;
  const auto report = [&](const std::string& problem) {
    if (problem.empty()) return false;
    const std::lock_guard<std::mutex> lock(mutex);
    problems.push_back(problem);
    return true;
  };

  // One client for the sharing threads, over 3E binary UDP.
  Client shared(ClientOn(*plc, 2));
  std::vector<std::thread> threads;
  for (int t = 0; t < kClientThreads; ++t) {
    threads.emplace_back([&, t] {
      Client client(ClientOn(*plc, static_cast<size_t>(t) % kWires.size()));
      for (int round = 0; round < kRounds; ++round)
        if (report(ClientRound(client, t, round))) return;
    });
  }
  for (int t = 0; t < kSharingThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round)
        if (report(ClientRound(shared, kClientThreads + t, round))) return;
    });
  }
  for (int t = 0; t < kControlThreads; ++t) {
    threads.emplace_back([&, t] {
      Kerrow k;
      k.AcpuWait(5.0);
      k.InitUDP(plc->host(), plc->port(), 0);
      for (int round = 0; round < kRounds; ++round)
        if (report(Round(k, t, round))) return;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(problems, std::vector<std::string>{});

  // The simulator holds the last round of every client.
  for (int id = 0; id < kClientThreads + kSharingThreads; ++id) {
    for (int i = 1; i <= kWords; ++i) {
      EXPECT_EQ(static_cast<int16_t>(plc->Word('D', 3000 + id * 16 + i - 1)),
                WordValue(id, kRounds - 1, i))
          << "client " << id << " word " << i;
    }
  }
}

}  // namespace
}  // namespace ravodur
