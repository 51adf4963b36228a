// The command-line spelling of the simulator's series, password and module
// options, for whichever program parses its command line:
//   --series ql|iqr       the CPU family (default ql)
//   --password TEXT       remote password of the 3E/4E ports
//   --modules LIST        modules with buffer memory: MODULE:WORDS,...
//                         (3E0:4096,2:1024 - the module as after U in
//                         U3E0\G10, hexadecimal; words decimal)
#ifndef RAVODUR_SIM_EXTRA_OPTIONS_H_
#define RAVODUR_SIM_EXTRA_OPTIONS_H_

#include <string>
#include <string_view>
#include <vector>

#include "sim/simulator.h"

namespace ravodur::sim {

// The help lines of the options above, in the layout of the simulator's
// other options.
extern const char kExtraOptionsHelp[];

// Throw std::invalid_argument naming the option and what it takes.
Series ParseSeries(std::string_view text);
std::vector<ModuleSpec> ParseModules(std::string_view text);

}  // namespace ravodur::sim

#endif  // RAVODUR_SIM_EXTRA_OPTIONS_H_
