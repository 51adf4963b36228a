// Soak: mixed commands of the control and the typed client against
// fault-injecting loopback peers (tests/fault_peer.h), every tenth command
// failing in one of the fault matrix's ways, in turn. Prints resident memory
// and open descriptors at intervals, and fails when a success carries
// another request's data, or when descriptors or (without AddressSanitizer)
// resident memory grow after the warm-up. scripts/soak.sh runs it built with
// the sanitizers, where LeakSanitizer reports any leak at exit, and built
// without them for the resident memory.
//
//   soak [commands]      default 1,000,000
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "frame/charset.h"
#include "ravodur/client.h"
#include "ravodur/kerrow.h"
#include "tests/fault_peer.h"

namespace {

using ravodur::testing::Fault;
using ravodur::testing::FaultPeer;

// Short waits keep the time-outs cheap: 5 ms for the client, and the
// control's shortest wait (1 s) on a clock 200 times faster.
constexpr auto kTimeout = std::chrono::milliseconds(5);
constexpr int kSpeedUp = 200;
// Resident memory may move this much after the warm-up (allocator caches).
constexpr long kRssSlackKiB = 2048;

// AddressSanitizer's allocator holds freed memory back and spreads it over
// its own regions: resident memory is shown, but checked only without it.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

long ResidentKiB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * sysconf(_SC_PAGESIZE) / 1024;
}

int OpenDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n - 3;  // ., .. and the directory's own descriptor
}

class FastClock : public ravodur::Clock {
 public:
  double Now() override { return inner_->Now() * kSpeedUp; }

 private:
  std::unique_ptr<ravodur::Clock> inner_ = ravodur::MakeMonotonicClock();
};

class FastPump : public ravodur::EventPump {
 public:
  void Watch(ravodur::EventSource* s) override { inner_->Watch(s); }
  void Unwatch(ravodur::EventSource* s) override { inner_->Unwatch(s); }
  void RunOnce(std::chrono::milliseconds max_wait) override {
    inner_->RunOnce((max_wait + std::chrono::milliseconds(kSpeedUp - 1)) / kSpeedUp);
  }

 private:
  std::unique_ptr<ravodur::EventPump> inner_ = ravodur::MakePollEventPump();
};

const Fault kUdpFaults[] = {Fault::kNoReply,        Fault::kLate,         Fault::kDuplicate,
                            Fault::kOtherPort,      Fault::kOtherAddress, Fault::kTruncated,
                            Fault::kOversized,      Fault::kWrongCode,    Fault::kEndCode,
                            Fault::kPortUnreachable};
const Fault kTcpFaults[] = {Fault::kNoReply,       Fault::kLate,          Fault::kDuplicate,
                            Fault::kTruncated,     Fault::kWrongCode,     Fault::kEndCode,
                            Fault::kResetMidReply, Fault::kCloseMidReply, Fault::kGarbage,
                            Fault::kTwoReplies};

// How one command ended.
enum class Result { kOk, kFailed, kWrongData };

// A peer and what talks to it: the control, or a client on one wire.
struct User {
  // A new user of the same kind, with a peer on a new port.
  std::function<std::unique_ptr<User>()> remake;
  std::string name;
  long clean = 0, clean_failed = 0;
  double clean_seconds = 0;
  ravodur::Frame frame = ravodur::Frame::k1E;
  bool tcp = false;
  std::unique_ptr<FaultPeer> peer;
  FastClock clock;
  FastPump pump;
  std::unique_ptr<ravodur::Kerrow> kerrow;
  std::unique_ptr<ravodur::Client> client;
};

std::unique_ptr<User> MakeClientUser(ravodur::Frame frame, ravodur::Code code, bool tcp) {
  auto u = std::make_unique<User>();
  u->remake = [=] { return MakeClientUser(frame, code, tcp); };
  const char* frames[] = {"1E", "3E", "4E"};
  u->name = std::string("client ") + frames[static_cast<int>(frame)] +
            (code == ravodur::Code::kAscii ? " ascii" : " binary") + (tcp ? " tcp" : " udp");
  u->frame = frame;
  u->tcp = tcp;
  u->peer = std::make_unique<FaultPeer>(
      static_cast<ravodur::sim::Frame>(static_cast<int>(frame)),
      code == ravodur::Code::kAscii ? ravodur::sim::Code::kAscii : ravodur::sim::Code::kBinary, tcp,
      kTimeout * 2, kTimeout / 5);
  ravodur::ClientOptions o;
  o.port = u->peer->port();
  o.frame = frame;
  o.code = code;
  o.transport = tcp ? ravodur::Transport::kTcp : ravodur::Transport::kUdp;
  o.timeout = kTimeout;
  u->client = std::make_unique<ravodur::Client>(o);
  return u;
}

