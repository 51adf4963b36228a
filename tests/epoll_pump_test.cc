// The host's epoll pump: one descriptor for a loop to watch whatever
// sources come and go underneath, each source reported with its tag.
#include "host/epoll_pump.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ravodur/error.h"

namespace ravodur {
namespace {

// A UDP socket on loopback that counts its readiness and takes what came.
class Socket final : public EventSource {
 public:
  explicit Socket(unsigned interests = kReadable) : interests_(interests) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(a);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), size);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size);
    address_ = a;
  }
  ~Socket() override { ::close(fd_); }
  int Descriptor() const override { return fd_; }
  void HandleReady() override {
    char b[16];
    while (::recv(fd_, b, sizeof(b), MSG_DONTWAIT) > 0) ++ready;
  }
  unsigned Interests() const override { return interests_; }
  void Poke() const {
    const char b = 1;
    ::sendto(fd_, &b, 1, 0, reinterpret_cast<const sockaddr*>(&address_), sizeof(address_));
  }
  void set_interests(unsigned i) { interests_ = i; }

  int ready = 0;

 private:
  int fd_ = -1;
  unsigned interests_;
  sockaddr_in address_{};
};

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

TEST(EpollPump, ReportsEachReadySourceWithItsTagThroughOneDescriptor) {
  EpollPump pump;
  Socket a, b;
  pump.Tag(3);
  pump.Watch(&a);
  pump.Tag(7);
  pump.Watch(&b);
  EXPECT_FALSE(Readable(pump.descriptor()));
  b.Poke();
  std::vector<std::pair<EventSource*, size_t>> seen;
  const auto note = [&](EventSource* s, size_t tag) { seen.emplace_back(s, tag); };
  EXPECT_TRUE(Readable(pump.descriptor()));
  pump.Wait(std::chrono::milliseconds(1000), note);
  EXPECT_EQ(seen, (std::vector<std::pair<EventSource*, size_t>>{{&b, 7}}));
  // RunOnce lets the ready sources handle what came.
  a.Poke();
  pump.RunOnce(std::chrono::milliseconds(1000));
  EXPECT_EQ(a.ready, 1);
  // A source no longer watched is not reported, however ready.
  pump.Unwatch(&b);
  seen.clear();
  pump.Wait(std::chrono::milliseconds(0), note);
  EXPECT_TRUE(seen.empty());
}

TEST(EpollPump, KnowsWhenASourceWaitsToBecomeWritable) {
  EpollPump pump;
  Socket connecting(EventSource::kReadable | EventSource::kWritable);
  pump.Watch(&connecting);
  EXPECT_TRUE(pump.Connecting());
  // Watched again once connected: it waits for reading only.
  connecting.set_interests(EventSource::kReadable);
  pump.Watch(&connecting);
  EXPECT_FALSE(pump.Connecting());
  connecting.set_interests(EventSource::kReadable | EventSource::kWritable);
  pump.Watch(&connecting);
  pump.Unwatch(&connecting);
  EXPECT_FALSE(pump.Connecting());
}

TEST(EpollPump, ADescriptorTheSetRefusesIsAnErrorWithItsNumber) {
  EpollPump pump;
  struct Closed final : EventSource {
    int Descriptor() const override { return 1000000; }
    void HandleReady() override {}
  } closed;
  try {
    pump.Watch(&closed);
    ADD_FAILURE() << "a bad descriptor watched";
  } catch (const Error& e) {
    EXPECT_TRUE(e.IsSystemError());
    EXPECT_EQ(e.Number(), EBADF);
  }
  EXPECT_FALSE(pump.Connecting());
}

}  // namespace
}  // namespace ravodur
