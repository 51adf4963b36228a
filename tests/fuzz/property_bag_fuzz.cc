// The property-bag file: any text is read or refused with Error 1004, and
// what is read saves to a text that reads back to the same save.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "ravodur/error.h"
#include "ravodur/property_bag.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

std::string Save(const std::map<std::string, ravodur::Variant>& values) {
  ravodur::FilePropertyBag bag;
  // An array default: no value read from a file equals it, so all are kept.
  const ravodur::Variant keep_all{ravodur::Variant::Array{}};
  for (const auto& [name, value] : values) bag.WriteProperty(name, value, keep_all);
  return bag.Serialize();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ravodur;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string saved;
  try {
    saved = Save(FilePropertyBag::Parse(text));
  } catch (const Error& e) {
    FUZZ_CHECK(e.Number() == errc::kPropertyFile, "raised %d: %s", e.Number(), e.what());
    return 0;
  }
  std::string resaved;
  try {
    resaved = Save(FilePropertyBag::Parse(saved));
  } catch (const Error& e) {
    FUZZ_CHECK(false, "a saved bag does not read back: %s\n%s", e.what(), saved.c_str());
  }
  FUZZ_CHECK(resaved == saved, "saved:\n%s\nresaved:\n%s", saved.c_str(), resaved.c_str());
  return 0;
}
