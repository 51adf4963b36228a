#include "frame/bit_points.h"

#include "frame/reader.h"

namespace ravodur::frame {

std::vector<uint8_t> ReadPointsLeniently(std::span<const uint8_t> data) {
  ByteReader in(data);
  std::vector<uint8_t> points;
  points.reserve(2 * data.size());
  while (const auto b = in.U8()) {
    points.push_back((*b >> 4) != 0 ? 1 : 0);
    points.push_back((*b & 0x0F) != 0 ? 1 : 0);
  }
  return points;
}

std::optional<std::string> StrictPointsFault(std::span<const uint8_t> data, size_t points,
                                             bool ascii) {
  // Binary code and 1E ASCII pad an odd count to a whole byte with an off
  // point; anything else there means the reply is not what it seems.
  const size_t carried = ascii ? data.size() : 2 * data.size();
  for (size_t i = 0; i < carried; ++i) {
    const uint8_t point = ascii        ? static_cast<uint8_t>(data[i] - '0')
                          : i % 2 == 0 ? data[i / 2] >> 4
                                       : data[i / 2] & 0x0F;
    if (i < points && point > 1) return "a bit point in the reply is not 0 or 1";
    if (i >= points && point != 0) return "the pad after the last bit point is not 0";
  }
  return std::nullopt;
}

void AppendPoints(std::vector<uint8_t>& out, const std::vector<bool>& points) {
  for (size_t i = 0; i < points.size(); i += 2) {
    const bool low = i + 1 < points.size() && points[i + 1];
    out.push_back(static_cast<uint8_t>((points[i] ? 0x10 : 0) | (low ? 0x01 : 0)));
  }
}

}  // namespace ravodur::frame
