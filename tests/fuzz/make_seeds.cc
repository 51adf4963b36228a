// Writes the seed corpora of sim_request_fuzz and mc_reply_fuzz from real
// frames: each command family's request as the client's encoders write it,
// in every frame and code, and the simulator's reply to it (a success, and
// for reads a refusal too).
//
//   fuzz_seeds CORPUS_DIR     (tests/fuzz/corpus)
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/protocol.h"
#include "tests/fuzz/mc_families.h"

namespace {

constexpr const char* kFamilyNames[ravodur::fuzz::kFamilies] = {
    "read_words",   "read_bits",   "write_words", "write_bits", "random_read",
    "random_words", "random_bits", "blocks",      "run",        "model"};

void Write(const std::filesystem::path& path, const std::vector<uint8_t>& head,
           const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ravodur;
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds CORPUS_DIR\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const std::filesystem::path requests = dir / "sim_request_fuzz";
  const std::filesystem::path replies = dir / "mc_reply_fuzz";
  const std::filesystem::path streams = dir / "stream_fuzz";
  for (const auto& d : {requests, replies, streams}) std::filesystem::create_directories(d);
  constexpr uint8_t kCount = 3;  // four points
  int written = 0;
  for (uint8_t selector = 0; selector < 6; ++selector) {
    const frame::FrameOptions o = fuzz::OptionsFor(selector);
    const std::string prefix = std::string(frame::FrameName(o.frame)) +
                               (o.code == frame::Code::kBinary ? "_binary_" : "_ascii_");
    for (int family = 0; family < fuzz::kFamilies; ++family) {
      const auto request = fuzz::EncodeFamily(o, family, kCount + 1u);
      if (!request.ok()) continue;
      const std::vector<uint8_t>& bytes = request.value().bytes;
      const std::string name = prefix + kFamilyNames[family];
      Write(requests / name, {selector}, bytes);
      const auto frame = static_cast<sim::Frame>(o.frame);
      const auto code = static_cast<sim::Code>(o.code);
      const std::vector<uint8_t> head{selector, static_cast<uint8_t>(family), kCount};
      sim::Plc plc;
      const std::vector<uint8_t> reply =
          sim::HandleRequest(frame, code, bytes.data(), bytes.size(), plc);
      Write(replies / name, head, reply);
      // The stream: the reply in arrivals of 1 and 5 bytes and the rest; in
      // 4E, after a reply to another request (its serial one higher).
      std::vector<uint8_t> stream = reply;
      if (o.frame == frame::FrameType::k4E) {
        std::vector<uint8_t> other = reply;
        ++other[o.code == frame::Code::kBinary ? 2 : 7];
        stream.insert(stream.begin(), other.begin(), other.end());
      }
      std::vector<uint8_t> stream_head = head;
      stream_head.insert(stream_head.end(), {2, 1, 5});
      Write(streams / name, stream_head, stream);
      written += 3;
      if (family == 0 || family == 1) {
        const int refusal = o.frame == frame::FrameType::k1E ? 0x57 : 0xC051;
        Write(replies / (name + "_refused"), head,
              sim::HandleRequest(frame, code, bytes.data(), bytes.size(), plc, refusal));
        ++written;
      }
    }
  }
  std::printf("%d seeds written\n", written);
  return 0;
}
