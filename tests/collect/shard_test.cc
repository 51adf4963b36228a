// Shards of one configuration: every PLC falls to exactly one shard, by a
// hash of its name that every collector (of any version) computes alike.
#include "collect/shard.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "collect/config.h"

namespace ravodur {
namespace {

using collect::Shard;
using collect::ShardOf;

TEST(Shard, ParsesKOfN) {
  std::string why;
  EXPECT_EQ(collect::ParseShard("2/3", why), (Shard{2, 3}));
  EXPECT_EQ(collect::ParseShard("1/1", why), (Shard{1, 1}));
  for (const char* bad : {"0/3", "4/3", "1/0", "1/1001", "3", "a/b", "2/3x", " 1/2", "-1/2", ""}) {
    why.clear();
    EXPECT_FALSE(collect::ParseShard(bad, why)) << bad;
    EXPECT_FALSE(why.empty()) << bad;
  }
}

TEST(Shard, EveryPlcFallsToOneShardAndEachGetsItsShare) {
  for (const uint32_t n : {1u, 2u, 3u, 7u}) {
    collect::Config all;
    for (int i = 0; i < 3000; ++i) {
      all.plcs.emplace_back();
      all.plcs.back().name = "p" + std::to_string(i);
    }
    std::map<std::string, int> times;
    for (uint32_t k = 1; k <= n; ++k) {
      collect::Config mine = all;
      const size_t kept = collect::KeepShard(mine, {k, n});
      // Fair within a wide margin: 3,000 names hashed.
      EXPECT_GT(kept, 3000 / n * 8 / 10) << k << "/" << n;
      EXPECT_LT(kept, 3000 / n * 12 / 10) << k << "/" << n;
      for (const auto& p : mine.plcs) {
        ++times[p.name];
        EXPECT_EQ(ShardOf(p.name, n), k);
      }
    }
    EXPECT_EQ(times.size(), all.plcs.size());
    for (const auto& [name, count] : times) EXPECT_EQ(count, 1) << name << " in " << n;
  }
}

// The hash is part of the configuration's meaning: collectors of two
// versions sharing one file must agree.
TEST(Shard, TheHashDoesNotChange) {
  EXPECT_EQ(ShardOf("press1", 3), 2u);
  EXPECT_EQ(ShardOf("press2", 3), 3u);
  EXPECT_EQ(ShardOf("p0", 3), 3u);
  EXPECT_EQ(ShardOf("press1", 7), 6u);
  EXPECT_EQ(ShardOf("p0", 7), 7u);
}

// One shard more moves only the PLCs that the new shard takes.
TEST(Shard, AShardMoreMovesOnlyWhatItTakes) {
  for (uint32_t n = 1; n < 6; ++n) {
    int moved = 0;
    for (int i = 0; i < 3000; ++i) {
      const std::string name = "plc-" + std::to_string(i);
      const uint32_t before = ShardOf(name, n), after = ShardOf(name, n + 1);
      if (after != before) {
        EXPECT_EQ(after, n + 1) << name;
        ++moved;
      }
    }
    EXPECT_LT(moved, 3000 / int(n + 1) * 12 / 10);
  }
}

TEST(Shard, InTheConfiguration) {
  const std::string plc =
      "[[plc]]\nname = \"p\"\n[[plc.group]]\ntags = [{ name = \"w\", "
      "address = \"D0\" }]\n";
  EXPECT_EQ(collect::ParseConfig("shard = \"2/4\"\n" + plc, "c.toml").shard, (Shard{2, 4}));
  EXPECT_FALSE(collect::ParseConfig(plc, "c.toml").shard);
  try {
    collect::ParseConfig("shard = \"5/4\"\n" + plc, "c.toml");
    FAIL();
  } catch (const collect::ConfigError& e) {
    EXPECT_NE(std::string(e.what()).find("c.toml:1: shard: '5/4' needs 1 <= K <= N"),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace ravodur
