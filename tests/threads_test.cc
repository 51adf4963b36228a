// Controls on many threads at once against one in-process simulator: each
// thread owns its controls, each control its own words, bits and text, and
// every read gives back what that control wrote. Under the ThreadSanitizer
// build this also shows that separate controls share no unguarded state.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace ravodur
