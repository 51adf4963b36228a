// The table watch draws on a terminal, fitted to the window: values in
// columns read downwards, at most as many as the window holds.
#ifndef RAVODUR_TOOLS_CLI_WATCH_VIEW_H_
#define RAVODUR_TOOLS_CLI_WATCH_VIEW_H_

#include <string>
#include <vector>

#include "tools/cli/terminal.h"

namespace ravodur::cli {

struct WatchScreen {
  std::string title;   // "ravodur watch D100 x4 words every 1 s   12:00:01"
  std::string status;  // "ok", or what failed and how old the values are
  bool failing = false;
  std::vector<std::string> labels;
  std::vector<std::string> values;  // the last good values (empty before the first)
  std::vector<bool> changed;        // since the poll before
  int value_width = 6;              // characters of the widest value
};

// The table as lines, each at most the window's width and fewer than its
// rows, so that drawing it never scrolls. Changed values are shown in
// reverse video and marked '*'; when failing, the values are dimmed and
// marked '?'. Values that do not fit are counted in a last line.
std::vector<std::string> RenderWatch(const WatchScreen& screen, WindowSize window);

}  // namespace ravodur::cli

#endif  // RAVODUR_TOOLS_CLI_WATCH_VIEW_H_
