// The control on real loopback sockets.
#include <sys/epoll.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "ravodur/error.h"
#include "ravodur/kerrow.h"
#include "tests/fakes.h"
#include "tests/udp_peer.h"

namespace ravodur {
namespace {

using testing::Bytes;
using testing::UdpPeer;
using testing::UdpSocket;

// The reply "81 00 34 12 FF FF" carries two words, read low byte first. 34 12 gives 0x1234, and FF
// FF read as int16 gives -1.
TEST(Udp, RequestLeavesFromMyPortAndTheReplyCompletesIt) {
  UdpPeer plc(UdpPeer::Answer(Bytes("81 00 34 12 FF FF")));
  // Binding the control to a known free port lets the test check the peer saw the request come
  // from exactly that port.
  const uint16_t myport = testing::ClosedPort();
  Kerrow k;
  k.AcpuWait(1);
  k.InitUDP("127.0.0.1", plc.port(), myport);
  int16_t siz = 2;
  ASSERT_EQ(k.ReadWordCmd("D100", siz), 1) << k.UDPErrm();
  // The peer records the sender port before counting the request, so it is set by the time the
  // command has its reply.
  EXPECT_EQ(plc.last_sender_port(), myport);
  EXPECT_EQ(k.ReadWord(1), 0x1234);
  EXPECT_EQ(k.ReadWord(2), -1);
  EXPECT_EQ(k.TxStr(), "01FF04006400000020440200");
  EXPECT_EQ(k.RxStr(), "81003412FFFF");
}

TEST(Udp, HostNamesAndIpv6Work) {
  for (const char* host : {"localhost", "::1"}) {
    const bool v6 = std::string(host) == "::1";
    UdpPeer plc(UdpPeer::Answer(Bytes("83 00")), v6 ? "::1" : "127.0.0.1");
    Kerrow k;
    k.InitUDP(host, plc.port(), 0);
    k.ResizeWordData(1);
    EXPECT_EQ(k.WriteWordCmd("D0", 1), 1) << host << ": " << k.UDPErrm();
  }
}

TEST(Udp, ASecondDatagramReplacesTheFirstBeforeJudging) {
  std::promise<void> both_sent;
  // Sends two replies to one request back to back, then opens the gate so the control's wait may
  // begin.
  UdpPeer plc([&](const UdpPeer::Request& r, const UdpSocket& s) {
    s.SendTo(Bytes("81 00 01 00"), r.from, r.from_len);
    s.SendTo(Bytes("81 00 02 00"), r.from, r.from_len);
    both_sent.set_value();
  });
  // A host pump that lets the peer finish before the events run, so both
  // datagrams are waiting when the control's handlers run. Loopback delivers
  // within the sender's call; the pause only covers a kernel that defers it.
  struct GatedPump : EventPump {
    std::unique_ptr<EventPump> inner = MakePollEventPump();
    std::future<void> gate;
    void Watch(EventSource* s) override { inner->Watch(s); }
    void Unwatch(EventSource* s) override { inner->Unwatch(s); }
    void RunOnce(std::chrono::milliseconds max) override {
      if (max.count() > 0 && gate.valid()) {  // the wait, not the pass before the send
        gate.wait();
        // Resetting the future makes every later pass run straight through without blocking.
        gate = {};
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      inner->RunOnce(max);
    }
  } pump;
  pump.gate = both_sent.get_future();
  // The control gets the gated pump through HostServices, so its wait passes go through RunOnce
  // above.
  Kerrow k(HostServices{nullptr, &pump, nullptr});
  k.InitUDP("127.0.0.1", plc.port(), 0);
  ASSERT_EQ(k.ReadWordCmd("D0", 1), 1);
  // Word 2 comes from the second datagram, "81 00 02 00", so the later datagram replaced the
  // first.
  EXPECT_EQ(k.ReadWord(1), 2);
  EXPECT_EQ(k.RxStr(), "81000200");
}

TEST(Udp, AStaleDatagramBetweenCommandsIsNotTakenForTheNextReply) {
  std::atomic<int> seen{0};
  UdpPeer plc([&](const UdpPeer::Request& r, const UdpSocket& s) {
    // Only the first request is answered. Every later one gets silence and so must time out.
    if (++seen == 1) s.SendTo(Bytes("81 00 01 00"), r.from, r.from_len);  // later ones: silence
  });
  Kerrow k;
  k.AcpuWait(0.5);  // 1 s
  k.InitUDP("127.0.0.1", plc.port(), 0);
  ASSERT_EQ(k.ReadWordCmd("D0", 1), 1);
  // A duplicate of the first reply arrives while no command waits.
  plc.SendToLastClient(Bytes("81 00 99 99"));
  // Gives loopback time to deliver the duplicate before the next command is sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The second command must time out with errn -1, and RxStr must still show the first reply. This
  // shows the stale "81 00 99 99" was discarded rather than judged.
  EXPECT_EQ(k.ReadWordCmd("D0", 1), 0) << "the stale reply was judged: " << k.RxStr();
  EXPECT_EQ(k.UDPErrn(), -1);
  EXPECT_EQ(k.RxStr(), "81000100");
}

TEST(Udp, CloseThenInitAimsAtANewPeer) {
  UdpPeer first(UdpPeer::Answer(Bytes("81 00 01 00")));
  UdpPeer second(UdpPeer::Answer(Bytes("81 00 02 00")));
  Kerrow k;
  k.InitUDP("127.0.0.1", first.port(), 0);
  ASSERT_EQ(k.ReadWordCmd("D0", 1), 1);
  EXPECT_EQ(k.ReadWord(1), 1);
  k.CloseUDP();
  k.InitUDP("127.0.0.1", second.port(), 0);
  ASSERT_EQ(k.ReadWordCmd("D0", 1), 1);
  EXPECT_EQ(k.ReadWord(1), 2);
  // One request each shows nothing went to the first peer's port after CloseUDP and InitUDP.
  EXPECT_EQ(first.requests(), 1);
  EXPECT_EQ(second.requests(), 1);
}

TEST(Udp, CommandsBeforeInitOrAfterCloseRaiseAndSendNothing) {
  UdpPeer plc(UdpPeer::Answer(Bytes("81 00 01 00")));
  Kerrow k;
  // Before any InitUDP, the command raises kEndpointClosed instead of returning 0.
  EXPECT_EQ(testing::RaisedNumber([&] { k.ReadWordCmd("D0", 1); }), errc::kEndpointClosed);
  k.InitUDP("127.0.0.1", plc.port(), 0);
  ASSERT_EQ(k.ReadWordCmd("D0", 1), 1);
  k.CloseUDP();
  EXPECT_EQ(testing::RaisedNumber([&] { k.ReadWordCmd("D0", 1); }), errc::kEndpointClosed);
  // Only the one successful command reached the peer. The raised commands sent nothing.
  EXPECT_EQ(plc.requests(), 1);
  // The control is usable again, and not stuck as busy.
  k.InitUDP("127.0.0.1", plc.port(), 0);
  EXPECT_EQ(k.ReadWordCmd("D0", 1), 1);
}

TEST(Udp, SendFailuresAreRaisedWithTheSystemsNumber) {
  // taken holds the port, so binding the control's local side to it fails with EADDRINUSE at the
  // first send.
  UdpSocket taken;
  Kerrow k;
  k.InitUDP("127.0.0.1", testing::ClosedPort(), taken.port());
  EXPECT_EQ(testing::RaisedNumber([&] { k.ReadWordCmd("D0", 1); }), EADDRINUSE);

  // A label longer than 63 characters fails inside the resolver, before
  // any query could leave the machine.
  k.InitUDP(std::string(70, 'a') + ".invalid", 5000, 0);
  EXPECT_EQ(testing::RaisedNumber([&] { k.ReadWordCmd("D0", 1); }), errc::kHostNotFound);
}

TEST(Udp, AStrangersDatagramIsIgnoredAndTheRealReplyAccepted) {
  UdpSocket stranger;
  UdpPeer plc([&](const UdpPeer::Request& r, const UdpSocket& s) {
    // The stranger's datagram is sent first, from another port. The control must drop it and still
    // accept the peer's reply.
    stranger.SendTo(Bytes("81 00 66 66"), r.from, r.from_len);
    s.SendTo(Bytes("81 00 01 00"), r.from, r.from_len);
  });
  Kerrow k;
  k.InitUDP("127.0.0.1", plc.port(), 0);
  ASSERT_EQ(k.ReadWordCmd("D0", 1), 1);
  EXPECT_EQ(k.ReadWord(1), 1);
  EXPECT_EQ(k.GetDiagnostics().strangers_dropped, 1u);
}

TEST(Udp, DatagramsOverThirtyTwoKilobytesAreDropped) {
  UdpPeer plc([&](const UdpPeer::Request& r, const UdpSocket& s) {
    // Its first byte matches the other replies' first byte, so only its size of 40000 bytes sets
    // it apart.
    std::vector<uint8_t> huge(40000, 0);
    huge[0] = 0x81;
    s.SendTo(huge, r.from, r.from_len);
    s.SendTo(Bytes("81 00 02 00"), r.from, r.from_len);
  });
  Kerrow k;
  k.InitUDP("127.0.0.1", plc.port(), 0);
  ASSERT_EQ(k.ReadWordCmd("D0", 1), 1);
  EXPECT_EQ(k.RxStr(), "81000200");
  EXPECT_EQ(k.GetDiagnostics().oversized_dropped, 1u);
}

TEST(Udp, AClosedPortEndsTheWaitWithTheSocketsError) {
  Kerrow k;
  k.AcpuWait(30);  // a 60 s wait: only the socket error can end it soon
  k.InitUDP("127.0.0.1", testing::ClosedPort(), 0);
  // On loopback the kernel reports the closed port as a socket error, which ends the 60 s wait
  // early.
  EXPECT_EQ(k.ReadWordCmd("D0", 1), 0);
  EXPECT_EQ(k.UDPErrn(), ECONNREFUSED);
  EXPECT_EQ(k.UDPErrm(), std::strerror(ECONNREFUSED));
  // The error is consumed: the endpoint still works for the next peer.
  UdpPeer plc(UdpPeer::Answer(Bytes("81 00 01 00")));
  // Success against the live peer shows the earlier refusal is not left pending to fail this
  // command.
  k.InitUDP("127.0.0.1", plc.port(), 0);
  EXPECT_EQ(k.ReadWordCmd("D0", 1), 1);
}

TEST(Udp, TheTimeOutFiresWithNothingAnswering) {
  UdpSocket silent;
  Kerrow k;
  k.AcpuWait(0.5);  // 1 s
  k.InitUDP("127.0.0.1", silent.port(), 0);
  EXPECT_EQ(k.ReadWordCmd("D0", 1), 0);
  EXPECT_EQ(k.UDPErrn(), -1);
  EXPECT_EQ(k.UDPErrm(), "\xEF\xBC\xB0\xEF\xBC\xAC\xEF\xBC\xA3から応答がありません。");
}

TEST(Udp, PortsOutsideSixteenBitsAreRaisedAndNothingIsSent) {
  UdpPeer plc(UdpPeer::Answer(Bytes("81 00 00 00")));
  Kerrow k;
  // 70000 would otherwise go out to port 70000 - 65536 = 4464.
  for (const auto& [port, myport] :
       {std::pair{70000, 0}, std::pair{-1, 0}, std::pair{int32_t{plc.port()}, 65536}}) {
    // The three cases are a remote port above 65535, a negative remote port, and local port 65536
    // with a valid remote port. Each must raise EINVAL as a system error mentioning "out of
    // range".
    k.InitUDP("127.0.0.1", port, myport);
    try {
      k.ReadWordCmd("D0", 1);
      // Reached only when the command returned instead of raising.
      ADD_FAILURE() << port << " " << myport;
    } catch (const Error& e) {
      EXPECT_EQ(e.Number(), EINVAL);
      EXPECT_TRUE(e.IsSystemError());
      EXPECT_NE(std::string(e.what()).find("out of range"), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(plc.requests(), 0);
}

// A pump that never runs anything: the test calls the endpoint itself.
class IdlePump : public EventPump {
 public:
  // Keeps the watched source so the test can call HandleReady by hand. RunOnce does nothing, so no
  // datagram is read unless the test asks.
  void Watch(EventSource* s) override { source = s; }
  void Unwatch(EventSource*) override { source = nullptr; }
  void RunOnce(std::chrono::milliseconds) override {}
  EventSource* source = nullptr;
};

TEST(Udp, OnePassTakesABoundedNumberOfDatagramsSoAFloodCannotHoldAWait) {
  UdpSocket plc;
  IdlePump pump;
  auto endpoint = MakeUdpEndpoint(pump);
  endpoint->RemoteHost("127.0.0.1");
  endpoint->RemotePort(plc.port());
  const uint16_t local = testing::ClosedPort();
  endpoint->LocalPort(local);
  endpoint->Protocol(Endpoint::kUdp);
  // The first send opens the socket, which the pump is asked to watch. The assert checks that this
  // happened.
  endpoint->SendData({0x01});
  ASSERT_NE(pump.source, nullptr);
  UdpSocket stranger;
  sockaddr_storage to{};
  // Builds the IPv4 loopback address of the endpoint's own local port. The stranger's datagrams
  // then reach that socket from a port that is not the PLC's.
  auto& a = reinterpret_cast<sockaddr_in&>(to);
  a.sin_family = AF_INET;
  a.sin_port = htons(local);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // All 200 datagrams are queued before any pass runs.
  for (int i = 0; i < 200; ++i) stranger.SendTo({0x81, 0x00}, to, sizeof(a));
  pump.source->HandleReady();
  const uint64_t first_pass = endpoint->StrangersDropped();
  // The first pass drops some of them but not all 200.
  EXPECT_GT(first_pass, 0u);
  EXPECT_LT(first_pass, 200u) << "the waiter gets its clock back between passes";
  while (endpoint->StrangersDropped() < 200) {
    const uint64_t before = endpoint->StrangersDropped();
    pump.source->HandleReady();
    // Each further pass must drop more, so the loop ends once all 200 are counted.
    ASSERT_GT(endpoint->StrangersDropped(), before) << "later passes take the rest";
  }
}

// A host with an event loop of its own: it watches the control's socket
// descriptor in its epoll set and calls HandleReady when it is ready.
class EpollHostLoop : public EventPump {
 public:
  EpollHostLoop() : epfd_(epoll_create1(EPOLL_CLOEXEC)) {}
  ~EpollHostLoop() override { close(epfd_); }
  // Stores the source in data.ptr, so RunOnce can dispatch each ready event straight back to it.
  void Watch(EventSource* source) override {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = source;
    epoll_ctl(epfd_, EPOLL_CTL_ADD, source->Descriptor(), &ev);
    ++watched;
  }
  void Unwatch(EventSource* source) override {
    epoll_ctl(epfd_, EPOLL_CTL_DEL, source->Descriptor(), nullptr);
    --watched;
  }
  void RunOnce(std::chrono::milliseconds max_wait) override {
    epoll_event ev[4];
    // Takes at most four events per pass, waiting up to max_wait in milliseconds.
    const int n = epoll_wait(epfd_, ev, 4, static_cast<int>(max_wait.count()));
    for (int i = 0; i < n; ++i) static_cast<EventSource*>(ev[i].data.ptr)->HandleReady();
    // Counts every pass, including those that time out with no event.
    ++passes;
  }
  int watched = 0;
  int passes = 0;

 private:
  int epfd_;
};

TEST(Udp, AHostCanRunTheWaitOnItsOwnEventLoop) {
  UdpPeer plc(UdpPeer::Answer(Bytes("80 00 10")));
  EpollHostLoop loop;
  {
    // The inner scope ends the control before the last check, so its unwatch at destruction can be
    // seen.
    Kerrow k(HostServices{nullptr, &loop, nullptr});
    k.InitUDP("127.0.0.1", plc.port(), 0);
    EXPECT_EQ(loop.watched, 0) << "the socket opens on the first send";
    ASSERT_EQ(k.ReadBitCmd("M0", 1), 1);
    EXPECT_EQ(loop.watched, 1);
    EXPECT_EQ(k.ReadBit(1), 1);
    EXPECT_GE(loop.passes, 1);
  }
  EXPECT_EQ(loop.watched, 0) << "the control unwatches its socket when it goes";
}

}  // namespace
}  // namespace ravodur
