// Resident memory and descriptors per control: 1,000 controls, each aimed at
// its own loopback responder, each reading once. Prints the figures.
#include <dirent.h>
#include <sys/epoll.h>
#include <sys/resource.h>

#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "bench/loopback.h"
#include "ravodur/kerrow.h"

namespace {

using ravodur::bench::BoundSocket;

long ResidentBytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * sysconf(_SC_PAGESIZE);
}

// The count includes the descriptor opendir itself holds; main uses only differences of two
// counts, so that constant cancels.
int OpenDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n - 2;  // . and ..
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  // Raises the soft descriptor limit to the hard one, because each responder holds a socket and
  // each control may hold one too, so the default 1,000 controls need about 2,000 descriptors.
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);

  // The responders: one thread, one epoll set, a socket per PLC.
  std::vector<int> plcs(count);
  std::vector<uint16_t> ports(count);
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  for (int i = 0; i < count; ++i) {
    plcs[i] = BoundSocket(ports[i]);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = plcs[i];
    epoll_ctl(ep, EPOLL_CTL_ADD, plcs[i], &ev);
  }
  std::atomic<bool> stop{false};
  // One thread serves every responder socket through the epoll set, answering each request with
  // the same 8 fixed bytes to its sender; MSG_DONTWAIT keeps a socket with nothing left to read
  // from stalling the loop.
  std::thread responder([&] {
    const uint8_t reply[] = {0x81, 0x00, 0x34, 0x12, 0x00, 0x00, 0xFF, 0xFF};
    epoll_event events[64];
    while (!stop) {
      const int n = epoll_wait(ep, events, 64, 50);
      for (int i = 0; i < n; ++i) {
        uint8_t request[512];
        sockaddr_storage from{};
        socklen_t len = sizeof(from);
        if (recvfrom(events[i].data.fd, request, sizeof(request), MSG_DONTWAIT,
                     reinterpret_cast<sockaddr*>(&from), &len) > 0) {
          sendto(events[i].data.fd, reply, sizeof(reply), 0, reinterpret_cast<sockaddr*>(&from),
                 len);
        }
      }
    }
  });

  // Taken once the responders exist, so the differences below count only the controls.
  const long rss_before = ResidentBytes();
  const int fds_before = OpenDescriptors();
  std::vector<std::unique_ptr<ravodur::Kerrow>> controls;
  controls.reserve(count);
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    controls.push_back(std::make_unique<ravodur::Kerrow>());
    ravodur::Kerrow& k = *controls.back();
    k.AcpuWait(1);
    k.InitUDP("127.0.0.1", ports[i], 0);
    // Each control is aimed at its own responder port and issues one 3-word read, so whatever it
    // allocates for a command is resident.
    if (k.ReadWordCmd("D100", 3) != 1) ++failed;
  }
  const long rss_after = ResidentBytes();
  const int fds_after = OpenDescriptors();
  std::printf("controls: %d, failed reads: %d\n", count, failed);
  // Growth divided by count: for example, 16,384,000 bytes over 1,000 controls is 16,384 bytes
  // each.
  std::printf("resident bytes per control after a command: %.0f (target <= 16384)\n",
              static_cast<double>(rss_after - rss_before) / count);
  std::printf("descriptors per control: %.2f\n",
              static_cast<double>(fds_after - fds_before) / count);

  // The controls go before the responder thread stops and its sockets close.
  controls.clear();
  stop = true;
  responder.join();
  for (int fd : plcs) close(fd);
  close(ep);
  return failed == 0 ? 0 : 1;
}
