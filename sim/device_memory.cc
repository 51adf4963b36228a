/*
 * Backs each device with a vector of page pointers, sized from the profile's point count. Reads
 * from a page that is not allocated give 0, and a page is allocated only when a non-zero word is
 * written. Serialize prints the non-zero words, and Parse reads them back into a fresh memory.
 * Because Parse builds that fresh memory first, a failure part way leaves this one untouched.
 */
#include "sim/device_memory.h"

#include <sstream>
#include <stdexcept>

#include "ravodur/error.h"

namespace ravodur::sim {

namespace {

constexpr char kHeader[] = "# ravodur simulator memory 1";

}  // namespace

DeviceMemory::DeviceMemory(const Profile& profile) : DeviceMemory(profile.points) {}

DeviceMemory::DeviceMemory(const std::array<uint32_t, kDeviceCount>& points) : points_(points) {
  // The page count is rounded up. For example, 10000 points need (10000 + 4095) / 4096 = 3 pages.
  // A dword device of 100 points needs 200 words, which is 1 page.
  for (size_t i = 0; i < kDeviceCount; ++i)
    pages_[i].resize((Storage(Devices()[i], points_[i]) + kPageSize - 1) / kPageSize);
}

uint16_t DeviceMemory::Get(const Device& d, uint32_t point) const {
  const size_t i = IndexOf(d);
  // point is a word index into storage, so on a dword device it runs up to 2 * points - 1.
  if (point >= Storage(d, points_[i]))
    throw std::out_of_range(std::string(d.name) + std::to_string(point) + " is past the device");
  const Page* page = pages_[i][point / kPageSize].get();
  return page == nullptr ? 0 : (*page)[point % kPageSize];
}

void DeviceMemory::Set(const Device& d, uint32_t point, uint16_t value) {
  const size_t i = IndexOf(d);
  if (point >= Storage(d, points_[i]))
    throw std::out_of_range(std::string(d.name) + std::to_string(point) + " is past the device");
  std::unique_ptr<Page>& page = pages_[i][point / kPageSize];
  if (page == nullptr) {
    // Writing 0 to an absent page leaves the page absent, since reading it already gives 0.
    if (value == 0) return;
    page = std::make_unique<Page>();
    page->fill(0);
  }
  (*page)[point % kPageSize] = value;
}

std::string DeviceMemory::Serialize() const {
  std::ostringstream out;
  out << kHeader << "\n";
  for (const Device& d : Devices()) {
    const auto& pages = pages_[IndexOf(d)];
    for (size_t p = 0; p < pages.size(); ++p) {
      if (pages[p] == nullptr) continue;
      for (uint32_t j = 0; j < kPageSize; ++j) {
        const unsigned v = (*pages[p])[j];
        // The index printed is the storage word, so a dword point prints as its two words. Parse
        // bounds it by the same Storage, so the text reads back in.
        if (v != 0) out << d.name << ' ' << p * kPageSize + j << ' ' << v << "\n";
      }
    }
  }
  return out.str();
}

void DeviceMemory::Parse(const std::string& text) {
  // fresh has the same sizes as this memory; *this is replaced only after every line parses.
  DeviceMemory fresh(points_);
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (number == 1) {
      if (line != kHeader) throw Error(errc::kMalformedFile, "line 1: not a simulator memory file");
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string name;
    long index = -1;
    long value = -1;
    std::string rest;
    fields >> name >> index >> value;
    const Device* d = FindDevice(name);
    // The line is rejected when a field is missing or non-numeric, when there is extra text, when
    // the name is unknown, when the index is outside storage, or when the value is out of range. A
    // bit device accepts only 0 or 1.
    if (!fields || (fields >> rest) || d == nullptr || index < 0 ||
        index >= long{Storage(*d, fresh.Points(*d))} || value < 0 ||
        value > (d->is_bit ? 1 : 0xFFFF)) {
      throw Error(errc::kMalformedFile,
                  "line " + std::to_string(number) + ": bad entry '" + line + "'");
    }
    fresh.Set(*d, static_cast<uint32_t>(index), static_cast<uint16_t>(value));
  }
  // Empty text has no header line and is refused like a wrong header.
  if (number == 0) throw Error(errc::kMalformedFile, "line 1: not a simulator memory file");
  *this = std::move(fresh);
}

}  // namespace ravodur::sim
