// The client over TCP against a scripted peer: replies in pieces, several
// at once or out of order, a peer that closes, resets or talks nonsense.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ravodur/client.h"
#include "tests/loopback_port.h"

namespace ravodur {
namespace {

using Bytes = std::vector<uint8_t>;

// 3E binary batch read requests are 21 bytes; 4E ones 25.
constexpr size_t k3ERequest = 21;
// A 4E request is four bytes longer than a 3E one; the scripts read whole requests of these sizes
// with ReadExactly, so a client that sent another size would leave the peer waiting or misaligned.
constexpr size_t k4ERequest = 25;

// A 3E (or, with a serial, 4E) binary reply carrying words.
Bytes Reply(const std::vector<uint16_t>& words, int serial = -1) {
  Bytes out;
  if (serial >= 0) {
    // The 4E header is six bytes, with the serial written low byte first at offsets 2 and 3, where
    // the scripts below also read it from requests.
    out = {0xD4, 0x00, static_cast<uint8_t>(serial), static_cast<uint8_t>(serial >> 8), 0, 0};
  } else {
    out = {0xD0, 0x00};
  }
  // The length counts the two zero bytes pushed after it plus two bytes per word: for {0x1234,
  // 0xBEEF} it is 6, sent as 0x06 0x00.
  const size_t length = 2 + 2 * words.size();
  for (uint8_t b : {0x00, 0xFF, 0xFF, 0x03, 0x00}) out.push_back(b);
  out.push_back(static_cast<uint8_t>(length));
  out.push_back(static_cast<uint8_t>(length >> 8));
  out.push_back(0);
  out.push_back(0);
  for (uint16_t w : words) {
    out.push_back(static_cast<uint8_t>(w));
    // Words go low byte first, so 0xBEEF becomes 0xEF then 0xBE.
    out.push_back(static_cast<uint8_t>(w >> 8));
  }
  return out;
}

// Accepts connections on a kernel-chosen loopback port; each is handed to
// the script with its descriptor.
class ScriptedPeer {
 public:
  // Connections are served one at a time on the peer's thread: the script runs to its end, then
  // the descriptor is closed and the next accept waits.
  explicit ScriptedPeer(std::function<void(int fd)> script) : script_(std::move(script)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    port_ = testing::BindLoopback(listener_);
    listen(listener_, 4);
    thread_ = std::thread([this] {
      for (;;) {
        // Fails once the destructor shuts down and closes the listener, which ends the thread so
        // join can return.
        const int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        ++connections_;
        script_(fd);
        close(fd);
      }
    });
  }
  ~ScriptedPeer() {
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
  }
  uint16_t port() const { return port_; }
  int connections() const { return connections_; }

