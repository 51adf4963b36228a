// The PLC file without toml++: built when the build did not find it.
#include "client/plc_file.h"
#include "ravodur/error.h"

namespace ravodur {

namespace {

[[noreturn]] void Missing(const std::string& path) {
  throw Error(errc::kPlcFile, "cannot read the PLC file " + path +
                                  ": this build of ravodur has no TOML reader (toml++)");
}

}  // namespace

std::string PlcFilePath() {
  return "";
}

ClientOptions LoadNamedPlc(const std::string& path, std::string_view) {
  Missing(path);
}

std::vector<std::string> PlcNames(const std::string& path) {
  Missing(path);
}

}  // namespace ravodur
