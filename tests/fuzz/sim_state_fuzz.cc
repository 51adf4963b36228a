// The simulator's state file: any text is loaded or refused with
// std::runtime_error, and what loads saves to a text that loads back to the
// same save.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "sim/device_memory.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using ravodur::sim::DeviceMemory;
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Kept between inputs only to spare the allocations: a load that succeeds
  // replaces all of it, one that fails ends the input.
  static DeviceMemory memory;
  static DeviceMemory reloaded;
  try {
    memory.Parse(text);
  } catch (const std::runtime_error&) {
    return 0;
  }
  const std::string saved = memory.Serialize();
  try {
    reloaded.Parse(saved);
  } catch (const std::runtime_error& e) {
    FUZZ_CHECK(false, "a saved state does not load: %s", e.what());
  }
  FUZZ_CHECK(reloaded.Serialize() == saved, "the state changed on reloading:\n%s", saved.c_str());
  return 0;
}
