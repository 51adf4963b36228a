// Crash-safe saves: a save killed at any moment leaves the old file or the
// new one in full; the next save cleans up after it; a save keeps the file's
// mode and writes through symbolic links.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "ravodur/error.h"
#include "ravodur/property_bag.h"
#include "sim/simulator.h"
#include "tests/fakes.h"
#include "util/atomic_file.h"

namespace ravodur {
namespace {

namespace fs = std::filesystem;

// A fresh directory for one test, removed with it.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = ::testing::TempDir() + "ravodur_atomic_XXXXXX";
    path_ = ::mkdtemp(pattern.data());
  }
  ~ScratchDir() { fs::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

  // Names in the directory that look like anyone's temporary.
  std::vector<std::string> Temporaries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path_)) {
      const std::string name = e.path().filename();
      if (name.find(".tmp.") != std::string::npos) out.push_back(name);
    }
    return out;
  }

 private:
  std::string path_;
};

std::string FileText(const std::string& path) {
  std::stringstream s;
  s << std::ifstream(path).rdbuf();
  return s.str();
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The id of a process that has ended and been reaped.
pid_t DeadPid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// --- Killed saves ---------------------------------------------------------

// Something that saves versions of a file: run in a child that is killed.
struct Saver {
  const char* name;
  // Saves version v to path; called in the child, over and over.
  std::function<void(const std::string& path, int v)> save;
  // The full text of version v.
  std::function<std::string(int v)> text;
  // The version a text claims to be, or -1 when it does not parse.
  std::function<int(const std::string& text)> version_of;
};

FilePropertyBag BagVersion(int v) {
  FilePropertyBag bag;
  bag.WriteProperty("Version", int32_t{v}, Variant());
  // Large enough that a write takes many system calls' worth of time.
  bag.WriteProperty("Payload", std::string(300000, static_cast<char>('a' + v % 26)), Variant());
  return bag;
}

// The simulator's memory with every one of the first D words holding v,
// saved through the simulator's own save, as a running one saves on request.
void SaveStateVersion(const std::string& path, int v) {
  sim::SimulatorOptions o;
  o.state_file = path;
  sim::Simulator plc(o);
  for (uint32_t i = 0; i < 8000; ++i) plc.SetWord('D', i, static_cast<uint16_t>(v));
  plc.SaveState();
}

std::string StateVersion(int v) {
  const std::string side = ::testing::TempDir() + "ravodur_state_" + std::to_string(::getpid());
  SaveStateVersion(side, v);
  const std::string text = FileText(side);
  std::remove(side.c_str());
  return text;
}

const Saver kSavers[] = {
    {
        "property bag",
        [](const std::string& path, int v) { BagVersion(v).Save(path); },
        [](int v) { return BagVersion(v).Serialize(); },
        [](const std::string& text) {
          try {
            return static_cast<int>(FilePropertyBag::Parse(text).at("Version").AsLong());
          } catch (const std::exception&) {
            return -1;
          }
        },
    },
    {
        "simulator state",
        SaveStateVersion,
        StateVersion,
        [](const std::string& text) {
          // The line of D0 tells the version; the whole text must then match.
          const size_t line = text.find("\nD 0 ");
          if (line == std::string::npos) return -1;
          return std::atoi(text.c_str() + line + 5);
        },
    },
};

TEST(CrashSafeFiles, AKilledSaveLeavesTheOldOrTheNewFileInFull) {
  for (const Saver& saver : kSavers) {
    SCOPED_TRACE(saver.name);
    ScratchDir dir;
    const std::string path = dir / "saved";
    saver.save(path, 1);
    std::mt19937 rng(29);
    int committed = 1;  // the newest version whose save returned
    for (int round = 0; round < 40; ++round) {
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      const int first = 2 + round * 100;
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(fds[0]);
        try {
          for (int v = first;; ++v) {
            saver.save(path, v);
            const char done = 1;
            if (::write(fds[1], &done, 1) != 1) ::_exit(2);
          }
        } catch (...) {
          ::_exit(3);
        }
      }
      ::close(fds[1]);
      // Let the child finish a few saves, then kill it somewhere inside the
      // next one: anywhere from creating the temporary to the rename.
      const int saves = std::uniform_int_distribution<int>(0, 2)(rng);
      for (int i = 0; i < saves; ++i) {
        char done = 0;
        ASSERT_EQ(::read(fds[0], &done, 1), 1) << "the saver failed";
        committed = first + i;
      }
      std::this_thread::sleep_for(
          std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(rng)));
      ::kill(child, SIGKILL);
      int status = 0;
      ::waitpid(child, &status, 0);
      ::close(fds[0]);
      ASSERT_TRUE(WIFSIGNALED(status)) << "the saver ended by itself: " << status;

      const std::string text = FileText(path);
      const int version = saver.version_of(text);
      ASSERT_GE(version, committed) << "round " << round << ": torn, empty or older file";
      ASSERT_EQ(text, saver.text(version)) << "round " << round;
    }
    // Whatever the killed saves left behind, the next save removes.
    saver.save(path, 1);
    EXPECT_EQ(dir.Temporaries(), std::vector<std::string>());
  }
}

