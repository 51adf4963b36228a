#include "tools/cli/watch.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <iostream>
#include <sstream>
#include <thread>

#include "tools/cli/plc_commands.h"
#include "tools/cli/plc_session.h"

namespace ravodur::cli {

namespace {

volatile std::sig_atomic_t g_interrupted = 0;

void OnInterrupt(int) {
  g_interrupted = 1;
}

struct Interrupted {};

// The default pump in short slices, so that Ctrl-C ends even a command that
// is waiting for its reply: the exception unwinds out of the command.
class InterruptiblePump final : public EventPump {
 public:
  void Watch(EventSource* s) override { inner_->Watch(s); }
  void Unwatch(EventSource* s) override { inner_->Unwatch(s); }
  void RunOnce(std::chrono::milliseconds max_wait) override {
    if (g_interrupted) throw Interrupted{};
    inner_->RunOnce(std::min(max_wait, std::chrono::milliseconds(100)));
  }

 private:
  std::unique_ptr<EventPump> inner_ = MakePollEventPump();
};

// Hides the terminal's cursor while the table redraws, whatever way we leave.
struct CursorHidden {
  explicit CursorHidden(bool terminal) : terminal(terminal) {
    if (terminal) std::cout << "\x1b[?25l";
  }
  ~CursorHidden() {
    if (terminal) std::cout << "\x1b[?25h\n" << std::flush;
  }
  bool terminal;
};

std::string Clock() {
  const std::time_t now = std::time(nullptr);
  char buf[16];
  std::strftime(buf, sizeof(buf), "%H:%M:%S", std::localtime(&now));
  return buf;
}

void SleepUnlessInterrupted(double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!g_interrupted && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace

int RunWatch(const std::vector<std::string>& argv) {
  const Args args = ParsePlcArgs(argv, {"bits"}, {"interval", "count"});
  if (args.Has("json")) throw UsageError("watch draws a table; use read --json for one object");
  if (args.positional().size() != 2) {
    throw UsageError("usage: ravodur watch ADR COUNT [--bits] [--interval S] [--count N]");
  }
  const std::string adr = args.positional()[0];
  const bool bits = args.Has("bits");
  const int16_t asked = static_cast<int16_t>(ParseInteger(args.positional()[1], "COUNT", 1, 256));
  const double interval =
      args.Value("interval") ? ParseSeconds(*args.Value("interval"), "--interval") : 1.0;
  const long polls =
      args.Value("count") ? ParseInteger(*args.Value("count"), "--count", 1, 1L << 30) : 0;

  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  InterruptiblePump pump;
  PlcSession session(args, HostServices{nullptr, &pump, nullptr});
  Kerrow& k = session.control();
  const bool terminal = isatty(STDOUT_FILENO) != 0;
  const CursorHidden cursor(terminal);

  std::vector<long> previous;
  std::string last_error = "none";
  try {
    for (long n = 0; !g_interrupted && (polls == 0 || n < polls); ++n) {
      int16_t count = asked;
      const bool ok = (bits ? k.ReadBitCmd(adr, count) : k.ReadWordCmd(adr, count)) == 1;
      std::vector<long> values;
      if (ok) {
        const int16_t have = bits ? k.BitCount() : k.WordCount();
        for (int16_t i = 1; i <= have && i <= asked; ++i)
          values.push_back(bits ? k.ReadBit(i) : k.ReadWord(i));
      } else {
        last_error = std::to_string(k.UDPErrn()) + " " + k.UDPErrm() + " (" + Clock() + ")";
        values = previous;
      }
      std::ostringstream out;
      if (terminal) {
        out << "\x1b[H\x1b[J"
            << "ravodur watch " << adr << " x" << asked << (bits ? " bits" : " words") << " every "
            << interval << " s   " << Clock() << "   Ctrl-C to stop\n\n";
        for (size_t i = 0; i < values.size(); ++i) {
          const bool changed = i < previous.size() && previous[i] != values[i];
          out << "  " << OffsetLabel(adr, static_cast<int>(i)) << "\t";
          if (changed) out << "\x1b[7m";
          out << values[i];
          if (changed) out << "\x1b[0m *";
          out << "\n";
        }
        out << "\nlast error: " << last_error << "\n";
      } else {
        out << Clock();
        if (ok) {
          for (size_t i = 0; i < values.size(); ++i) {
            const bool changed = i < previous.size() && previous[i] != values[i];
            out << " " << OffsetLabel(adr, static_cast<int>(i)) << "=" << values[i]
                << (changed ? "*" : "");
          }
        } else {
          out << " error " << last_error;
        }
        out << "\n";
      }
      std::cout << out.str() << std::flush;
      previous = values;
      if (polls == 0 || n + 1 < polls) SleepUnlessInterrupted(interval);
    }
  } catch (const Interrupted&) {
    // Ctrl-C during a command: the wait is abandoned.
  }
  return 0;
}

}  // namespace ravodur::cli