  // Loops because recv may return fewer bytes than asked; false on close or error, leaving out
  // sized n but only partly filled.
  static bool ReadExactly(int fd, Bytes& out, size_t n) {
    out.resize(n);
    size_t got = 0;
    while (got < n) {
      const ssize_t r = recv(fd, out.data() + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  // MSG_NOSIGNAL keeps a send to a closed client from raising SIGPIPE; the result is ignored.
  static void Send(int fd, const Bytes& b) { send(fd, b.data(), b.size(), MSG_NOSIGNAL); }

 private:
  std::function<void(int)> script_;
  int listener_;
  uint16_t port_;
  std::thread thread_;
  std::atomic<int> connections_{0};
};

ClientOptions Tcp(Frame frame, uint16_t port) {
  ClientOptions o;
  o.port = port;
  o.frame = frame;
  o.transport = Transport::kTcp;
  // One second bounds each call, so a fault that left the client waiting would fail the test
  // quickly.
  o.timeout = std::chrono::milliseconds(1000);
  return o;
}

TEST(TcpLink, AReplyInOneBytePiecesIsReassembled) {
  ScriptedPeer peer([](int fd) {
    Bytes request;
    while (ScriptedPeer::ReadExactly(fd, request, k3ERequest)) {
      for (uint8_t b : Reply({0x1234, 0xBEEF})) {
        ScriptedPeer::Send(fd, {b});
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  });
  Client client(Tcp(Frame::k3E, peer.port()));
  EXPECT_EQ(client.ReadWords("D0", 2), (std::vector<uint16_t>{0x1234, 0xBEEF}));
  EXPECT_EQ(client.ReadWords("D0", 2), (std::vector<uint16_t>{0x1234, 0xBEEF}));
  // One connection for both calls shows that a reply reassembled from 1 ms pieces leaves the
  // connection in use.
  EXPECT_EQ(peer.connections(), 1);
}

TEST(TcpLink, FaultsOfThePeerFailTheCallAndTheNextCallReconnects) {
  // Each connection's first request gets the fault; later ones a good reply.
  struct Case {
    const char* what;
    std::function<void(int)> fault;
    bool is_connection_error;
  };
  const Case cases[] = {
      {"closed mid-reply",
       [](int fd) {
         // Three bytes of a header, then the script returns and the descriptor is closed
         // mid-reply.
         ScriptedPeer::Send(fd, {0xD0, 0x00, 0x00});
       },
       true},
      {"reset",
       [](int fd) {
         // Linger on with a zero timeout makes the following close send a reset instead of an
         // orderly close.
         linger l{1, 0};
         setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
       },
       true},
      {"garbage", [](int fd) { ScriptedPeer::Send(fd, Bytes(32, 0x55)); }, false},
      // Without a serial number nothing says which of two different
      // replies is the request's own: refused, never one of them taken.
      {"two replies at once",
       [](int fd) {
         Bytes two = Reply({1});
         const Bytes second = Reply({2});
         two.insert(two.end(), second.begin(), second.end());
         ScriptedPeer::Send(fd, two);
       },
       false},
  };
  for (const Case& c : cases) {
    // Fresh for each case along with its peer; only that peer's first connection is faulty.
    std::atomic<int> connection{0};
    ScriptedPeer peer([&](int fd) {
      Bytes request;
      const bool faulty = connection++ == 0;
      while (ScriptedPeer::ReadExactly(fd, request, k3ERequest)) {
        // After the fault the script returns, so the faulty connection is always closed and the
        // second call needs a new one, hence two connections.
        if (faulty) return c.fault(fd);
        ScriptedPeer::Send(fd, Reply({7}));
      }
    });
    Client client(Tcp(Frame::k3E, peer.port()));
    if (c.is_connection_error) {
      EXPECT_THROW(client.ReadWords("D0", 1), ConnectionError) << c.what;
    } else {
      EXPECT_THROW(client.ReadWords("D0", 1), ProtocolError) << c.what;
    }
    EXPECT_EQ(client.ReadWords("D0", 1)[0], 7) << c.what << ": the next call reconnects";
    EXPECT_EQ(peer.connections(), 2) << c.what;
  }
}

TEST(TcpLink, PipelinedFourERequestsAreMatchedBySerialNumberOutOfOrder) {
  constexpr int kInFlight = 8;
  ScriptedPeer peer([](int fd) {
    // Take every request first, then answer them last to first, each with
    // the number of its head so a mismatch shows.
    std::vector<std::pair<int, uint16_t>> requests;
    Bytes request;
    // No reply goes out until eight requests have arrived, so the call must have all of them in
    // flight at once.
    for (int i = 0; i < kInFlight && ScriptedPeer::ReadExactly(fd, request, k4ERequest); ++i) {
      const int serial = request[2] | (request[3] << 8);
      // The area's number comes back as the reply word: D103 yields 103, so the check at the end
      // sees which reply each area got.
      const uint16_t head = static_cast<uint16_t>(request[19] | (request[20] << 8));
      requests.push_back({serial, head});
    }
    Bytes all;
    for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
      const Bytes r = Reply({it->second}, it->first);
      all.insert(all.end(), r.begin(), r.end());
    }
    ScriptedPeer::Send(fd, all);
    // Keeps the connection open until the client closes it.
    while (ScriptedPeer::ReadExactly(fd, request, k4ERequest)) {
    }
  });
  Client client(Tcp(Frame::k4E, peer.port()));
  std::vector<std::pair<std::string, size_t>> areas;
  for (int i = 0; i < kInFlight; ++i) areas.push_back({"D" + std::to_string(100 + i), 1});
  const auto words = client.ReadWordsMany(areas);
  ASSERT_EQ(words.size(), static_cast<size_t>(kInFlight));
  for (int i = 0; i < kInFlight; ++i) EXPECT_EQ(words[i][0], 100 + i) << "area " << i;
}

TEST(TcpLink, AFourEReplyWithAnotherSerialIsDroppedAndCounted) {
  ScriptedPeer peer([](int fd) {
    Bytes request;
    while (ScriptedPeer::ReadExactly(fd, request, k4ERequest)) {
      const int serial = request[2] | (request[3] << 8);
      // The reply with the wrong serial comes first in the same send, so the client must skip it
      // and still take the one after it.
      Bytes both = Reply({666}, serial + 1000);
      const Bytes right = Reply({5}, serial);
      both.insert(both.end(), right.begin(), right.end());
      ScriptedPeer::Send(fd, both);
    }
  });
  Client client(Tcp(Frame::k4E, peer.port()));
  EXPECT_EQ(client.ReadWords("D0", 1)[0], 5);
  EXPECT_EQ(client.statistics().unmatched_dropped, 1u);
}

}  // namespace
}  // namespace ravodur
