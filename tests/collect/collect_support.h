// Helpers of the collector's tests: a sink that keeps what it is given, a
// scratch directory, and TOML for simulated PLCs.
#ifndef RAVODUR_TESTS_COLLECT_COLLECT_SUPPORT_H_
#define RAVODUR_TESTS_COLLECT_COLLECT_SUPPORT_H_

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "collect/collector.h"
#include "collect/sample.h"

namespace ravodur::testing {

struct Kept {
  int64_t time_us;
  std::string plc, tag;
  collect::Value value;
  collect::Quality quality;
};

class KeepingSink final : public collect::Sink {
 public:
  void Write(std::span<const collect::Sample> samples) override {
    for (const auto& s : samples) kept.push_back({s.time_us, *s.plc, *s.tag, s.value, s.quality});
  }
  void PlcStatus(const std::string& plc, bool online) override { status[plc] = online; }

  std::vector<Kept> Of(const std::string& plc, const std::string& tag) const {
    std::vector<Kept> out;
    for (const auto& k : kept)
      if (k.plc == plc && k.tag == tag) out.push_back(k);
    return out;
  }

  std::vector<Kept> kept;
  std::map<std::string, bool> status;
};

// Turns the loop until done() or the limit (generous: the machine may be slow).
inline bool RunUntil(collect::Collector& c, const std::function<bool()>& done,
                     std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    c.RunOnce(20);
  }
  return true;
}

inline void RunFor(collect::Collector& c, std::chrono::milliseconds span) {
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) c.RunOnce(10);
}

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = std::filesystem::temp_directory_path() / "ravodur_collect_XXXXXX";
    path_ = ::mkdtemp(pattern.data());
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A [[plc]] table, with extra lines of settings.
inline std::string PlcToml(const std::string& name, uint16_t port, const std::string& extra = "") {
  return "[[plc]]\nname = \"" + name + "\"\nport = " + std::to_string(port) + "\n" + extra;
}

}  // namespace ravodur::testing

#endif  // RAVODUR_TESTS_COLLECT_COLLECT_SUPPORT_H_