std::unique_ptr<User> MakeKerrowUser() {
  auto u = std::make_unique<User>();
  u->remake = MakeKerrowUser;
  u->name = "control 1E binary udp";
  u->peer = std::make_unique<FaultPeer>(ravodur::sim::Frame::k1E, ravodur::sim::Code::kBinary,
                                        false, kTimeout * 2, kTimeout / 5);
  u->kerrow =
      std::make_unique<ravodur::Kerrow>(ravodur::HostServices{&u->clock, &u->pump, nullptr});
  u->kerrow->AcpuWait(0.5);  // 1 s on the control's clock
  u->kerrow->InitUDP("127.0.0.1", u->peer->port(), 0);
  return u;
}

// The peer's memory: D n holds 2000 hex + n, M n is on when n % 3 == 0.
uint16_t WordAt(uint32_t n) {
  return static_cast<uint16_t>(0x2000 + n);
}
bool BitAt(uint32_t n) {
  return n % 3 == 0;
}

// One command of the control: family f at head n (reads 2 words or 3 bits
// or 4 characters from n; writes to 1000 + n).
Result RunKerrow(User& u, int f, uint32_t n, uint32_t seq) {
  ravodur::Kerrow& k = *u.kerrow;
  const std::string d = "D" + std::to_string(n);
  const std::string m = "M" + std::to_string(n);
  switch (f % 6) {
    case 0: {
      if (k.ReadWordCmd(d, 2) != 1) return Result::kFailed;
      // A cut reply fills fewer cells; those it fills must be this read's.
      for (int16_t i = 1; i <= k.WordCount() && i <= 2; ++i)
        if (static_cast<uint16_t>(k.ReadWord(i)) != WordAt(n + i - 1)) return Result::kWrongData;
      return Result::kOk;
    }
    case 1: {
      k.ResizeWordData(2);
      k.WriteWord(1, static_cast<int16_t>(seq));
      k.WriteWord(2, static_cast<int16_t>(seq >> 16));
      return k.WriteWordCmd("D" + std::to_string(1000 + n), 2) == 1 ? Result::kOk : Result::kFailed;
    }
    case 2: {
      if (k.ReadBitCmd(m, 3) != 1) return Result::kFailed;
      for (int16_t i = 1; i <= k.BitCount() && i <= 3; ++i)
        if ((k.ReadBit(i) != 0) != BitAt(n + i - 1)) return Result::kWrongData;
      return Result::kOk;
    }
    case 3: {
      k.ResizeBitData(3);
      for (int16_t i = 1; i <= 3; ++i) k.WriteBit(i, (seq >> i) & 1);
      return k.WriteBitCmd("M" + std::to_string(1000 + n), 3) == 1 ? Result::kOk : Result::kFailed;
    }
    case 4: {
      const std::string text = k.ReadString(d, 4);
      if (k.UDPErrn() != 0) return Result::kFailed;
      // The text of the four bytes up to the first zero; a cut reply gives
      // the start of it.
      std::string want;
      for (uint32_t i = 0; i < 4; ++i) {
        const uint16_t w = WordAt(n + i / 2);
        const auto byte = static_cast<uint8_t>(i % 2 == 0 ? w & 0xFF : w >> 8);
        if (byte == 0) break;
        ravodur::frame::AppendByteChar(want, byte);
      }
      return want.compare(0, text.size(), text) == 0 ? Result::kOk : Result::kWrongData;
    }
    default:
      return k.WriteString("D" + std::to_string(1000 + n), 4, "abcd") == 1 ? Result::kOk
                                                                           : Result::kFailed;
  }
}

