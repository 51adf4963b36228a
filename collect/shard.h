// Shards: N collectors share one configuration, each polling the PLCs that
// fall to its shard K of N. A PLC's shard follows from its name alone
// (rendezvous hashing: the shard whose hash with the name is highest), so
// every collector agrees without talking to the others, and going from N to
// N+1 shards moves only about one PLC in N+1, to the new shard.
#ifndef RAVODUR_COLLECT_SHARD_H_
#define RAVODUR_COLLECT_SHARD_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ravodur::collect {

struct Config;

struct Shard {
  uint32_t k = 1;  // 1 to n
  uint32_t n = 1;
  bool operator==(const Shard&) const = default;
};

// "K/N" with 1 <= K <= N <= 1000, or nullopt with why set.
std::optional<Shard> ParseShard(std::string_view text, std::string& why);

// The shard (1 to n) that polls the PLC of this name. The hash is spelled
// out here (FNV-1a, 64 bits) rather than std::hash, which may differ
// between builds: collectors of different versions must still agree.
uint32_t ShardOf(std::string_view plc, uint32_t n);

// Keeps the PLCs of config that fall to shard; returns how many are left.
size_t KeepShard(Config& config, const Shard& shard);

// "2/3".
std::string ShardText(const Shard& shard);

}  // namespace ravodur::collect

#endif  // RAVODUR_COLLECT_SHARD_H_
