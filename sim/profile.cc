/*
 * Builds the two profiles the simulator knows by name. The default one sets every device to 65,536
 * points and then overrides Z and ZR. The small one lowers the 1E limits and sets each device's
 * points from a table. FindProfile picks one of them by its name.
 */
#include "sim/profile.h"

#include <string_view>
#include <utility>

namespace ravodur::sim {

namespace {

// Overrides only the listed devices' points; every other device keeps the count it had.
void SetPoints(Profile& p, std::initializer_list<std::pair<std::string_view, uint32_t>> sizes) {
  for (const auto& [name, points] : sizes) p.points[IndexOf(*FindDevice(name))] = points;
}

}  // namespace

Profile DefaultProfile() {
  Profile p;
  p.name = "default";
  p.points.fill(65536);
  SetPoints(p, {{"Z", 20}, {"ZR", 1048576}});
  return p;
}

Profile SmallProfile() {
  Profile p;
  p.name = "small";
  // Only the 1E frame's limits change here; the 3E and 4E limits keep their defaults.
  p.bit_read = 64;
  p.bit_write = 160;
  p.word_read = 32;
  p.word_write = 10;
  SetPoints(p, {{"SM", 2048}, {"SD", 2048}, {"X", 2048}, {"Y", 2048},  {"M", 8192}, {"L", 2048},
                {"F", 1024},  {"V", 1024},  {"B", 2048}, {"D", 12288}, {"W", 2048}, {"TS", 512},
                {"TC", 512},  {"TN", 512},  {"SS", 16},  {"SC", 16},   {"SN", 16},  {"CS", 256},
                {"CC", 256},  {"CN", 256},  {"SB", 512}, {"SW", 512},  {"S", 2048}, {"DX", 2048},
                {"DY", 2048}, {"Z", 10},    {"R", 8192}, {"ZR", 0}});
  return p;
}

// Builds both profiles on each call and copies the match into out; out is left untouched when no
// name matches.
bool FindProfile(const std::string& name, Profile& out) {
  for (const Profile& p : {DefaultProfile(), SmallProfile()}) {
    if (p.name == name) {
      out = p;
      return true;
    }
  }
  return false;
}

}  // namespace ravodur::sim
