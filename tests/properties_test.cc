// Properties, the design-time rule and persistence in property bags.
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "ravodur/error.h"
#include "ravodur/property_bag.h"
#include "tests/fakes.h"
#include "util/atomic_file.h"

namespace ravodur {
namespace {

// The host site that Kerrow consults: user_mode true means run mode, and changed records each
// reported property name, in order.
struct RecordingSite : HostSite {
  bool UserMode() const override { return user_mode; }
  void PropertyChanged(std::string_view name) override { changed.emplace_back(name); }
  bool user_mode = true;
  std::vector<std::string> changed;
};

// The pid keeps concurrent runs of the test binary from sharing files.
std::string TempPath(const std::string& name) {
  return ::testing::TempDir() + name + "_" + std::to_string(getpid());
}

std::string FileText(const std::string& path) {
  std::stringstream s;
  s << std::ifstream(path).rdbuf();
  return s.str();
}

TEST(Properties, DefaultsAndInitProperties) {
  Kerrow k;
  EXPECT_EQ(k.AcpuWait(), 0);
  EXPECT_EQ(k.TxStr(), "0");
  EXPECT_EQ(k.RxStr(), "0");
  k.AcpuWait(3);
  k.RxStr("81");
  // Resets values changed after construction back to the defaults: AcpuWait 0, and TxStr and RxStr
  // "0".
  k.UserControl_InitProperties();
  EXPECT_EQ(k.AcpuWait(), 0);
  EXPECT_EQ(k.RxStr(), "0");
}

TEST(Properties, SettersNotifyAndTheDiagnosticTextsRefuseDesignTime) {
  RecordingSite site;
  // Only the site is given; the first two HostServices members are null.
  Kerrow k(HostServices{nullptr, nullptr, &site});
  k.AcpuWait(1.5);
  k.RxStr("8100");
  EXPECT_EQ(k.RxStr(), "8100") << "run mode accepts it";
  site.user_mode = false;
  k.AcpuWait(2.5);
  using Setter = void (Kerrow::*)(const std::string&);
  // The casts choose the string setter among each name's overloads.
  for (Setter set : {static_cast<Setter>(&Kerrow::TxStr), static_cast<Setter>(&Kerrow::RxStr)}) {
    try {
      (k.*set)("X");
      ADD_FAILURE() << "no error in design mode";
    } catch (const Error& e) {
      EXPECT_EQ(e.Number(), 382);
    }
  }
  EXPECT_EQ(k.RxStr(), "8100");
  EXPECT_EQ(k.TxStr(), "0");
  EXPECT_EQ(k.AcpuWait(), 2.5) << "AcpuWait may be set at design time";
  // Only accepted sets are reported: the refused design-time writes change neither the value nor
  // this list.
  EXPECT_EQ(site.changed, (std::vector<std::string>{"AcpuWait", "RxStr", "AcpuWait"}));
}

TEST(Properties, SavingDefaultsStoresNothingAndLoadingGivesThemBack) {
  Kerrow k;
  MemoryPropertyBag bag;
  // A property equal to its default is not stored, so an all-default control leaves the bag empty.
  k.UserControl_WriteProperties(bag);
  EXPECT_TRUE(bag.values().empty());
  Kerrow loaded;
  loaded.AcpuWait(9);
  // A key missing from the bag sets the default, overwriting the 9 set before.
  loaded.UserControl_ReadProperties(bag);
  EXPECT_EQ(loaded.AcpuWait(), 0);
  EXPECT_EQ(loaded.TxStr(), "0");
}

TEST(Properties, FramesOfACommandPersistThroughAFile) {
  testing::FakeControl fx;
  fx.control->AcpuWait(1.5);
  fx.AnswerWith("81 00 34 12");
  ASSERT_EQ(fx.control->ReadWordCmd("D100", 1), 1);
  const std::string path = TempPath("form");
  FilePropertyBag bag;
  fx.control->UserControl_WriteProperties(bag);
  bag.Save(path);

  FilePropertyBag reread;
  reread.Load(path);
  Kerrow k;
  k.UserControl_ReadProperties(reread);
  EXPECT_EQ(k.AcpuWait(), 1.5);
  // TxStr holds the request's bytes and RxStr the reply's, as uppercase hex without spaces: the
  // answer "81 00 34 12" reads back as "81003412".
  EXPECT_EQ(k.TxStr(), "01FF06006400000020440100");
  EXPECT_EQ(k.RxStr(), "81003412");
  std::remove(path.c_str());
}

TEST(PropertyFile, AnyDoubleAndAnyTextRoundTrip) {
  // These are doubles that a short decimal form would lose: a sum that is not 0.3, a repeating
  // third, the smallest subnormal, the most negative finite value, negative zero, and one printed
  // with an exponent.
  const double awkward[] = {0.1 + 0.2, 1.0 / 3, 5e-324, -1.7976931348623157e308, -0.0, 1e21};
  // Quotes, backslashes, control characters, an embedded NUL, multibyte UTF-8 and the file's own "
  // = text" syntax must all survive the round trip.
  const std::string texts[] = {
      "",          "a \"quoted\" \\ text", "line\nbreak\r\t", std::string("\x01\x7F\0z", 4),
      "ＰＬＣ ｶﾅ", " = text \"x\""};
  FilePropertyBag bag;
  for (size_t i = 0; i < std::size(awkward); ++i)
    bag.WriteProperty("d" + std::to_string(i), awkward[i], std::string("none"));
  for (size_t i = 0; i < std::size(texts); ++i)
    bag.WriteProperty("t" + std::to_string(i), texts[i], std::string("none"));
  bag.WriteProperty("i", int16_t{-5}, int16_t{0});
  const std::string path = TempPath("awkward");
  bag.Save(path);
  FilePropertyBag back;
  back.Load(path);
  for (size_t i = 0; i < std::size(awkward); ++i) {
    const double d = back.ReadProperty("d" + std::to_string(i), {}).AsDouble();
    // memcmp compares bits, so -0.0 coming back as 0.0 fails.
    EXPECT_EQ(std::memcmp(&d, &awkward[i], sizeof d), 0) << awkward[i];
  }
  for (size_t i = 0; i < std::size(texts); ++i)
    EXPECT_EQ(back.ReadProperty("t" + std::to_string(i), {}).AsText(), texts[i]);
  // The int16 keeps its type through the file, not just its value.
  EXPECT_EQ(back.ReadProperty("i", {}), Variant(int16_t{-5}));
  std::remove(path.c_str());
}

TEST(PropertyFile, ADamagedFileRaisesAndIsLeftAsItWas) {
  const std::string path = TempPath("damaged");
  // Each text must fail: a bad number, an unclosed string, an unknown escape, an unknown type, a
  // key given twice, no header line, and an empty file.
  const std::string damaged[] = {
      "# ravodur properties 1\nAcpuWait = double 1.5x\n",
      "# ravodur properties 1\nTxStr = text \"open\n",
      "# ravodur properties 1\nTxStr = text \"bad \\q escape\"\n",
      "# ravodur properties 1\nAcpuWait = float 2\n",
      "# ravodur properties 1\nAcpuWait = double 1\nAcpuWait = double 2\n",
      "AcpuWait = double 1\n",
      "",
  };
  for (const std::string& text : damaged) {
    { std::ofstream(path, std::ios::binary) << text; }
    FilePropertyBag bag;
    // A value put in before Load shows that a failed Load leaves the bag as it was rather than
    // clearing it.
    bag.WriteProperty("kept", int16_t{1}, int16_t{0});
    try {
      bag.Load(path);
      ADD_FAILURE() << "loaded: " << text;
    } catch (const Error& e) {
      EXPECT_EQ(e.Number(), errc::kPropertyFile);
      EXPECT_NE(std::string(e.what()).find("line "), std::string::npos) << e.what();
    }
    EXPECT_EQ(bag.ReadProperty("kept", {}), Variant(int16_t{1}));
    EXPECT_EQ(FileText(path), text);
  }
  std::remove(path.c_str());
}

TEST(Properties, AStoredAcpuWaitThatIsNoNumberIsDamageAndChangesNothing) {
  Kerrow k;
  k.AcpuWait(1.5);
  // AcpuWait stored as text must parse completely as a number. On failure nothing is applied, not
  // even the valid TxStr in the same bag.
  for (const char* text : {"abc", "12abc", ""}) {
    MemoryPropertyBag bag;
    bag.WriteProperty("AcpuWait", text, int16_t{0});
    bag.WriteProperty("TxStr", "FF", "0");
    EXPECT_EQ(testing::RaisedNumber([&] { k.UserControl_ReadProperties(bag); }),
              errc::kPropertyFile)
        << text;
    EXPECT_EQ(k.AcpuWait(), 1.5) << text;
    EXPECT_EQ(k.TxStr(), "0") << text;
  }
  MemoryPropertyBag numeric_text;
  // Spaces around a number are accepted: " 2.5 " reads as 2.5.
  numeric_text.WriteProperty("AcpuWait", " 2.5 ", int16_t{0});
  k.UserControl_ReadProperties(numeric_text);
  EXPECT_EQ(k.AcpuWait(), 2.5);
}

TEST(PropertyFile, ACrashBeforeTheRenameLeavesTheOldFile) {
  const std::string path = TempPath("crash");
  FilePropertyBag bag;
  bag.WriteProperty("AcpuWait", 1.5, int16_t{0});
  bag.Save(path);
  const std::string before = FileText(path);

  // A save that dies after writing its temporary file and before renaming.
  bag.WriteProperty("AcpuWait", 7.0, int16_t{0});
  // Writes the new content beside the target without renaming it; the test removes the returned
  // path itself, since no rename consumes it.
  const std::string temporary = util::WriteTemporary(path, bag.Serialize());

  EXPECT_EQ(FileText(path), before);
  FilePropertyBag reread;
  reread.Load(path);
  EXPECT_EQ(reread.ReadProperty("AcpuWait", {}), Variant(1.5));
  std::remove(temporary.c_str());
  std::remove(path.c_str());
}

}  // namespace
}  // namespace ravodur