TEST(CrashSafeFiles, ASaveRemovesOnlyTheTemporariesNoSaveWillCommit) {
  ScratchDir dir;
  const std::string path = dir / "state";
  const long dead = DeadPid();
  const long live = ::getppid();
  const auto temporary = [&](long pid, unsigned long n) {
    return fs::path(util::TemporaryPath(path, pid, n)).filename().string();
  };
  const struct {
    std::string name;
    bool removed;
    bool old = false;
  } cases[] = {
      {temporary(dead, 0), true},
      {temporary(dead, 17), true},
      {temporary(live, 0), false},                           // another saver, still running
      {temporary(::getpid(), 900), false},                   // a save on another of our threads
      {temporary(live, 1), true, true},                      // too old to be anyone's save
      {".other.tmp." + std::to_string(dead) + ".0", false},  // another file's
      {".state.tmp.notes", false},
      {".state.tmp.12x.3", false},
      {"state.tmp." + std::to_string(dead) + ".0", false},
  };
  for (const auto& c : cases) {
    WriteText(dir / c.name, "partial");
    if (c.old) {
      const timespec times[2] = {{std::time(nullptr) - 2 * util::kStaleTemporarySeconds, 0},
                                 {std::time(nullptr) - 2 * util::kStaleTemporarySeconds, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, (dir / c.name).c_str(), times, 0), 0);
    }
  }

  util::ReplaceFile(path, "new");

  EXPECT_EQ(FileText(path), "new");
  for (const auto& c : cases) EXPECT_EQ(!fs::exists(dir / c.name), c.removed) << c.name;
}

TEST(CrashSafeFiles, TwoProcessesSavingTheSameFileNeverBreakEachOther) {
  ScratchDir dir;
  const std::string path = dir / "shared";
  const std::string texts[2] = {std::string(100000, 'a'), std::string(50000, 'b')};
  pid_t children[2];
  for (int i = 0; i < 2; ++i) {
    children[i] = ::fork();
    ASSERT_GE(children[i], 0);
    if (children[i] == 0) {
      try {
        for (int k = 0; k < 300; ++k) util::ReplaceFile(path, texts[i]);
      } catch (...) {
        ::_exit(1);
      }
      ::_exit(0);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a save failed";
  }
  const std::string text = FileText(path);
  EXPECT_TRUE(text == texts[0] || text == texts[1]);
  EXPECT_EQ(dir.Temporaries(), std::vector<std::string>());
}

// --- Mode and links -------------------------------------------------------

TEST(CrashSafeFiles, ASaveKeepsTheModeOfTheFileItReplaces) {
  const struct {
    int existing;  // -1: no file yet
    mode_t umask;
    mode_t expected;
  } cases[] = {
      {0644, 022, 0644}, {0600, 022, 0600}, {0640, 077, 0640},
      {0444, 022, 0444}, {0664, 022, 0664}, {-1, 022, 0644},  // a new file: 0666 less the umask
      {-1, 077, 0600},   {-1, 002, 0664},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << std::oct << "existing " << c.existing << " umask " << c.umask);
    ScratchDir dir;
    const std::string path = dir / "file";
    if (c.existing >= 0) {
      WriteText(path, "old");
      ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(c.existing)), 0);
    }
    const mode_t saved = ::umask(c.umask);
    util::ReplaceFile(path, "new");
    ::umask(saved);
    EXPECT_EQ(FileText(path), "new");
    EXPECT_EQ(ModeOf(path), c.expected) << std::oct << ModeOf(path);
  }
}

TEST(CrashSafeFiles, ASaveWritesThroughSymbolicLinks) {
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> links;  // name -> target, made in order
    std::string saved;                                       // the link a save is given
    std::string target;                                      // the file that must change
  } cases[] = {
      {"relative", {{"link", "real"}}, "link", "real"},
      {"into another directory", {{"link", "sub/real"}}, "link", "sub/real"},
      {"out of a directory", {{"sub/link", "../real"}}, "sub/link", "real"},
      {"chain", {{"one", "real"}, {"two", "one"}, {"sub/three", "../two"}}, "sub/three", "real"},
      {"absolute", {{"link", "@/sub/real"}}, "link", "sub/real"},
      {"dangling", {{"link", "sub/new"}}, "link", "sub/new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    fs::create_directory(dir / "sub");
    for (const char* real : {"real", "sub/real"}) {
      WriteText(dir / real, "old");
      ::chmod((dir / real).c_str(), 0640);
    }
    for (const auto& [name, target] : c.links) {
      const std::string to = target[0] == '@' ? dir.path() + target.substr(1) : target;
      ASSERT_EQ(::symlink(to.c_str(), (dir / name).c_str()), 0) << name;
    }

    util::ReplaceFile(dir / c.saved, "new");

    EXPECT_EQ(FileText(dir / c.target), "new");
    if (c.target != "sub/new") {
      EXPECT_EQ(ModeOf(dir / c.target), 0640u);
    }
    for (const auto& [name, target] : c.links) {
      struct stat st {};
      ASSERT_EQ(::lstat((dir / name).c_str(), &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode)) << name << " was replaced";
    }
    for (const char* real : {"real", "sub/real"}) {
      if (real != c.target) {
        EXPECT_EQ(FileText(dir / real), "old") << real;
      }
    }
    EXPECT_EQ(dir.Temporaries(), std::vector<std::string>());
  }
}

TEST(CrashSafeFiles, ALoopOfLinksIsRefused) {
  ScratchDir dir;
  ASSERT_EQ(::symlink("b", (dir / "a").c_str()), 0);
  ASSERT_EQ(::symlink("a", (dir / "b").c_str()), 0);
  EXPECT_EQ(testing::RaisedNumber([&] { util::ReplaceFile(dir / "a", "new"); }),
            errc::kPropertyFile);
  EXPECT_EQ(dir.Temporaries(), std::vector<std::string>());
}

}  // namespace
}  // namespace ravodur
