// Bit points in a reply, and the two ways the library reads them, side by
// side. Binary code carries two points a byte, the first in the high half,
// an odd count padded with an off point; ASCII code a character a point.
//
// The control reads binary points leniently: a point is on when its half is
// non-zero, whatever else the reply holds, as its hosts have always seen.
// The client reads strictly: a point must be 0 or 1 and the pad 0, else the
// reply is not what it seems and is refused.
#ifndef RAVODUR_FRAME_BIT_POINTS_H_
#define RAVODUR_FRAME_BIT_POINTS_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ravodur::frame {

// The control's reading: two points a byte, 1 for a non-zero half.
std::vector<uint8_t> ReadPointsLeniently(std::span<const uint8_t> data);

// The client's check of data that should carry `points` points (binary or
// ASCII code): a description of the first fault, or nullopt.
std::optional<std::string> StrictPointsFault(std::span<const uint8_t> data, size_t points,
                                             bool ascii);

// Appends binary points, two to a byte, first in the high half; an odd count
// is padded with an off point.
void AppendPoints(std::vector<uint8_t>& out, const std::vector<bool>& points);

}  // namespace ravodur::frame

#endif  // RAVODUR_FRAME_BIT_POINTS_H_
