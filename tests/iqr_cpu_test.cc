// The client in the iQ-R form against a responder of this test's own,
// written from published request layouts and recorded CPU answers, not from
// the simulator (which shares the encoder's assumptions): random bit write
// with 2-byte on/off values, long timer contacts and coils through their
// timer's status word, and the end codes those CPUs answer to the rest.
#include <gtest/gtest.h>

#include <array>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "ravodur/client.h"
#include "tests/fakes.h"
#include "tests/udp_peer.h"
#include "tests/wire.h"

namespace ravodur {
namespace {

using testing::Bytes;

uint16_t U16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}
uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
  return U16(b, at) | static_cast<uint32_t>(U16(b, at + 2)) << 16;
}

// A 3E binary iQ-R CPU holding 16 long timers (LTN) with their status words
// (bit 0 the coil, bit 1 the contact), and M and Y points. It keeps every
// request's bytes from the command on.
class IqrCpu {
 public:
  static constexpr size_t kCommandAt = 11;  // after the header and the timer

  IqrCpu()
      : peer_([this](const testing::UdpPeer::Request& r, const testing::UdpSocket& s) {
          const std::vector<uint8_t> reply = Answer(r.data);
          s.SendTo(reply, r.from, r.from_len);
        }) {}

  uint16_t port() const { return peer_.port(); }
  int requests() const { return peer_.requests(); }

  std::vector<std::vector<uint8_t>> Commands() {
    std::lock_guard lock(mu_);
    return commands_;
  }
  void SetTimer(size_t n, uint32_t value, uint16_t status) {
    std::lock_guard lock(mu_);
    ltn_[n] = value;
    status_[n] = status;
  }
  uint16_t Status(size_t n) {
    std::lock_guard lock(mu_);
    return status_[n];
  }
  bool M(size_t n) {
    std::lock_guard lock(mu_);
    return m_[n];
  }

 private:
  static constexpr uint16_t kLTN = 0x52, kLTS = 0x51, kLTC = 0x50, kM = 0x90, kY = 0x9D;

  // The reply: D0 00, the route, the length, the end code, then the data
  // (on an end code: the route, command and subcommand of the request).
  static std::vector<uint8_t> Reply(const std::vector<uint8_t>& req, uint16_t end,
                                    const std::vector<uint8_t>& data = {}) {
    std::vector<uint8_t> out = {0xD0, 0x00, req[2], req[3], req[4], req[5], req[6]};
    std::vector<uint8_t> body = {static_cast<uint8_t>(end), static_cast<uint8_t>(end >> 8)};
    if (end != 0) {
      body.insert(body.end(), req.begin() + 2, req.begin() + 7);
      body.insert(body.end(), req.begin() + 11, req.begin() + 15);
    } else {
      body.insert(body.end(), data.begin(), data.end());
    }
    out.push_back(static_cast<uint8_t>(body.size()));
    out.push_back(static_cast<uint8_t>(body.size() >> 8));
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }

  std::vector<uint8_t> Answer(const std::vector<uint8_t>& req) {
    std::lock_guard lock(mu_);
    if (req.size() < 15 || req[0] != 0x50 || U16(req, 7) != req.size() - 9)
      return Reply(req, 0xC05C);
    commands_.emplace_back(req.begin() + kCommandAt, req.end());
    const uint16_t command = U16(req, 11), sub = U16(req, 13);
    if (command == 0x0401 && (sub == 0x0002 || sub == 0x0003) && req.size() == 23) {
      const uint32_t head = U32(req, 15);
      const uint16_t device = U16(req, 19), count = U16(req, 21);
      // Recorded answers: R00CPU and R08CPU refuse the contacts and coils.
      if (device == kLTS || device == kLTC) return Reply(req, 0x4031);
      if (device == kLTN && sub == 0x0002 && count % 4 == 0 && head + count / 4 <= ltn_.size()) {
        std::vector<uint8_t> data;
        for (uint32_t t = head; t < head + count / 4; ++t) {
          for (uint16_t w : {static_cast<uint16_t>(ltn_[t]), static_cast<uint16_t>(ltn_[t] >> 16),
                             status_[t], uint16_t{0}}) {
            data.push_back(static_cast<uint8_t>(w));
            data.push_back(static_cast<uint8_t>(w >> 8));
          }
        }
        return Reply(req, 0, data);
      }
      return Reply(req, 0xC056);
    }
    if (command == 0x0403) {
      // A word entry of a contact or coil: refused.
      for (size_t at = 17; at + 6 <= req.size(); at += 6)
        if (U16(req, at + 4) == kLTS || U16(req, at + 4) == kLTC) return Reply(req, 0x4031);
      return Reply(req, 0xC059);
    }
    if (command == 0x1402 && sub == 0x0003) {
      // Each point: the number (4), the device code (2), on/off (2). The
      // one-byte on/off of the Q/L form does not match: C061.
      const size_t n = req[15];
      if (req.size() != 16 + n * 8) return Reply(req, 0xC061);
      for (size_t i = 0, at = 16; i < n; ++i, at += 8) {
        const uint32_t number = U32(req, at);
        const uint16_t device = U16(req, at + 4), value = U16(req, at + 6);
        if (value > 1) return Reply(req, 0xC061);
        if ((device == kLTS || device == kLTC) && number < status_.size()) {
          const uint16_t mask = device == kLTS ? 0x0002 : 0x0001;
          status_[number] = value ? (status_[number] | mask) : (status_[number] & ~mask);
        } else if (device == kM && number < m_.size()) {
          m_[number] = value != 0;
        } else if (device != kY) {
          return Reply(req, 0xC056);
        }
      }
      return Reply(req, 0);
    }
    return Reply(req, 0xC059);
  }

