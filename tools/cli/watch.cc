/*
 * Polls typed values through a ValueReader at a fixed interval, writes every poll to the CSV and
 * JSON-lines logs asked for, and shows it in one of three ways: a JSON line per poll, a
 * full-screen table redrawn in place, or a plain text line per poll. The table's state lives in a
 * WatchScreen that RunWatch fills and RenderWatch turns into lines, and FullScreen draws those
 * lines and restores the terminal. SIGINT and SIGTERM set one flag, which the poll loop, the
 * reader's interrupt check and the sleep between polls all read. The exit status tells whether the
 * last poll succeeded.
 */
#include "tools/cli/watch.h"

#include <signal.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "tools/cli/args.h"
#include "tools/cli/poll_log.h"
#include "tools/cli/terminal.h"
#include "tools/cli/value_reader.h"
#include "tools/cli/watch_view.h"

namespace ravodur::cli {

namespace {

// Written only by OnInterrupt and read by the loop, the reader's callback and SleepUntil.
volatile std::sig_atomic_t g_interrupted = 0;

void OnInterrupt(int) {
  g_interrupted = 1;
}

// The table is drawn on the terminal's alternate screen, in place, with the
// cursor hidden; whatever way watch ends, the terminal is given back and the
// last table is printed on the main screen.
class FullScreen {
 public:
  // When off (JSON or output that is not a terminal), neither the constructor nor the destructor
  // writes anything.
  explicit FullScreen(bool on) : on_(on) {
    if (on_) std::cout << ansi::kAlternateScreen << ansi::kHideCursor << std::flush;
  }
  // Runs on every way out of RunWatch, including an exception, because the object lives on its
  // stack.
  ~FullScreen() {
    if (!on_) return;
    std::cout << ansi::kShowCursor << ansi::kMainScreen;
    for (const std::string& line : last_) std::cout << line << "\n";
    std::cout << std::flush;
  }
  // Each line clears its own tail and the text below is cleared, so a shorter table leaves nothing
  // of the one before; the frame goes out as one write.
  void Draw(std::vector<std::string> lines) {
    std::string out = ansi::kHome;
    for (const std::string& line : lines) out += line + ansi::kClearLineRest + "\n";
    out += ansi::kClearBelow;
    std::cout << out << std::flush;
    last_ = std::move(lines);
  }

