// The terminal, with plain ANSI escapes and the window size from the
// kernel: no curses.
#ifndef RAVODUR_TOOLS_CLI_TERMINAL_H_
#define RAVODUR_TOOLS_CLI_TERMINAL_H_

#include <optional>
#include <string>
#include <string_view>

namespace ravodur::cli {

bool StdoutIsTerminal();
bool StdinIsTerminal();

// Asks on standard error and reads a line from standard input (a
// terminal) with its echo off, put back after; nullopt at the input's end.
std::optional<std::string> ReadHiddenLine(const std::string& prompt);

struct WindowSize {
  int rows = 24;
  int columns = 80;
};
// The window of standard output; 24 x 80 when the kernel does not know it.
WindowSize StdoutWindowSize();

// Text safe to show on a terminal: control characters (C0, DEL, and C1 as
// U+0080..U+009F) become \n, \t, \r or \xNN, and a backslash \\, so that a
// PLC's bytes cannot move the cursor or change the terminal's state.
std::string EscapeControls(std::string_view text);

namespace ansi {
inline constexpr char kAlternateScreen[] = "\x1b[?1049h";
inline constexpr char kMainScreen[] = "\x1b[?1049l";
inline constexpr char kHideCursor[] = "\x1b[?25l";
inline constexpr char kShowCursor[] = "\x1b[?25h";
inline constexpr char kHome[] = "\x1b[H";
inline constexpr char kClearLineRest[] = "\x1b[K";
inline constexpr char kClearBelow[] = "\x1b[J";
inline constexpr char kReverse[] = "\x1b[7m";
inline constexpr char kDim[] = "\x1b[2m";
inline constexpr char kBold[] = "\x1b[1m";
inline constexpr char kReset[] = "\x1b[0m";
}  // namespace ansi

}  // namespace ravodur::cli

#endif  // RAVODUR_TOOLS_CLI_TERMINAL_H_
