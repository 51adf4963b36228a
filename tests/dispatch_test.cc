// The dispatch surface, the C interface and the component entry points.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ravodur/dispatch.h"
#include "ravodur/error.h"
#include "ravodur/ravodur.h"
#include "ravodur/version.h"
#include "tests/fakes.h"

namespace ravodur {
namespace {

using dispatch::GetIDOfName;
using dispatch::Invoke;
using dispatch::kMethod;
using dispatch::kPropertyGet;
using dispatch::kPropertyLet;

// Members() lists all nineteen members in interface order, with a 1-based order, and the three
// properties last though their ids are lower. Name lookup is case-sensitive: the lower-case name
// yields kUnknownId.
TEST(Dispatch, TheMemberTableIsInInterfaceOrderWithItsIds) {
  const std::pair<const char*, int32_t> expected[] = {
      {"ReadWordCmd", 0x60030003}, {"ReadWord", 0x60030004},     {"ReadString", 0x60030005},
      {"ReadBitCmd", 0x60030006},  {"ReadBit", 0x60030007},      {"ResizeWordData", 0x60030008},
      {"WriteWord", 0x60030009},   {"WriteWordCmd", 0x6003000A}, {"ResizeBitData", 0x6003000B},
      {"WriteBit", 0x6003000C},    {"WriteBitCmd", 0x6003000D},  {"WriteString", 0x6003000E},
      {"InitUDP", 0x6003000F},     {"CloseUDP", 0x60030010},     {"UDPErrm", 0x60030011},
      {"UDPErrn", 0x60030012},     {"AcpuWait", 0x68030002},     {"TxStr", 0x68030001},
      {"RxStr", 0x68030000},
  };
  const auto members = dispatch::Members();
  ASSERT_EQ(members.size(), std::size(expected));
  for (size_t i = 0; i < members.size(); ++i) {
    EXPECT_STREQ(members[i].name, expected[i].first);
    EXPECT_EQ(members[i].dispid, expected[i].second) << expected[i].first;
    EXPECT_EQ(members[i].order, static_cast<int>(i + 1));
    EXPECT_EQ(GetIDOfName(expected[i].first), expected[i].second);
  }
  EXPECT_EQ(GetIDOfName("readwordcmd"), dispatch::kUnknownId);
  // members[12] is InitUDP, whose third parameter is myport, and members[17] is TxStr, which is
  // hidden from browsing.
  EXPECT_STREQ(members[12].params[2].name, "myport");
  EXPECT_FALSE(members[17].browsable);

  // The library names the class Kerrow without the can-create flag. Its first interface is the
  // dual _Kerrow, and the second is a source interface.
  const auto& lib = dispatch::GetTypeLibrary();
  EXPECT_STREQ(lib.name, "Ravodur");
  EXPECT_STREQ(lib.help_string, "Ravodur");
  EXPECT_EQ(lib.major_version, 1);
  EXPECT_EQ(lib.minor_version, 0);
  EXPECT_EQ(lib.lcid, 0x0409);
  EXPECT_STREQ(lib.class_name, "Kerrow");
  EXPECT_EQ(lib.class_flags & dispatch::kFlagCanCreate, 0u);
  ASSERT_EQ(lib.interfaces.size(), 2u);
  EXPECT_STREQ(lib.interfaces[0].name, "_Kerrow");
  EXPECT_TRUE(lib.interfaces[0].flags & dispatch::kFlagDual);
  EXPECT_TRUE(lib.interfaces[1].is_source);
}

class DispatchCalls : public ::testing::Test {
 protected:
  // args is taken by reference, so values Invoke writes back into by-reference arguments land in
  // the caller's vector. The rvalue overload below suits literal lists whose write-backs go
  // unchecked.
  Variant Call(const char* name, std::vector<Variant>& args, int kind = kMethod) {
    return Invoke(k, GetIDOfName(name), kind, args);
  }
  Variant Call(const char* name, std::vector<Variant>&& args = {}, int kind = kMethod) {
    return Call(name, args, kind);
  }