  std::mutex mu_;
  std::array<uint32_t, 16> ltn_{};
  std::array<uint16_t, 16> status_{};
  std::array<bool, 64> m_{};
  std::vector<std::vector<uint8_t>> commands_;
  testing::UdpPeer peer_;  // last: it serves from its thread at once
};

ClientOptions IqrOptions(uint16_t port) {
  ClientOptions o = testing::ClientFor({Frame::k3E, Code::kBinary, Transport::kUdp}, port);
  o.series = Series::kIQR;
  return o;
}

TEST(IqrCpu, RandomBitWriteCarriesTwoBytesAPointAsPublished) {
  IqrCpu cpu;
  Client client(IqrOptions(cpu.port()));
  client.WriteRandomBits({{"M5", true}, {"Y2F", false}});
  ASSERT_EQ(cpu.Commands().size(), 1u);
  EXPECT_EQ(cpu.Commands()[0],
            Bytes("02 14 03 00 02 05 00 00 00 90 00 01 00 2F 00 00 00 9D 00 00 00"));
  EXPECT_TRUE(cpu.M(5));
}

TEST(IqrCpu, LongTimerContactsAndCoilsGoThroughTheTimersStatusWord) {
  IqrCpu cpu;
  // Timer 1: contact on, coil off; timer 2: coil on; the current values
  // and the reserved word hold other bits, which must not leak in.
  cpu.SetTimer(1, 0xFFFFFFFF, 0x0002);
  cpu.SetTimer(2, 0x00030003, 0x0001);
  Client client(IqrOptions(cpu.port()));
  EXPECT_EQ(client.ReadBits("LTS0", 3), (std::vector<bool>{false, true, false}));
  EXPECT_EQ(client.ReadBits("LTC1", 2), (std::vector<bool>{false, true}));
  EXPECT_EQ(cpu.Commands()[0], Bytes("01 04 02 00 00 00 00 00 52 00 0C 00"));

  client.WriteBits("LTC3", {true});
  client.WriteBits("LTS1", {false});
  EXPECT_EQ(cpu.Commands().back(), Bytes("02 14 03 00 01 01 00 00 00 51 00 00 00"));
  EXPECT_EQ(cpu.Status(3), 0x0001);
  EXPECT_EQ(cpu.Status(1), 0x0000);

  // A word entry of them in random read is refused before sending.
  const int before = cpu.requests();
  EXPECT_THROW(client.ReadRandom({"LTS0"}, {}), std::invalid_argument);
  EXPECT_THROW(client.ReadWords("LTC0", 1), std::invalid_argument);
  // On the ql series they are refused by name.
  ClientOptions ql = IqrOptions(cpu.port());
  ql.series = Series::kQL;
  try {
    Client(ql).ReadBits("LTS0", 1);
    ADD_FAILURE() << "LTS read with the ql series";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("LTS is an iQ-R device"), std::string::npos) << e.what();
  }
  EXPECT_EQ(cpu.requests(), before);
}

// The responder answers as the recorded CPUs did to the requests the client
// no longer makes, so that the tests above fail should it make them again.
TEST(IqrCpu, TheResponderRefusesTheFormsRealCpusRefuse) {
  IqrCpu cpu;
  testing::UdpSocket socket;
  const auto ask = [&](const std::string& command) {
    std::vector<uint8_t> req = Bytes("50 00 00 FF FF 03 00 00 00 10 00 " + command);
    req[7] = static_cast<uint8_t>(req.size() - 9);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(cpu.port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(socket.fd(), req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    std::vector<uint8_t> reply(64);
    pollfd p{socket.fd(), POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return uint16_t{0xFFFF};
    const ssize_t n = ::recv(socket.fd(), reply.data(), reply.size(), 0);
    return n >= 11 ? U16(reply, 9) : uint16_t{0xFFFF};
  };
  EXPECT_EQ(ask("02 14 03 00 01 05 00 00 00 90 00 01"), 0xC061) << "1-byte on/off";
  EXPECT_EQ(ask("01 04 03 00 00 00 00 00 51 00 01 00"), 0x4031) << "LTS in batch read";
  EXPECT_EQ(ask("03 04 02 00 01 00 00 00 00 00 51 00"), 0x4031) << "LTS as a word entry";
  EXPECT_EQ(ask("02 14 03 00 01 05 00 00 00 90 00 01 00"), 0x0000);
}

}  // namespace
}  // namespace ravodur
