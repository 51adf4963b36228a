/*
 * Decides which shard polls each PLC by rendezvous hashing: each shard number salts a 64-bit
 * FNV-1a hash of the name, the highest hash wins, and the configuration is cut to the winners.
 * ParseShard checks the K/N text and its bounds first.
 */
#include "collect/shard.h"

#include <algorithm>
#include <charconv>

#include "collect/config.h"

namespace ravodur::collect {

namespace {

constexpr uint32_t kMostShards = 1000;

uint64_t Fnv1a(std::string_view text, uint32_t salt) {
  uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&](uint8_t byte) {
    h ^= byte;
    h *= 0x100000001b3ull;
  };
  // The salt's four bytes go in low byte first, so each shard number gives a different hash of the
  // same name.
  for (int i = 0; i < 4; ++i) mix(static_cast<uint8_t>(salt >> (8 * i)));
  for (char c : text) mix(static_cast<uint8_t>(c));
  // FNV's last bytes reach only the low bits well; a final mix (from
  // MurmurHash3) spreads them, so that near names do not favour a shard.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}

}  // namespace

std::optional<Shard> ParseShard(std::string_view text, std::string& why) {
  const size_t slash = text.find('/');
  Shard s;
  auto number = [](std::string_view part, uint32_t& out) {
    const auto r = std::from_chars(part.data(), part.data() + part.size(), out);
    // A part must be non-empty, wholly digits and fit 32 bits: '2x/3', '/3' and '-1/3' fail.
    return !part.empty() && r.ec == std::errc() && r.ptr == part.data() + part.size();
  };
  if (slash == std::string_view::npos || !number(text.substr(0, slash), s.k) ||
      !number(text.substr(slash + 1), s.n)) {
    why = "'" + std::string(text) + "' is not K/N, like 2/3";
    return std::nullopt;
  }
  if (s.n < 1 || s.n > kMostShards || s.k < 1 || s.k > s.n) {
    why = "'" + std::string(text) + "' needs 1 <= K <= N <= " + std::to_string(kMostShards);
    return std::nullopt;
  }
  return s;
}

uint32_t ShardOf(std::string_view plc, uint32_t n) {
  uint32_t best = 1;
  uint64_t best_hash = 0;
  for (uint32_t k = 1; k <= n; ++k) {
    const uint64_t h = Fnv1a(plc, k);
    // The first shard always sets the best; a later one wins only with a strictly higher hash, so
    // a tie goes to the lower number.
    if (k == 1 || h > best_hash) {
      best = k;
      best_hash = h;
    }
  }
  return best;
}

size_t KeepShard(Config& config, const Shard& shard) {
  std::erase_if(config.plcs,
                [&](const PlcConfig& p) { return ShardOf(p.name, shard.n) != shard.k; });
  return config.plcs.size();
}

std::string ShardText(const Shard& shard) {
  return std::to_string(shard.k) + "/" + std::to_string(shard.n);
}

}  // namespace ravodur::collect