  testing::FakeControl fx;
  Kerrow& k = *fx.control;
};

TEST_F(DispatchCalls, EveryMemberIsReachedWithItsArgumentsByReference) {
  // Buffers and properties.
  Call("ResizeWordData", {int16_t{2}});
  Call("WriteWord", {int16_t{2}, int16_t{-7}});
  EXPECT_EQ(Call("ReadWord", {int16_t{2}}), Variant(int16_t{-7}));
  Call("ResizeBitData", {"3"});  // texts convert as a scripting host converts them
  Call("WriteBit", {int16_t{3}, uint8_t{1}});
  // ReadBit accepts an int32_t index and returns the cell as uint8_t, while ReadWord returns
  // int16_t.
  EXPECT_EQ(Call("ReadBit", {int32_t{3}}), Variant(uint8_t{1}));
  Call("AcpuWait", {2.5}, kPropertyLet);
  EXPECT_EQ(Call("AcpuWait", {}, kPropertyGet), Variant(2.5));
  Call("RxStr", {"AB"}, kPropertyLet);
  EXPECT_EQ(Call("RxStr", {}, kPropertyGet), Variant("AB"));
  Call("TxStr", {"CD"}, kPropertyLet);
  EXPECT_EQ(Call("TxStr", {}, kPropertyGet), Variant("CD"));

  // Endpoint.
  EXPECT_TRUE(Call("InitUDP", {"127.0.0.1", int32_t{5000}, int16_t{7}}).IsEmpty());
  // InitUDP returns an empty Variant. The fake endpoint records the host, port and local port it
  // was given, and CloseUDP clears the host.
  EXPECT_EQ(fx.endpoint->port, 5000);
  EXPECT_EQ(fx.endpoint->local_port, 7);
  Call("CloseUDP");
  EXPECT_EQ(fx.endpoint->host, "");

  // PLC commands: the normalised siz comes back in the caller's variable.
  fx.AnswerWith("81 00 34 12");
  // 300 comes back as 0, -4 and -1 come back as 1, and 1000 as 0. The dt array given to ReadBitCmd
  // comes back unchanged.
  std::vector<Variant> args = {"D100", int16_t{300}};
  EXPECT_EQ(Call("ReadWordCmd", args), 1);
  EXPECT_EQ(args[1], Variant(int16_t{0}));
  fx.AnswerWith("83 00");
  args = {"D0", int16_t{-4}};
  EXPECT_EQ(Call("WriteWordCmd", args), 1);
  EXPECT_EQ(args[1], Variant(int16_t{1}));
  fx.AnswerWith("80 00 10");
  const Variant dt(Variant::Array{Variant(int16_t{5})});
  args = {"M0", int16_t{-1}, dt};
  EXPECT_EQ(Call("ReadBitCmd", args), 1);
  EXPECT_EQ(args[1], Variant(int16_t{1}));
  EXPECT_EQ(args[2], dt);
  fx.AnswerWith("82 00");
  args = {"M0", int16_t{1000}};
  EXPECT_EQ(Call("WriteBitCmd", args), 1);
  EXPECT_EQ(args[1], Variant(int16_t{0}));
  fx.AnswerWith("83 00");
  args = {"D0", int16_t{3}, "AB"};
  EXPECT_EQ(Call("WriteString", args), 1);
  EXPECT_EQ(args[1], Variant(int16_t{3})) << "the string commands leave siz alone";
  // ReadString stops at the first zero, giving HI from a size of 4.
  fx.AnswerWith("81 00 48 49 00 00");
  EXPECT_EQ(Call("ReadString", {"D0", int16_t{4}}), Variant("HI"));
  // Status 5B fails the read. It returns 0 without raising, and UDPErrn and UDPErrm then describe
  // the failure.
  fx.AnswerWith("81 5B");
  EXPECT_EQ(Call("ReadWordCmd", {"D0", int16_t{1}}), 0);
  EXPECT_EQ(Call("UDPErrn"), Variant(int16_t{-1}));
  EXPECT_EQ(Call("UDPErrm").AsText().substr(0, 3), "\xEF\xBC\xB0");
}

TEST_F(DispatchCalls, MisuseAndRaisedErrorsReachTheCallerWithTheirNumbers) {
  // The raised numbers: 6 for an address or size that overflows (40000 exceeds int16_t's 32767
  // even when passed as int32_t), 9 for a negative size, 13 for an array where a number is needed,
  // 450 for too few or too many arguments, and 438 for a property called as a method or an unknown
  // dispid.
  EXPECT_EQ(testing::RaisedNumber([&] { Call("ReadWordCmd", {"D40000", int16_t{1}}); }), 6);
  EXPECT_EQ(testing::RaisedNumber([&] { Call("ResizeWordData", {int32_t{40000}}); }), 6);
  EXPECT_EQ(testing::RaisedNumber([&] { Call("ResizeWordData", {int16_t{-1}}); }), 9);
  EXPECT_EQ(testing::RaisedNumber([&] { Call("ReadWord", {Variant(Variant::Array{})}); }), 13);
  EXPECT_EQ(testing::RaisedNumber([&] { Call("ReadWord", {}); }), 450);
  EXPECT_EQ(testing::RaisedNumber([&] { Call("CloseUDP", {int16_t{1}}); }), 450);
  EXPECT_EQ(testing::RaisedNumber([&] { Call("AcpuWait", {1.0}, kMethod); }), 438);
  std::vector<Variant> none;
  EXPECT_EQ(testing::RaisedNumber([&] { Invoke(k, 0x12345, kMethod, none); }), 438);
}

TEST_F(DispatchCalls, ACountNormalisedBeforeARaiseIsWrittenBack) {
  // The tick count overflows after the count was normalised; a failing send
  // raises after it too. The caller's variable holds the normalised count,
  // as the C++ call leaves it.
  k.AcpuWait(10000);
  std::vector<Variant> args = {"D0", int16_t{300}};
  // RaisedNumber gives the number raised, or 0 when nothing is. For a system error it is the errno
  // value itself.
  EXPECT_EQ(testing::RaisedNumber([&] { Call("ReadWordCmd", args); }), 6);
  EXPECT_EQ(args[1], Variant(int16_t{0}));
  k.AcpuWait(0);
  // on_send makes the endpoint throw on the first frame, so the raise happens after the count -2
  // was already made 1.
  fx.endpoint->on_send = [](const std::vector<uint8_t>&) {
    throw Error(ENETUNREACH, std::system_category(), "send");
  };
  args = {"M0", int16_t{-2}, Variant(Variant::Array{})};
  EXPECT_EQ(testing::RaisedNumber([&] { Call("ReadBitCmd", args); }), ENETUNREACH);
  EXPECT_EQ(args[1], Variant(int16_t{1}));
}

TEST_F(DispatchCalls, ArgumentsThatDoNotConvertAreATypeMismatch) {
  fx.AnswerWith("80 00 10");
  // dt of ReadBitCmd is an array of variants; a scalar is refused.
  for (const Variant& dt : {Variant(int16_t{1}), Variant("x"), Variant()}) {
    EXPECT_EQ(testing::RaisedNumber([&] { Call("ReadBitCmd", {"M0", int16_t{1}, dt}); }), 13);
  }
  // Texts for numbers convert only when they are numbers.
  for (const char* text : {"abc", "12abc", "", "1e", "0x10", "- 1"}) {
    EXPECT_EQ(testing::RaisedNumber([&] { Call("ReadWord", {text}); }), 13) << text;
  }
  // Surrounding spaces, a sign, an exponent and a leading point are accepted. For example, -1.5e1
  // is -15, so ReadWord returns without raising.
  for (const char* text : {" 12 ", "+3", "-1.5e1", ".5"}) {
    EXPECT_EQ(testing::RaisedNumber([&] { Call("ReadWord", {text}); }), 0) << text;
  }
  // No conversion failure ever reaches the endpoint.
  EXPECT_TRUE(fx.endpoint->sent.empty());
}

// Both calls return 0 on success or the number raised, and ravodur_invoke takes the id that
// ravodur_dispid finds by name. A live control keeps DllCanUnloadNow at S_FALSE.
TEST(CInterface, CallsByNameAndReportsRaisedErrors) {
  ravodur_control* k = ravodur_create();
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(DllCanUnloadNow(), RAVODUR_S_FALSE) << "a control is alive";

  ravodur_value size[1] = {RAVODUR_INTEGER_VALUE(2)};
  EXPECT_EQ(ravodur_invoke_name(k, "ResizeWordData", RAVODUR_METHOD, size, 1, nullptr), 0);
  ravodur_value write[2] = {RAVODUR_INTEGER_VALUE(1), RAVODUR_INTEGER_VALUE(42)};
  EXPECT_EQ(ravodur_invoke(k, ravodur_dispid("WriteWord"), RAVODUR_METHOD, write, 2, nullptr), 0);
  ravodur_value read[1] = {RAVODUR_INTEGER_VALUE(1)};
  ravodur_value result{};
  EXPECT_EQ(ravodur_invoke_name(k, "ReadWord", RAVODUR_METHOD, read, 1, &result), 0);
  EXPECT_EQ(result.type, RAVODUR_INTEGER);
  EXPECT_EQ(result.u.integer, 42);

  // A fresh control's TxStr reads as "0". ravodur_value_clear turns the text result back into
  // RAVODUR_EMPTY.
  EXPECT_EQ(ravodur_invoke_name(k, "TxStr", RAVODUR_PROPERTY_GET, nullptr, 0, &result), 0);
  ASSERT_EQ(result.type, RAVODUR_TEXT);
  EXPECT_STREQ(result.u.text, "0");
  ravodur_value_clear(&result);
  EXPECT_EQ(result.type, RAVODUR_EMPTY);

  ravodur_value bad[2] = {RAVODUR_TEXT_VALUE("D99999"), RAVODUR_INTEGER_VALUE(1)};
  // The overflow returns 6, and ravodur_last_error and ravodur_last_error_category then report its
  // message and the library category. An unknown name returns 438, as an unknown dispid does.
  EXPECT_EQ(ravodur_invoke_name(k, "ReadWordCmd", RAVODUR_METHOD, bad, 2, &result), 6);
  EXPECT_NE(std::string(ravodur_last_error(k)).find("Overflow"), std::string::npos);
  EXPECT_EQ(ravodur_last_error_category(k), RAVODUR_CATEGORY_LIBRARY);
  EXPECT_EQ(ravodur_invoke_name(k, "NoSuchMember", RAVODUR_METHOD, nullptr, 0, nullptr), 438);

  // Once the last control is destroyed, DllCanUnloadNow gives S_OK. A null control returns
  // RAVODUR_ERROR_NO_CONTROL rather than a raised number.
  ravodur_destroy(k);
  EXPECT_EQ(DllCanUnloadNow(), RAVODUR_S_OK);
  EXPECT_EQ(
      ravodur_invoke(nullptr, ravodur_dispid("CloseUDP"), RAVODUR_METHOD, nullptr, 0, nullptr),
      RAVODUR_ERROR_NO_CONTROL);
}

TEST(CInterface, ErrorsCarryTheirCategoryAndCountsGoBackOnlyIntoIntegers) {
  ravodur_control* k = ravodur_create();
  // A refused bind is the system's EACCES (13), not the library's 13.
  ravodur_value aim[3] = {RAVODUR_TEXT_VALUE("127.0.0.1"), RAVODUR_LONG_VALUE(9),
                          RAVODUR_LONG_VALUE(70000)};
  // InitUDP accepts the local port 70000. The read then fails with the system's EINVAL, and the
  // category tells that apart from the library's own 13 for the type mismatch that follows.
  ASSERT_EQ(ravodur_invoke_name(k, "InitUDP", RAVODUR_METHOD, aim, 3, nullptr), 0);
  ravodur_value read[2] = {RAVODUR_TEXT_VALUE("D0"), RAVODUR_INTEGER_VALUE(1)};
  EXPECT_EQ(ravodur_invoke_name(k, "ReadWordCmd", RAVODUR_METHOD, read, 2, nullptr), EINVAL);
  EXPECT_EQ(ravodur_last_error_category(k), RAVODUR_CATEGORY_SYSTEM);
  ravodur_value mismatch[1] = {RAVODUR_TEXT_VALUE("abc")};
  EXPECT_EQ(ravodur_invoke_name(k, "ReadWord", RAVODUR_METHOD, mismatch, 1, nullptr), 13);
  EXPECT_EQ(ravodur_last_error_category(k), RAVODUR_CATEGORY_LIBRARY);

  // A count given as text or as a long stays the caller's; an integer one
  // takes the normalised count. Nothing answers, so the reads time out fast.
  ravodur_value wait[1] = {RAVODUR_DOUBLE_VALUE(-1)};
  ASSERT_EQ(ravodur_invoke_name(k, "AcpuWait", RAVODUR_PROPERTY_LET, wait, 1, nullptr), 0);
  aim[2] = RAVODUR_LONG_VALUE(0);
  ASSERT_EQ(ravodur_invoke_name(k, "InitUDP", RAVODUR_METHOD, aim, 3, nullptr), 0);
  // The count "300" given as text acts as a count, yet the argument keeps its text type and its
  // pointer. The long keeps 300, and only the integer receives the normalised 0.
  char text[] = "300";
  ravodur_value as_text[2] = {RAVODUR_TEXT_VALUE("D0"), RAVODUR_TEXT_VALUE(text)};
  EXPECT_EQ(ravodur_invoke_name(k, "ReadWordCmd", RAVODUR_METHOD, as_text, 2, nullptr), 0);
  EXPECT_EQ(as_text[1].type, RAVODUR_TEXT);
  EXPECT_EQ(as_text[1].u.text, text);
  ravodur_value as_long[2] = {RAVODUR_TEXT_VALUE("D0"), RAVODUR_LONG_VALUE(300)};
  EXPECT_EQ(ravodur_invoke_name(k, "ReadWordCmd", RAVODUR_METHOD, as_long, 2, nullptr), 0);
  EXPECT_EQ(as_long[1].type, RAVODUR_LONG);
  EXPECT_EQ(as_long[1].u.long_value, 300);
  ravodur_value as_integer[2] = {RAVODUR_TEXT_VALUE("D0"), RAVODUR_INTEGER_VALUE(300)};
  EXPECT_EQ(ravodur_invoke_name(k, "ReadWordCmd", RAVODUR_METHOD, as_integer, 2, nullptr), 0);
  EXPECT_EQ(as_integer[1].u.integer, 0);
  ravodur_destroy(k);
}

TEST(Component, ClassFactoryCreatesControlsAndLocksTheServer) {
  const char* clsid = dispatch::GetTypeLibrary().clsid;
  void* object = nullptr;
  // An unknown class id gives CLASSNOTAVAILABLE. The right class asked for any interface but the
  // class factory gives NOINTERFACE.
  EXPECT_EQ(DllGetClassObject("{00000000-0000-0000-0000-000000000000}", RAVODUR_IID_ICLASSFACTORY,
                              &object),
            RAVODUR_CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(DllGetClassObject(clsid, "{00000000-0000-0000-C000-000000000046}", &object),
            RAVODUR_E_NOINTERFACE);
  ASSERT_EQ(DllGetClassObject(clsid, RAVODUR_IID_ICLASSFACTORY, &object), RAVODUR_S_OK);
  auto* factory = static_cast<ravodur_class_factory*>(object);
  // A control made by the factory holds the library as a live control does. lock_server(1) and
  // lock_server(0) raise and lower a separate lock count that holds it too.
  ravodur_control* k = factory->create_instance();
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(DllCanUnloadNow(), RAVODUR_S_FALSE);
  ravodur_destroy(k);
  factory->lock_server(1);
  EXPECT_EQ(DllCanUnloadNow(), RAVODUR_S_FALSE);
  factory->lock_server(0);
  EXPECT_EQ(DllCanUnloadNow(), RAVODUR_S_OK);

  // Extra unlocks from many threads at once never drive the count below 0:
  // one lock afterwards still holds the library.
  factory->lock_server(1);
  // Eight threads make 1000 unlocks each against a single lock. The count stops at 0, so one later
  // lock is enough to give S_FALSE again.
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) factory->lock_server(0);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(DllCanUnloadNow(), RAVODUR_S_OK);
  factory->lock_server(1);
  EXPECT_EQ(DllCanUnloadNow(), RAVODUR_S_FALSE);
  factory->lock_server(0);

  // The version record holds fixed text, product name and language, and Version returns the same
  // string as ravodur_version.
  const ravodur_version_record* v = ravodur_get_version_record();
  EXPECT_STREQ(v->version_text, "1.00");
  EXPECT_STREQ(v->product_name, "Ravodur");
  EXPECT_EQ(v->language, 0x0411);
  EXPECT_EQ(v->self_registering, 1);
  EXPECT_STREQ(ravodur_version(), "1.0.0");
  EXPECT_STREQ(Version(), ravodur_version());
}

TEST(Component, RegistrationRoundTripsInARegistryDirectory) {
  namespace fs = std::filesystem;
  // RAVODUR_REGISTRY points registration at a directory under the test temp dir, named with the
  // process id, where a foreign CLSID entry already exists.
  const fs::path dir = fs::path(::testing::TempDir()) / ("registry_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "CLSID");
  std::ofstream(dir / "CLSID" / "{someone-else}") << "name=Other\n";
  setenv("RAVODUR_REGISTRY", dir.c_str(), 1);

  // Registration writes a CLSID file of key=value lines naming Kerrow, its typelib id and a server
  // path starting with "/", plus TypeLib and Interface entries.
  ASSERT_EQ(DllRegisterServer(), RAVODUR_S_OK);
  const auto& lib = dispatch::GetTypeLibrary();
  std::stringstream entry;
  entry << std::ifstream(dir / "CLSID" / lib.clsid).rdbuf();
  EXPECT_NE(entry.str().find("name=Kerrow\n"), std::string::npos) << entry.str();
  EXPECT_NE(entry.str().find(std::string("typelib=") + lib.libid), std::string::npos);
  EXPECT_NE(entry.str().find("server=/"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir / "TypeLib" / lib.libid));
  EXPECT_TRUE(fs::exists(dir / "Interface" / lib.interfaces[0].iid));

  // Unregistration removes this class's CLSID file and the whole TypeLib and Interface
  // directories, and leaves the foreign file in place.
  ASSERT_EQ(DllUnregisterServer(), RAVODUR_S_OK);
  EXPECT_FALSE(fs::exists(dir / "CLSID" / lib.clsid));
  EXPECT_FALSE(fs::exists(dir / "TypeLib"));
  EXPECT_FALSE(fs::exists(dir / "Interface"));
  EXPECT_TRUE(fs::exists(dir / "CLSID" / "{someone-else}")) << "only our own entries go";
  unsetenv("RAVODUR_REGISTRY");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ravodur