 private:
  bool on_;
  std::vector<std::string> last_;
};

// Local time as "HH:MM:SS"; eight characters fit the 16-byte buffer.
std::string ClockText(WallTime t) {
  const std::time_t now = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[16];
  std::strftime(buf, sizeof(buf), "%H:%M:%S", &local);
  return buf;
}

// One decimal, as in "2.3 s" for 2.34 seconds between the two times.
std::string Age(WallTime from, WallTime to) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%.1f s", std::chrono::duration<double>(to - from).count());
  return buf;
}

// Checks every 20 ms, so Ctrl-C ends the wait at once rather than after the interval.
void SleepUntil(std::chrono::steady_clock::time_point due) {
  while (!g_interrupted && std::chrono::steady_clock::now() < due)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace

int RunWatch(const Invocation& in) {
  const ValueType type = in.type();
  // The count of values asked for, used here only in the title.
  const long count = in.Arg(1).number;
  const double interval = in.Number("interval").value_or(1.0);
  // Zero, the default when --count is not given, means poll until interrupted.
  const long polls = static_cast<long>(in.Number("count").value_or(0));

  // Ctrl-C ends even a command that is waiting for its reply.
  ValueReader session(in, [] { return g_interrupted != 0; });
  const std::vector<std::string> labels = session.Labels();
  const std::string type_name(ValueTypeName(type));

  std::vector<std::unique_ptr<PollLog>> logs;
  if (auto path = in.Text("log"))
    logs.push_back(std::make_unique<PollLog>(*path, PollLog::Format::kCsv, labels, type_name));
  if (auto path = in.Text("jsonl")) {
    logs.push_back(
        std::make_unique<PollLog>(*path, PollLog::Format::kJsonLines, labels, type_name));
  }

  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  const bool table = !session.json() && StdoutIsTerminal();
  FullScreen screen(table);

  WatchScreen view;
  view.labels = labels;
  // Starts at 1 for bits and 6 otherwise and only grows to the widest value seen, so the columns
  // do not jump back and forth.
  view.value_width = type == ValueType::kBit ? 1 : 6;
  std::ostringstream title;
  // For example "ravodur watch D100 x4 int32 every 0.5 s"; without --type the unit is "words".
  title << "ravodur watch " << labels.front() << " x" << count
        << (type == ValueType::kBit ? " bits"
            : in.TypeGiven()        ? " " + std::string(ValueTypeName(type))
                                    : " words")
        << " every " << interval << " s";

  // last_ok is the time of the last good poll, used for the age of stale values; last_poll_ok
  // decides the exit status.
  std::optional<WallTime> last_ok;
  std::optional<bool> last_poll_ok;
  const auto start = std::chrono::steady_clock::now();
  try {
    for (long n = 0; !g_interrupted && (polls == 0 || n < polls); ++n) {
      PollRecord poll;
      const auto values = session.Read();
      poll.time = std::chrono::system_clock::now();
      poll.ok = values.has_value();
      if (poll.ok) {
        poll.values = *values;
      } else {
        poll.failure = session.LastFailure();
        poll.last_ok = last_ok;
      }
      for (auto& log : logs) log->Write(poll);

      if (session.json()) {
        std::cout << JsonLine(poll, labels, type_name) << std::endl;
      } else if (table) {
        view.title = title.str() + "   " + ClockText(poll.time) + "   Ctrl-C ends";
        view.failing = !poll.ok;
        if (poll.ok) {
          // Compared with the previous good values before they are replaced: on the first poll
          // nothing is marked. On a failure the old values stay and are shown dimmed.
          view.changed.assign(poll.values.size(), false);
          for (size_t i = 0; i < poll.values.size() && i < view.values.size(); ++i)
            view.changed[i] = poll.values[i].text != view.values[i];
          view.values.clear();
          for (const ShownValue& v : poll.values) {
            view.values.push_back(v.text);
            view.value_width = std::max(view.value_width, static_cast<int>(v.text.size()));
          }
          view.status = "ok";
        } else {
          view.status = "FAILED: " + Summary(poll.failure) +
                        (last_ok ? "; values below are " + Age(*last_ok, poll.time) + " old (?)"
                                 : "; nothing read yet");
        }
        screen.Draw(RenderWatch(view, StdoutWindowSize()));
      } else {
        std::ostringstream line;
        line << ClockText(poll.time);
        if (poll.ok) {
          std::vector<std::string> now;
          for (size_t i = 0; i < poll.values.size() && i < labels.size(); ++i) {
            // Line mode keeps the previous values in view.values as well, only to star the ones
            // that changed.
            const bool changed = i < view.values.size() && view.values[i] != poll.values[i].text;
            line << " " << labels[i] << "=" << poll.values[i].text << (changed ? "*" : "");
            now.push_back(poll.values[i].text);
          }
          view.values = std::move(now);
        } else {
          line << " error: " << Summary(poll.failure)
               << (last_ok ? " (values last read at " + ClockText(*last_ok) + ")" : "");
        }
        std::cout << line.str() << std::endl;
      }
      // Updated after the poll is shown, so that a failure message still names the previous good
      // poll.
      if (poll.ok) last_ok = poll.time;
      last_poll_ok = poll.ok;
      // No sleep after the last of --count polls. Each deadline is start + interval × (n+1), so
      // the time Read takes does not add up: with a 1 s interval and a 0.3 s read, polls still
      // start at 1 s, 2 s, 3 s; a poll that overran its slot is followed at once.
      if (polls == 0 || n + 1 < polls) {
        SleepUntil(std::max(std::chrono::steady_clock::now(),
                            start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                        std::chrono::duration<double>(interval * (n + 1)))));
      }
    }
  } catch (const ravodur::Interrupted&) {
    // Ctrl-C during a command: its wait is abandoned and the poll not counted.
  }
  // Interrupted before any poll finished, the status is 1.
  return last_poll_ok.value_or(false) ? 0 : 1;
}

}  // namespace ravodur::cli
