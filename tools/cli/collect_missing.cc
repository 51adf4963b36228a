// `ravodur collect` in a build without the collector's packages (toml++,
// SQLite, libmosquitto): the command exists, says what it needs, and fails.
#include <iostream>

#include "tools/cli/collect_command.h"

namespace ravodur::cli {

const char kCollectHelp[] =
    "usage: ravodur collect CONFIG.toml [options]\n"
    "This ravodur was built without the collector. It needs toml++, SQLite,\n"
    "libmosquitto and cpp-httplib (Debian: libtomlplusplus-dev libsqlite3-dev\n"
    "libmosquitto-dev libcpp-httplib-dev); install them and build again.\n";

int RunCollect(const std::vector<std::string>&) {
  std::cerr << "ravodur: collect: this build has no collector (it needs libtomlplusplus-dev,\n"
               "libsqlite3-dev, libmosquitto-dev and libcpp-httplib-dev; install them and\n"
               "build again)\n";
  return 2;
}

const char kViewHelp[] =
    "usage: ravodur view FILE.sqlite [--http [ADDR]:PORT]\n"
    "This ravodur was built without the collector, which the view is part of.\n";

int RunView(const std::vector<std::string>&) {
  std::cerr << "ravodur: view: this build has no collector (see 'ravodur help collect')\n";
  return 2;
}

}  // namespace ravodur::cli