// One call of the client: family f at head n.
Result RunClient(User& u, int f, uint32_t n, uint32_t seq) {
  ravodur::Client& c = *u.client;
  const std::string d = "D" + std::to_string(n);
  const bool mc = u.frame != ravodur::Frame::k1E;
  try {
    switch (f % (mc ? 8 : 6)) {
      case 0: {
        const auto w = c.ReadWords(d, 2);
        return w[0] == WordAt(n) && w[1] == WordAt(n + 1) ? Result::kOk : Result::kWrongData;
      }
      case 1: {
        const uint16_t v[] = {static_cast<uint16_t>(seq), static_cast<uint16_t>(seq >> 16)};
        c.WriteWords("D" + std::to_string(1000 + n), v);
        return Result::kOk;
      }
      case 2: {
        const auto b = c.ReadBits("M" + std::to_string(n), 3);
        for (uint32_t i = 0; i < 3; ++i)
          if (b[i] != BitAt(n + i)) return Result::kWrongData;
        return Result::kOk;
      }
      case 3:
        c.WriteBits("M" + std::to_string(1000 + n), {(seq & 1) != 0, (seq & 2) != 0, true});
        return Result::kOk;
      case 4:
        c.RemoteRun();
        return Result::kOk;
      case 5:
        c.ReadCpuModel();
        return Result::kOk;
      case 6: {
        const auto r = c.ReadRandom({d}, {"D" + std::to_string(n + 4)});
        return r.words[0] == WordAt(n) &&
                       r.dwords[0] == (WordAt(n + 4) | uint32_t{WordAt(n + 5)} << 16)
                   ? Result::kOk
                   : Result::kWrongData;
      }
      default: {
        const auto w = c.ReadBlocks({{d, 2}});
        return w[0] == WordAt(n) && w[1] == WordAt(n + 1) ? Result::kOk : Result::kWrongData;
      }
    }
  } catch (const ravodur::PlcError&) {
    return Result::kFailed;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const long total = argc > 1 ? std::atol(argv[1]) : 1000000;
  if (total <= 0) {
    std::fprintf(stderr, "usage: soak [commands]\n");
    return 2;
  }
  using ravodur::Code;
  using ravodur::Frame;
  std::vector<std::unique_ptr<User>> users;
  users.push_back(MakeKerrowUser());
  users.push_back(MakeClientUser(Frame::k1E, Code::kBinary, false));
  users.push_back(MakeClientUser(Frame::k3E, Code::kAscii, false));
  users.push_back(MakeClientUser(Frame::k4E, Code::kBinary, false));
  users.push_back(MakeClientUser(Frame::k1E, Code::kAscii, true));
  users.push_back(MakeClientUser(Frame::k3E, Code::kBinary, true));
  users.push_back(MakeClientUser(Frame::k4E, Code::kAscii, true));
  std::printf("soak: %ld commands over %zu users (", total, users.size());
  for (size_t i = 0; i < users.size(); ++i)
    std::printf("%s%s", i ? ", " : "", users[i]->name.c_str());
  std::printf("), every tenth under a fault\n");

  const auto started = std::chrono::steady_clock::now();
  const long interval = std::max(1L, total / 20);
  // The first tenth, and at least 20,000 commands when there are more: the
  // sanitizers' allocator takes about that long to settle.
  const long warm_up = total > 20000 ? std::max(20000L, total / 10) : std::max(1L, total / 10);
  long ok = 0, failed = 0, wrong = 0, faulty_ok = 0, clean_failed = 0, ports_taken = 0;
  long rss_warm = 0, rss_max_after = 0, rss_min_after = 0;
  int fds_warm = 0, fds_max_after = 0;
  for (long i = 0; i < total; ++i) {
    User& u = *users[static_cast<size_t>(i) % users.size()];
    const long round = i / static_cast<long>(users.size());
    const int family = static_cast<int>(round % 8);
    const auto n = static_cast<uint32_t>(2 * (round % 400));  // heads D0..D798, M0..M798
    const bool faulty = i % 10 == 0;
    Fault fault = Fault::kNone;
    if (faulty) {
      const long which = (i / 10) % 10;
      fault = u.tcp ? kTcpFaults[which] : kUdpFaults[which];
      u.peer->Arm(fault);
    }
    const auto call_started = std::chrono::steady_clock::now();
    const Result r = u.kerrow ? RunKerrow(u, family, n, static_cast<uint32_t>(i))
                              : RunClient(u, family, n, static_cast<uint32_t>(i));
    if (!faulty) {
      ++u.clean;
      if (r == Result::kFailed) ++u.clean_failed;
      u.clean_seconds +=
          std::chrono::duration<double>(std::chrono::steady_clock::now() - call_started).count();
    }
    // A socket of the system's choosing (a client's fresh one) may take the
    // closed port meanwhile: then the user goes on with a new peer.
    const bool port_taken = fault == Fault::kPortUnreachable && !u.peer->Reopen();
    // What a fault left behind arrives before the next command of this
    // user (a late UDP reply waits for it on purpose).
    if (faulty && !port_taken) u.peer->WaitQuiet();
    switch (r) {
      case Result::kOk:
        ++ok;
        if (faulty) ++faulty_ok;
        break;
      case Result::kFailed:
        ++failed;
        if (!faulty) ++clean_failed;
        break;
      case Result::kWrongData:
        ++wrong;
        std::printf("WRONG DATA: command %ld (%s, family %d, %s)\n", i, u.name.c_str(), family,
                    ravodur::testing::FaultName(fault));
        break;
    }
    const long done = i + 1;
    if (done == warm_up) {
      rss_warm = rss_min_after = rss_max_after = ResidentKiB();
      fds_warm = fds_max_after = OpenDescriptors();
    } else if (done > warm_up) {
      // Sampled every 1,000 commands after the warm-up.
      if (done % 1000 == 0 || done == total) {
        const long rss = ResidentKiB();
        rss_max_after = std::max(rss_max_after, rss);
        rss_min_after = std::min(rss_min_after, rss);
        fds_max_after = std::max(fds_max_after, OpenDescriptors());
      }
    }
    if (done % interval == 0 || done == total) {
      const double s =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      std::printf("%9ld commands %7.1f s  rss %7ld KiB  fds %3d  ok %ld  failed %ld  wrong %ld\n",
                  done, s, ResidentKiB(), OpenDescriptors(), ok, failed, wrong);
      std::fflush(stdout);
    }
    if (port_taken) {
      ++ports_taken;
      auto fresh = u.remake();
      fresh->clean = u.clean;
      fresh->clean_failed = u.clean_failed;
      fresh->clean_seconds = u.clean_seconds;
      users[static_cast<size_t>(i) % users.size()] = std::move(fresh);
    }
  }
  const long rss_end = ResidentKiB();
  const int fds_end = OpenDescriptors();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("\ncommands: %ld in %.1f s (%.0f a second)\n", total, seconds, total / seconds);
  std::printf("succeeded: %ld (of them under a fault that lets the call succeed: %ld)\n", ok,
              faulty_ok);
  std::printf("failed: %ld (of them without a fault, a loaded machine's time-outs: %ld)\n", failed,
              clean_failed);
  std::printf("successes with another request's data: %ld\n", wrong);
  std::printf("closed peer ports taken meanwhile by another socket (user made anew): %ld\n",
              ports_taken);
  std::printf(
      "resident memory after warm-up (%ld commands): %ld KiB, then %ld..%ld KiB, end %ld KiB"
      " (growth %+ld KiB)\n",
      warm_up, rss_warm, rss_min_after, rss_max_after, rss_end, rss_end - rss_warm);
  std::printf("descriptors after warm-up: %d, most after it: %d, end: %d\n", fds_warm,
              fds_max_after, fds_end);
  for (const auto& u : users) {
    std::printf("  %-22s commands without a fault: %ld, mean %.0f us, failed %ld\n",
                u->name.c_str(), u->clean, 1e6 * u->clean_seconds / std::max(1L, u->clean),
                u->clean_failed);
  }
  users.clear();
  std::printf("descriptors once every user is gone: %d\n", OpenDescriptors());
  const bool fds_grew = fds_end > fds_warm;
  const bool rss_grew = !kSanitized && rss_end - rss_warm > kRssSlackKiB;
  if (kSanitized) std::printf("resident memory not checked: built with AddressSanitizer\n");
  if (wrong != 0) std::printf("FAIL: successes with another request's data\n");
  if (fds_grew) std::printf("FAIL: descriptors grew after the warm-up\n");
  if (rss_grew) std::printf("FAIL: resident memory grew after the warm-up\n");
  return wrong == 0 && !fds_grew && !rss_grew ? 0 : 1;
}
