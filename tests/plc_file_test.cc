// The file of named PLCs: where it is looked for, what each key sets, and
// that whatever it gets wrong is refused with where.
#include "client/plc_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "ravodur/error.h"

namespace ravodur {
namespace {

// Sets an environment variable for one scope (nullopt: unset), and puts
// back what was there.
class ScopedEnv {
 public:
  // Reads the old value before changing anything so the destructor can restore it; a variable set
  // to an empty string is restored as empty, not as unset.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // The caller's pointer is kept, so the name must outlive this object; the tests pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Lookup order shown by the cases. A non-empty RAVODUR_CONFIG is the path itself; otherwise
// XDG_CONFIG_HOME plus ravodur/plcs.toml; otherwise HOME plus .config/ravodur/plcs.toml; with none
// of them set, the path is empty. An empty value counts as absent.
TEST(PlcFile, IsLookedForWhereTheVariablesSay) {
  struct Case {
    std::optional<std::string> config, xdg, home;
    std::string path;
  };
  const Case cases[] = {
      {"/etc/p.toml", "/x", "/h", "/etc/p.toml"},
      {"", "/x", "/h", "/x/ravodur/plcs.toml"},
      {std::nullopt, std::nullopt, "/h", "/h/.config/ravodur/plcs.toml"},
      {std::nullopt, "", "/h", "/h/.config/ravodur/plcs.toml"},
      {std::nullopt, std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    // All three variables are set or unset in every case, so neither the real environment nor the
    // previous case leaks into the lookup.
    ScopedEnv config("RAVODUR_CONFIG", c.config), xdg("XDG_CONFIG_HOME", c.xdg),
        home("HOME", c.home);
    EXPECT_EQ(PlcFilePath(), c.path);
  }
}

// Each test uses one file path, unique per process, and TearDown removes it however the test
// ended.
class PlcFileContents : public ::testing::Test {
 protected:
  void TearDown() override { std::filesystem::remove(path_); }

  const std::string& Write(const std::string& toml) {
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the path is returned; each call replaces the previous content.
    std::ofstream(path_) << toml;
    return path_;
  }

  std::string path_ = ::testing::TempDir() + "plcs_" + std::to_string(getpid()) + ".toml";
};

TEST_F(PlcFileContents, EveryKeyReachesTheClientsOptions) {
  // The group key is accepted and ignored here; "bare" holds only a name so that its options can
  // be compared with the defaults.
  const std::string& path = Write(R"(
[[plc]]
name = "press1"
host = "192.0.2.10"
port = 5001
frame = "4E"
code = "ascii"
transport = "tcp"
timeout_ms = 250
local_port = 6000
network = 2
pc = 3
module_io = 0x03E0
station = 4
group = [{ interval_ms = 100, tags = [] }]   # the collector's, not read here

[[plc]]
name = "bare"
)");
  const ClientOptions o = LoadNamedPlc(path, "press1");
  EXPECT_EQ(o.host, "192.0.2.10");
  EXPECT_EQ(o.port, 5001);
  EXPECT_EQ(o.frame, Frame::k4E);
  EXPECT_EQ(o.code, Code::kAscii);
  EXPECT_EQ(o.transport, Transport::kTcp);
  EXPECT_EQ(o.timeout, std::chrono::milliseconds(250));
  EXPECT_EQ(o.local_port, 6000);
  EXPECT_EQ(o.network, 2);
  EXPECT_EQ(o.pc, 3);
  EXPECT_EQ(o.module_io, 0x03E0);
  EXPECT_EQ(o.station, 4);

  // A key left out keeps the client's default.
  const ClientOptions bare = LoadNamedPlc(path, "bare");
  const ClientOptions defaults;
  EXPECT_EQ(bare.host, defaults.host);
  EXPECT_EQ(bare.port, defaults.port);
  EXPECT_EQ(bare.frame, defaults.frame);
  EXPECT_EQ(bare.timeout, defaults.timeout);
  EXPECT_EQ(bare.pc, defaults.pc);
  // Names come back in file order.
  EXPECT_EQ(PlcNames(path), (std::vector<std::string>{"press1", "bare"}));
}

// The series and the password; a file holding a password is taken only
// when its owner alone can read it, and no message quotes the password.
TEST_F(PlcFileContents, APasswordNeedsAFileOfItsOwnersAlone) {
  const std::string secret = "s3cret-Pw";
  const std::string& path =
      Write("[[plc]]\nname = \"r\"\nseries = \"iqr\"\npassword = \"" + secret + "\"\n");
  // Sets exactly owner read and write, replacing the mode the file was created with.
  std::filesystem::permissions(
      path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const ClientOptions o = LoadNamedPlc(path, "r");
  EXPECT_EQ(o.series, Series::kIQR);
  EXPECT_EQ(o.password, secret);

  // Group-read and others-read are each added alone and then removed again, so either one by
  // itself must cause the file to be refused.
  for (const auto others :
       {std::filesystem::perms::group_read, std::filesystem::perms::others_read}) {
    std::filesystem::permissions(path, others, std::filesystem::perm_options::add);
    try {
      LoadNamedPlc(path, "r");
      ADD_FAILURE() << "a password file others can read was taken";
    } catch (const Error& e) {
      EXPECT_EQ(e.Number(), errc::kPlcFile);
      EXPECT_NE(e.Description().find("is open to others"), std::string::npos) << e.what();
      EXPECT_NE(e.Description().find("chmod 600 " + path), std::string::npos) << e.what();
      // what() holds the full message, and the password must not appear anywhere in it.
      EXPECT_EQ(std::string(e.what()).find(secret), std::string::npos) << e.what();
    }
    std::filesystem::permissions(path, others, std::filesystem::perm_options::remove);
  }

  // Without a password an open file is fine; a bad password is not quoted.
  Write("[[plc]]\nname = \"r\"\n");
  // Write keeps the file's mode, which is 0600 again after the loop, so others-read is added here
  // to show that openness matters only when a password is present.
  std::filesystem::permissions(path, std::filesystem::perms::others_read,
                               std::filesystem::perm_options::add);
  EXPECT_EQ(LoadNamedPlc(path, "r").password, "");
  // Both faults are reported together, one per line, each line starting with the path and line
  // number; the password's value itself is never shown.
  Write("[[plc]]\nname = \"r\"\nseries = \"qna\"\npassword = 1234\n");
  try {
    LoadNamedPlc(path, "r");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.Description(), path + ":3: plc[0].series: 'qna' is not ql or iqr\n" + path +
                                   ":4: plc[0].password: must be a string that is not empty");
  }
}

TEST_F(PlcFileContents, WhatItGetsWrongIsRefusedWithWhere) {
  struct Case {
    std::string toml;
    std::string message;  // after the file's path
  };
  // The path is prefixed to each message. A missing name is reported at the table's header line,
  // and every other fault at the line of the offending key.
  const Case cases[] = {
      {"[[plc]]\nname = \"a\"\nhost = 5\n", ":3: plc[0].host: must be a string"},
      {"[[plc]]\nname = \"a\"\ncode = \"hex\"\n", ":3: plc[0].code: 'hex' is not binary or ascii"},
      {"[[plc]]\nname = \"a\"\npc = 256\n", ":3: plc[0].pc: 256 is out of range 0..255"},
      {"[[plc]]\nname = \"a b\"\n",
       ":2: plc[0].name: 'a b' must be letters, digits, '_', '-' or '.'"},
      {"[[plc]]\nname = \"192.0.2.10\"\nhost = \"192.0.2.20\"\n",
       ":2: plc[0].name: '192.0.2.10' reads as an address: give the PLC a name that does not"},
      {"[[plc]]\nport = 5000\n", ":1: plc[0].name: missing"},
      {"plc = 5\n", ":1: plc: must be tables: [[plc]]"},
      {"[mqtt]\nbroker = \"x\"\n", ":1: mqtt: unknown key"},
      // Every problem, not the first alone.
      {"[[plc]]\nname = \"a\"\nport = 0\ntimeout_ms = 0\n",
       ":3: plc[0].port: 0 is out of range 1..65535\n" + path_ +
           ":4: plc[0].timeout_ms: 0 is out of range 1..60000"},
  };
  for (const Case& c : cases) {
    const std::string& path = Write(c.toml);
    try {
      LoadNamedPlc(path, "a");
      ADD_FAILURE() << c.toml;
    } catch (const Error& e) {
      EXPECT_EQ(e.Number(), errc::kPlcFile);
      EXPECT_EQ(e.Description(), path + c.message);
    }
  }
  try {
    // A missing file is a system error carrying ENOENT, not a kPlcFile error.
    LoadNamedPlc(path_ + ".none", "a");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(e.IsSystemError());
    EXPECT_EQ(e.Number(), ENOENT);
  }
}

}  // namespace
}  // namespace ravodur
