// Buffer memory addresses of intelligent function modules as programs write
// them: U3E0\G10 is module 3E0 (the start I/O number 3E00 divided by 16)
// and buffer address 10, in words.
#ifndef RAVODUR_CLIENT_MODULE_BUFFER_H_
#define RAVODUR_CLIENT_MODULE_BUFFER_H_

#include <optional>
#include <string_view>

#include "frame/mc_commands.h"
#include "ravodur/export.h"

namespace ravodur {

// nullopt when address is not a buffer memory address (it does not begin
// with U); the module and address when it is one; std::invalid_argument
// saying why for a malformed one ("U3E0G10", "U3E0\G", "U1000\G0").
RAVODUR_EXPORT std::optional<frame::ModuleBuffer> ParseModuleBuffer(std::string_view address);

}  // namespace ravodur

#endif  // RAVODUR_CLIENT_MODULE_BUFFER_H_
