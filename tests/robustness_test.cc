// Random input for the parsers, from a fixed seed: nothing may crash, read
// past its input or break an invariant (the sanitizer build checks the
// memory side).
#include <random>

#include <gtest/gtest.h>

#include "frame/address.h"
#include "ravodur/error.h"
#include "sim/protocol.h"
#include "tests/fakes.h"

namespace ravodur {
namespace {

std::vector<uint8_t> RandomBytes(std::mt19937& rng, size_t max_size) {
  std::vector<uint8_t> out(std::uniform_int_distribution<size_t>(0, max_size)(rng));
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

TEST(Robustness, SimulatorAnswersAnyRequestWithAWellFormedReply) {
  std::mt19937 rng(7);
  sim::DeviceMemory memory;
  const sim::Profile profile = sim::DefaultProfile();
  for (int i = 0; i < 20000; ++i) {
    std::vector<uint8_t> request = RandomBytes(rng, 40);
    // Most random requests die at the first check; aim half of them at
    // real commands, stations and devices to reach the deeper paths.
    if (i % 2 == 0 && request.size() >= 12) {
      request[0] = static_cast<uint8_t>(rng() % 4);
      request[1] = 0xFF;
      const auto& d = sim::Devices()[rng() % sim::Devices().size()];
      request[8] = static_cast<uint8_t>(d.code & 0xFF);
      request[9] = static_cast<uint8_t>(d.code >> 8);
      request[6] = request[7] = 0;
    }
    const auto reply = sim::HandleRequest(request.data(), request.size(), memory, profile);
    if (request.empty()) {
      EXPECT_TRUE(reply.empty());
      continue;
    }
    ASSERT_GE(reply.size(), 2u);
    EXPECT_EQ(reply[0], static_cast<uint8_t>(request[0] + 0x80));
    if (reply[1] == 0x00 && request[0] == 0x01) {
      EXPECT_EQ(reply.size(), 2u + 2u * (request[10] == 0 ? 256 : request[10]));
    }
  }
}

TEST(Robustness, TheControlJudgesAnyReplyAndAnyAddress) {
  std::mt19937 rng(11);
  testing::FakeControl fx;
  Kerrow& k = *fx.control;
  for (int i = 0; i < 3000; ++i) {
    const std::vector<uint8_t> reply = RandomBytes(rng, 600);
    fx.endpoint->on_send = [&](const std::vector<uint8_t>&) {
      fx.pump.After(0.001, [&] { fx.endpoint->Deliver(reply); });
    };
    std::string adr(1, "DMXYBRWQd"[rng() % 9]);
    const std::vector<uint8_t> tail = RandomBytes(rng, 8);
    adr.append(tail.begin(), tail.end());
    int16_t siz = static_cast<int16_t>(rng());
    try {
      switch (i % 4) {
        case 0:
          k.ReadWordCmd(adr, siz);
          EXPECT_GE(k.WordCount(), 0);
          break;
        case 1:
          k.ReadBitCmd(adr, siz);
          break;
        case 2:
          k.ReadString(adr, siz);
          break;
        case 3:
          k.WriteString(adr, siz, std::string(tail.begin(), tail.end()));
          break;
      }
    } catch (const Error& e) {
      // Only the documented misuse errors may escape.
      EXPECT_TRUE(e.Number() == errc::kOverflow || e.Number() == errc::kInvalidArgument)
          << e.Number();
    }
    EXPECT_EQ(k.RxStr().size() % 2, 0u);
  }
}

}  // namespace
}  // namespace ravodur
