/*
 * Works with standard input and output through POSIX calls: whether each is a terminal, a prompt
 * read with the echo off, the window size, and escaping of text before it reaches the screen.
 * ReadHiddenLine is the only function that changes the terminal's settings, and it puts back the
 * saved ones right after the read, whether or not the read succeeded.
 */
#include "tools/cli/terminal.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace ravodur::cli {

bool StdoutIsTerminal() {
  return isatty(STDOUT_FILENO) != 0;
}

bool StdinIsTerminal() {
  return isatty(STDIN_FILENO) != 0;
}

std::optional<std::string> ReadHiddenLine(const std::string& prompt) {
  // The echo goes off before the prompt shows: a user who types at once
  // must not see the first characters echoed.
  termios saved{};
  // tcgetattr fails when standard input is not a terminal, such as a pipe; the line is then read
  // as it comes, and no settings are touched.
  const bool terminal = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // ECHONL keeps the echo of the newline alone, so that after Enter the cursor goes to the next
    // line.
    quiet.c_lflag |= ECHONL;
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  std::cerr << prompt << std::flush;
  std::string line;
  const bool got = static_cast<bool>(std::getline(std::cin, line));
  // Restored before either return, whether or not a line was read.
  if (terminal) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  if (!got) return std::nullopt;
  // Drops the CR of a CRLF line end, as in input piped from a file with such line ends.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

WindowSize StdoutWindowSize() {
  WindowSize size;
  winsize ws{};
  // A zero row or column count is taken as unknown, which leaves the 24 x 80 defaults.
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
    size.rows = ws.ws_row;
    size.columns = ws.ws_col;
  }
  return size;
}

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto hex = [&out](unsigned value) {
    char buf[8];
    std::snprintf(buf, sizeof(buf), "\\x%02X", value);
    out += buf;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // 0 at the end of the text, so a 0xC2 in the last byte passes through as it is.
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      hex(c);
    } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
      hex(next);  // a C1 control, U+0080..U+009F: the PLC's byte
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace ravodur::cli
