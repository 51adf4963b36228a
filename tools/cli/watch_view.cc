/*
 * Lays a WatchScreen out as terminal lines: the title and status cut to the window's width, a
 * blank line, then the labelled values in a grid read down the columns, and a count of the values
 * left out. The columns and rows are worked out from the widest label, the value width and the
 * window size, so that every line fits the width and the table never scrolls.
 */
#include "tools/cli/watch_view.h"

#include <algorithm>

namespace ravodur::cli {

namespace {

constexpr int kHeaderLines = 3;  // title, status, blank
constexpr int kGap = 2;          // between columns

// Cuts by bytes; a negative width gives an empty string.
std::string Fit(std::string text, int width) {
  if (static_cast<int>(text.size()) > width) text.resize(static_cast<size_t>(std::max(width, 0)));
  return text;
}

// Text already wider than width comes back unchanged.
std::string PadLeft(const std::string& text, int width) {
  return std::string(static_cast<size_t>(std::max(0, width - static_cast<int>(text.size()))), ' ') +
         text;
}

std::string PadRight(const std::string& text, int width) {
  return text +
         std::string(static_cast<size_t>(std::max(0, width - static_cast<int>(text.size()))), ' ');
}

}  // namespace

std::vector<std::string> RenderWatch(const WatchScreen& screen, WindowSize window) {
  std::vector<std::string> lines;
  lines.push_back(Fit(screen.title, window.columns));
  const std::string status = Fit(screen.status, window.columns);
  lines.push_back(screen.failing ? ansi::kBold + status + ansi::kReset : status);
  lines.push_back("");

  int label_width = 0;
  for (const std::string& l : screen.labels)
    label_width = std::max(label_width, static_cast<int>(l.size()));
  // label, blank, value, marker
  const int cell = label_width + 1 + screen.value_width + 1;
  // Every column but the last is followed by a gap, hence the extra kGap: with 80 columns and a
  // 14-character cell, (80+2)/(14+2) = 5 columns, 5×14 + 4×2 = 78. At least one column, even when
  // a cell is wider than the window.
  const int columns = std::max(1, (window.columns + kGap) / (cell + kGap));
  // One line stays free below the table, so that the last line written never
  // scrolls the screen, and one more for the count of values not shown.
  const int rows = std::max(1, window.rows - kHeaderLines - 2);
  const int total = static_cast<int>(screen.values.size());
  const int shown = std::min(total, columns * rows);
  // Rows are rounded up and filled down each column: 10 values in 4 columns give 3 rows, the first
  // holding values 0, 3, 6 and 9.
  const int used_rows = shown == 0 ? 0 : (shown + columns - 1) / columns;

  for (int r = 0; r < used_rows; ++r) {
    std::string line;
    for (int i = r; i < shown; i += used_rows) {
      const auto k = static_cast<size_t>(i);
      if (!line.empty()) line += std::string(kGap, ' ');
      line += PadRight(screen.labels[k], label_width) + " ";
      const std::string value = PadLeft(screen.values[k], screen.value_width);
      // Each state ends in one marker character, '?', '*' or a space, so every cell has the same
      // visible width.
      if (screen.failing) {
        line += ansi::kDim + value + "?" + ansi::kReset;
      } else if (k < screen.changed.size() && screen.changed[k]) {
        line += ansi::kReverse + value + ansi::kReset + "*";
      } else {
        line += value + " ";
      }
    }
    lines.push_back(line);
  }
  if (shown < total) {
    lines.push_back(Fit(
        "+" + std::to_string(total - shown) + " more not shown: enlarge the window, or use --log",
        window.columns));
  }
  return lines;
}

}  // namespace ravodur::cli
