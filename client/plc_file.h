// Named PLCs: a user writes a PLC's address and settings once, in a TOML
// file of [[plc]] tables shaped like the collector's, and uses its name
// wherever a PLC is asked for (the tool's --plc press1).
//
//   [[plc]]
//   name = "press1"
//   host = "192.0.2.10"
//   port = 5000
//   frame = "3E"          # 1E, 3E (default) or 4E
//   code = "binary"       # or "ascii"
//   transport = "udp"     # or "tcp"
//   timeout_ms = 500
//   network = 0           # the 3E/4E route: network, pc, module_io, station
//   pc = 255
//   series = "ql"         # or "iqr": the iQ-R form of the device commands
//   password = "..."      # remote password; the file must then be mode 600
//
// A file with a password that its group or others can read is refused
// (errc::kPlcFile), and no message ever quotes the password. A key left out keeps ClientOptions'
// default. A [[plc]] table copied from the collector's configuration may keep its groups of tags:
// they are not read here.
#ifndef RAVODUR_CLIENT_PLC_FILE_H_
#define RAVODUR_CLIENT_PLC_FILE_H_

#include <string>
#include <string_view>
#include <vector>

#include "ravodur/client.h"
#include "ravodur/export.h"

namespace ravodur {

// Where the file is looked for: $RAVODUR_CONFIG, else
// $XDG_CONFIG_HOME/ravodur/plcs.toml, else ~/.config/ravodur/plcs.toml
// ("" when neither XDG_CONFIG_HOME nor HOME is set).
RAVODUR_EXPORT std::string PlcFilePath();

// The options of the PLC called name in the file at path. The whole file
// is checked first. Raises Error: errc::kPlcFile with every problem as
// "FILE:LINE: plc[1].port: ..." (one a line), or for an unknown name the
// names the file has; the system's errno when the file cannot be read.
RAVODUR_EXPORT ClientOptions LoadNamedPlc(const std::string& path, std::string_view name);

// The names in the file at path, in the file's order; raises as
// LoadNamedPlc does.
RAVODUR_EXPORT std::vector<std::string> PlcNames(const std::string& path);

}  // namespace ravodur

#endif  // RAVODUR_CLIENT_PLC_FILE_H_
