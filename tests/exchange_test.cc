// The exchange cycle on fakes: judging replies, the wait and its time-out,
// the error state, and refusing nested commands.
#include <gtest/gtest.h>

#include <functional>

#include "ravodur/error.h"
#include "tests/fakes.h"

namespace ravodur {
namespace {

using testing::Bytes;
using testing::FakeControl;

// The control's messages, spelled out here byte for byte.
const std::string kNoReply = "\xEF\xBC\xB0\xEF\xBC\xAC\xEF\xBC\xA3から応答がありません。";
const std::string kBadReply = "\xEF\xBC\xB0\xEF\xBC\xAC\xEF\xBC\xA3の応答が異常です。";
const std::string kEndCode =
    "\xEF\xBC\xB0\xEF\xBC\xAC\xEF\xBC\xA3がエラーを返しました。 終了コード\xEF\xBC\x9A";
const std::string kUnsupported = "サポートしていないデバイスをアクセスしました。";

class ExchangeTest : public ::testing::Test {
 protected:
  FakeControl fx;
  Kerrow& k = *fx.control;
};

TEST_F(ExchangeTest, SuccessRecordsTheFramesAndKeepsTheLastMessage) {
  k.AcpuWait(1.0);
  fx.AnswerWith("81 00 05 00 FF FF");
  int16_t siz = 2;
  ASSERT_EQ(k.ReadWordCmd("D100", siz), 1);
  EXPECT_EQ(fx.LastSent(), "01 FF 04 00 64 00 00 00 20 44 02 00");
  EXPECT_EQ(k.TxStr(), "01FF04006400000020440200");
  EXPECT_EQ(k.RxStr(), "81000500FFFF");
  EXPECT_EQ(k.UDPErrn(), 0);

  fx.AnswerWith("81 5B 10 00");
  EXPECT_EQ(k.ReadWordCmd("D100", siz), 0);
  fx.AnswerWith("81 00");
  EXPECT_EQ(k.ReadWordCmd("D100", siz), 1);
  EXPECT_EQ(k.UDPErrn(), 0);
  EXPECT_EQ(k.UDPErrm(), kEndCode + "5B") << "a success does not clear the message";
}

TEST_F(ExchangeTest, FailuresAreJudgedByReplyCodeThenEndCode) {
  struct Case {
    std::string reply, message, rx;
  };
  const Case cases[] = {
      {"81 5B 10 00", kEndCode + "5B", "815B1000"},
      {"81", kEndCode, "81"},
      {"80 00 12 34", kBadReply, "80001234"},
      {"01 00", kBadReply, "0100"},
      {"", kBadReply, ""},
  };
  for (const auto& c : cases) {
    fx.AnswerWith(c.reply);
    EXPECT_EQ(k.ReadWordCmd("D0", 1), 0) << c.reply;
    EXPECT_EQ(k.UDPErrn(), -1) << c.reply;
    EXPECT_EQ(k.UDPErrm(), c.message) << c.reply;
    EXPECT_EQ(k.RxStr(), c.rx) << c.reply;
  }
}

TEST_F(ExchangeTest, NoReplyFailsAfterTheWaitAndKeepsRxStr) {
  k.AcpuWait(1.0);
  fx.AnswerWith("81 00 01 00");
  ASSERT_EQ(k.ReadWordCmd("D0", 1), 1);
  fx.endpoint->on_send = nullptr;
  const double start = fx.clock.now;
  EXPECT_EQ(k.ReadWordCmd("D0", 1), 0);
  EXPECT_EQ(k.UDPErrn(), -1);
  EXPECT_EQ(k.UDPErrm(), kNoReply);
  EXPECT_EQ(k.RxStr(), "81000100");
  EXPECT_GT(fx.clock.now - start, 2.0);
  EXPECT_LT(fx.clock.now - start, 2.01);
  EXPECT_LE(fx.pump.passes, 4) << "the wait blocks in the pump rather than spinning";
}

TEST_F(ExchangeTest, TheWaitIsTwiceAcpuWaitRoundedHalfToEvenOrTenSeconds) {
  const std::pair<double, double> cases[] = {{0, 10}, {0.2, 10}, {1.25, 2}, {1.75, 4}, {3, 6}};
  for (const auto& [acpu_wait, limit] : cases) {
    k.AcpuWait(acpu_wait);
    // A reply exactly at the limit is still in time (the time-out is strict).
    fx.AnswerWith("81 00", limit);
    EXPECT_EQ(k.ReadWordCmd("D0", 1), 1) << acpu_wait;
    fx.endpoint->on_send = nullptr;
    const double start = fx.clock.now;
    EXPECT_EQ(k.ReadWordCmd("D0", 1), 0) << acpu_wait;
    EXPECT_GT(fx.clock.now - start, limit) << acpu_wait;
    EXPECT_LT(fx.clock.now - start, limit + 0.01) << acpu_wait;
  }
}

TEST_F(ExchangeTest, NegativeWaitFailsAtTheFirstCheckUnlessTheFirstPassBringsTheReply) {
  k.AcpuWait(-1);
  const double start = fx.clock.now;
  EXPECT_EQ(k.ReadWordCmd("D0", 1), 0);
  EXPECT_EQ(k.UDPErrm(), kNoReply);
  // One pass before the send lets stale arrivals in; the wait makes one more.
  EXPECT_EQ(fx.pump.passes, 2);
  EXPECT_EQ(fx.pump.budgets, (std::vector<int64_t>{0, 0}));
  EXPECT_EQ(fx.clock.now, start);

  fx.AnswerWith("81 00", 0);
  EXPECT_EQ(k.ReadWordCmd("D0", 1), 1);
}

TEST_F(ExchangeTest, AClockGoingBackwardsRestartsTheMeasurement) {
  k.AcpuWait(1.0);  // 2 s
  fx.clock.now = 86399.0;
  fx.pump.At(86400.5, [&] { fx.clock.now = 0.5; });  // midnight, 1.5 s into the wait
  EXPECT_EQ(k.ReadWordCmd("D0", 1), 0);
  EXPECT_EQ(k.UDPErrm(), kNoReply);
  EXPECT_GT(fx.clock.now, 2.5);
  EXPECT_LT(fx.clock.now, 2.51);
}

TEST_F(ExchangeTest, ATransportErrorEndsTheWaitAtOnce) {
  fx.endpoint->on_send = [&](const std::vector<uint8_t>&) {
    fx.pump.After(0.001, [&] { fx.endpoint->RaiseError(111, "Connection refused"); });
  };
  const double start = fx.clock.now;
  EXPECT_EQ(k.ReadWordCmd("D0", 1), 0);
  EXPECT_EQ(k.UDPErrn(), 111);
  EXPECT_EQ(k.UDPErrm(), "Connection refused");
  EXPECT_LT(fx.clock.now - start, 0.01);
  EXPECT_EQ(k.RxStr(), "0") << "nothing was judged";
}

TEST_F(ExchangeTest, ADatagramBetweenCommandsIsClearedBeforeTheNextSend) {
  fx.endpoint->Deliver(Bytes("81 00 AA AA"));
  k.AcpuWait(0.5);
  EXPECT_EQ(k.ReadWordCmd("D0", 1), 0) << "the stale arrival does not complete the command";
  EXPECT_EQ(k.UDPErrm(), kNoReply);
}

TEST_F(ExchangeTest, ErrorBetweenCommandsStaysUntilTheNextCommand) {
  fx.endpoint->RaiseError(113, "No route to host");
  EXPECT_EQ(k.UDPErrn(), 113);
  fx.AnswerWith("81 00");
  EXPECT_EQ(k.ReadWordCmd("D0", 1), 1);
  EXPECT_EQ(k.UDPErrn(), 0);
}

TEST_F(ExchangeTest, UnsupportedDeviceSendsNothingAndLeavesTheFrameState) {
  fx.AnswerWith("81 00 01 00");
  ASSERT_EQ(k.ReadWordCmd("D0", 1), 1);
  int16_t siz = 300;
  EXPECT_EQ(k.ReadWordCmd("Q0", siz), 0);
  EXPECT_EQ(siz, 0) << "the count is normalised all the same";
  EXPECT_EQ(k.UDPErrn(), -1);
  EXPECT_EQ(k.UDPErrm(), kUnsupported);
  EXPECT_EQ(fx.endpoint->sent.size(), 1u);
  EXPECT_EQ(k.TxStr(), "01FF00000000000020440100");
}

TEST_F(ExchangeTest, OverflowIsRaisedBeforeAnyStateChanges) {
  fx.endpoint->RaiseError(1, "earlier");
  EXPECT_EQ(testing::RaisedNumber([&] { k.ReadWordCmd("D40000", 1); }), 6);
  EXPECT_EQ(testing::RaisedNumber([&] { k.ReadWordCmd("X10000", 1); }), 6);
  k.AcpuWait(10000);
  EXPECT_EQ(testing::RaisedNumber([&] { k.ReadWordCmd("D0", 1); }), 6);
  EXPECT_TRUE(fx.endpoint->sent.empty());
  EXPECT_EQ(k.UDPErrn(), 1);
  EXPECT_EQ(k.TxStr(), "0");
}

TEST_F(ExchangeTest, EveryRequestLeavesFromAFreshSocketUnlessThePortIsFixed) {
  // What the last command left behind, and whether the next one renews its
  // endpoint: always with myport 0, whatever came before, since a late or
  // duplicated reply may come at any time; never with a fixed port.
  struct Case {
    const char* what;
    int32_t myport;
    std::function<void()> before;
    bool fresh;
  };
  const Case cases[] = {
      {"answered", 0, [&] { fx.AnswerWith("81 00 01 00"); }, true},
      {"answered, fixed port", 5000, [&] { fx.AnswerWith("81 00 01 00"); }, false},
      {"timed out", 0, [&] { fx.endpoint->on_send = nullptr; }, true},
      {"timed out, fixed port", 5000, [&] { fx.endpoint->on_send = nullptr; }, false},
      {"duplicated", 0,
       [&] {
         fx.endpoint->on_send = [&](const std::vector<uint8_t>&) {
           fx.pump.After(0.01, [&] { fx.endpoint->Deliver(Bytes("81 00 01 00")); });
           // The duplicate comes after the command ended, to the socket it
           // was sent from: a closed port once the endpoint is renewed.
           const int socket = fx.endpoint->renewals;
           fx.pump.After(5, [&, socket] {
             if (fx.endpoint->renewals == socket) fx.endpoint->Deliver(Bytes("81 00 01 00"));
           });
         };
       },
       true},
      {"duplicated, fixed port", 5000,
       [&] {
         fx.endpoint->on_send = [&](const std::vector<uint8_t>&) {
           fx.pump.After(0.01, [&] { fx.endpoint->Deliver(Bytes("81 00 01 00")); });
           fx.pump.After(5, [&] { fx.endpoint->Deliver(Bytes("81 00 01 00")); });
         };
       },
       false},
  };
  for (const Case& c : cases) {
    k.InitUDP("127.0.0.1", 5000, c.myport);
    k.AcpuWait(1);
    c.before();
    k.ReadWordCmd("D0", 1);
    // The duplicate is drained by the next command, before its send.
    if (std::string(c.what).starts_with("duplicated")) fx.clock.now += 10;
    fx.AnswerWith("81 00 02 00");
    const int renewals = fx.endpoint->renewals;
    EXPECT_EQ(k.ReadWordCmd("D1", 1), 1) << c.what;
    EXPECT_EQ(k.ReadWord(1), 2) << c.what;
    EXPECT_EQ(fx.endpoint->renewals - renewals, c.fresh ? 1 : 0) << c.what;
  }
}

TEST_F(ExchangeTest, ACommandFromAHostEventDuringTheWaitIsRefused) {
  // Every PLC command, nested inside the wait of a read.
  const std::pair<const char*, std::function<void()>> nested[] = {
      {"ReadWordCmd", [&] { k.ReadWordCmd("D999", 1); }},
      {"WriteWordCmd", [&] { k.WriteWordCmd("D999", 1); }},
      {"ReadBitCmd", [&] { k.ReadBitCmd("M0", 1); }},
      {"WriteBitCmd", [&] { k.WriteBitCmd("M0", 1); }},
      {"ReadString", [&] { k.ReadString("D0", 2); }},
      {"WriteString", [&] { k.WriteString("D0", 2, "AB"); }},
  };
  for (const auto& [name, run] : nested) {
    // clang 14 cannot capture a structured binding in a lambda.
    const std::function<void()>& command = run;
    fx.endpoint->sent.clear();
    int nested_error = 0;
    fx.endpoint->on_send = [&](const std::vector<uint8_t>& request) {
      if (request[0] != 0x01 || request[4] != 100) return;  // the outer read only
      // A host event runs inside the wait and calls the control again.
      fx.pump.After(0.01, [&] { nested_error = testing::RaisedNumber(command); });
      fx.pump.After(0.02, [&] { fx.endpoint->Deliver(Bytes("81 00 34 12")); });
    };
    EXPECT_EQ(k.ReadWordCmd("D100", 1), 1) << name;
    EXPECT_EQ(nested_error, 1001) << name;
    EXPECT_EQ(fx.endpoint->sent.size(), 1u) << name << ": the nested command sent nothing";
    EXPECT_EQ(k.ReadWord(1), 0x1234) << name;
    EXPECT_EQ(k.TxStr(), "01FF00006400000020440100") << name;
  }

  // The refusal ends with the command: the next one runs.
  fx.AnswerWith("83 00");
  EXPECT_EQ(k.WriteWordCmd("D1", 1), 1);
}

}  // namespace
}  // namespace ravodur
