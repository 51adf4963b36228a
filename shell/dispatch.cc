// The member table of _Kerrow and calls by dispatch id.
#include "ravodur/dispatch.h"

#include <array>

#include "ravodur/error.h"
#include "ravodur/version.h"

namespace ravodur::dispatch {

namespace {

using VT = ValueType;

// Parameter lists, shared by members with the same shape.
constexpr Param kAdrSiz[] = {{"adr", VT::kText, true}, {"siz", VT::kInteger, true}};
// ReadBitCmd uses this list; its third argument must be an array of variants, which Call::Array
// checks before the command runs.
constexpr Param kAdrSizDt[] = {
    {"adr", VT::kText, true}, {"siz", VT::kInteger, true}, {"dt", VT::kVariantArray, true}};
constexpr Param kIndex[] = {{"index", VT::kInteger, true}};
constexpr Param kSiz[] = {{"siz", VT::kInteger, true}};
constexpr Param kIndexWord[] = {{"index", VT::kInteger, true}, {"dt", VT::kInteger, true}};
constexpr Param kIndexBit[] = {{"index", VT::kInteger, true}, {"dt", VT::kByte, true}};
constexpr Param kAdrSizText[] = {
    {"adr", VT::kText, true}, {"siz", VT::kInteger, true}, {"dt", VT::kText, true}};
constexpr Param kEndpoint[] = {
    {"ip", VT::kText, true}, {"port", VT::kLong, true}, {"myport", VT::kLong, true}};
constexpr Param kAcpuWait[] = {{"New_AcpuWait", VT::kDouble, false}};
constexpr Param kTxStr[] = {{"New_TxStr", VT::kText, false}};
constexpr Param kRxStr[] = {{"New_RxStr", VT::kText, false}};

// The dispatch ids that Invoke switches on. Each one must also appear in kMembers, because
// FindMember runs before the switch and throws for an id it cannot find.
enum Id : int32_t {
  kReadWordCmd = 0x60030003,
  kReadWord = 0x60030004,
  kReadString = 0x60030005,
  kReadBitCmd = 0x60030006,
  kReadBit = 0x60030007,
  kResizeWordData = 0x60030008,
  kWriteWord = 0x60030009,
  kWriteWordCmd = 0x6003000A,
  kResizeBitData = 0x6003000B,
  kWriteBit = 0x6003000C,
  kWriteBitCmd = 0x6003000D,
  kWriteString = 0x6003000E,
  kInitUDP = 0x6003000F,
  kCloseUDP = 0x60030010,
  kUDPErrm = 0x60030011,
  kUDPErrn = 0x60030012,
  kAcpuWaitId = 0x68030002,
  kTxStrId = 0x68030001,
  kRxStrId = 0x68030000,
};

// GetIDOfName and FindMember scan this table in order and return the first match, so names and
// dispids must stay unique. An empty parameter list makes Call require exactly zero arguments for
// a method. The three rows whose fourth field is true are the properties, and Call counts their
// arguments by get or let rather than by this list.
const std::array<Member, 19> kMembers = {{
    {1, "ReadWordCmd", kReadWordCmd, false, true, kAdrSiz, VT::kVariant},
    {2, "ReadWord", kReadWord, false, true, kIndex, VT::kInteger},
    {3, "ReadString", kReadString, false, true, kAdrSiz, VT::kText},
    {4, "ReadBitCmd", kReadBitCmd, false, true, kAdrSizDt, VT::kVariant},
    {5, "ReadBit", kReadBit, false, true, kIndex, VT::kByte},
    {6, "ResizeWordData", kResizeWordData, false, true, kSiz, VT::kNone},
    {7, "WriteWord", kWriteWord, false, true, kIndexWord, VT::kNone},
    {8, "WriteWordCmd", kWriteWordCmd, false, true, kAdrSiz, VT::kVariant},
    {9, "ResizeBitData", kResizeBitData, false, true, kSiz, VT::kNone},
    {10, "WriteBit", kWriteBit, false, true, kIndexBit, VT::kNone},
    {11, "WriteBitCmd", kWriteBitCmd, false, true, kAdrSiz, VT::kVariant},
    {12, "WriteString", kWriteString, false, true, kAdrSizText, VT::kVariant},
    {13, "InitUDP", kInitUDP, false, true, kEndpoint, VT::kVariant},
    {14, "CloseUDP", kCloseUDP, false, true, {}, VT::kNone},
    {15, "UDPErrm", kUDPErrm, false, true, {}, VT::kText},
    {16, "UDPErrn", kUDPErrn, false, true, {}, VT::kInteger},
    {17, "AcpuWait", kAcpuWaitId, true, true, kAcpuWait, VT::kDouble},
    {18, "TxStr", kTxStrId, true, false, kTxStr, VT::kText},
    {19, "RxStr", kRxStrId, true, false, kRxStr, VT::kText},
}};

// component.cc's Entries writes one registry file per element here, named by the second field and
// holding the first as its name.
constexpr Interface kInterfaces[] = {
    {"_Kerrow", "{6199107B-B341-4857-8F6C-BBCB412614E4}",
     kFlagHidden | kFlagDual | kFlagNonExtensible | kFlagOleAutomation | kFlagDispatchable, false},
    {"__Kerrow", "{9561ACA2-AAC4-464D-AB77-286BA5D06270}", kFlagHidden | kFlagDispatchable, true},
};

// component.cc reads this record by field. Both class files get the version as "major.minor", and
// the fourth value is written in the lcid line as four upper-case hex digits through "%04X".
const TypeLibrary kTypeLibrary = {
    "Ravodur",
    "Ravodur",
    "{F6879EE1-2DC0-4AC5-BF16-2B8DD1FC8BAD}",
    RAVODUR_VERSION_MAJOR,
    RAVODUR_VERSION_MINOR,
    0x0409,
    kFlagControl,
    "Kerrow",
    "{0433D639-6D1A-424E-AEFE-FD96F7345FE4}",
    kFlagControl,
    kInterfaces,
};

// Calls with the member's parameters converted from the caller's variants.
class Call {
 public:
  // A property accepts a get or a let, and a method accepts a method call or a get. For example, a
  // get sent to ReadWord passes the check, but a let sent to it throws kBadMember.
  Call(const Member& m, int kind, std::span<Variant> args) : args_(args) {
    const int allowed = m.is_property ? (kPropertyGet | kPropertyLet) : (kMethod | kPropertyGet);
    if ((kind & allowed) == 0)
      throw Error(errc::kBadMember, std::string("cannot call ") + m.name + " this way");
    // A kind carrying both the get and the let flag on a property counts as a let.
    let_ = m.is_property && (kind & kPropertyLet) != 0;
    // Properties take no arguments when read and one when set, whatever their parameter list says.
    // For example, a let of AcpuWait expects 1, and ReadBitCmd expects 3.
    const size_t expected = m.is_property ? (let_ ? 1 : 0) : m.params.size();
    if (args.size() != expected) {
      throw Error(errc::kWrongArgumentCount, std::string(m.name) + " takes " +
                                                 std::to_string(expected) + " argument(s), not " +
                                                 std::to_string(args.size()));
    }
  }

  bool let() const { return let_; }
  // Each accessor converts only when it is called, so a bad argument throws whatever error
  // Variant's conversion raises, at the point the member reads it.
  std::string Text(size_t i) const { return args_[i].ToText(); }
  int16_t Integer(size_t i) const { return args_[i].ToInteger(); }
  int32_t Long(size_t i) const { return args_[i].ToLong(); }
  uint8_t Byte(size_t i) const { return args_[i].ToByte(); }
  double Double(size_t i) const { return args_[i].ToDouble(); }
  // The argument is returned by reference into the caller's span; it is not copied.
  const Variant& Array(size_t i) const {
    // An array parameter takes an array, as a scripting host checks.
    if (args_[i].type() != Variant::Type::kArray) {
      throw Error(errc::kTypeMismatch, "Type mismatch: an array of variants is expected");
    }
    return args_[i];
  }
  // Writes a normalised count back into the caller's variable.
  void Return(size_t i, int16_t value) { args_[i] = Variant(value); }

 private:
  // A view of the caller's variants. Return writes through it, so the caller's array must outlive
  // the Call.
  std::span<Variant> args_;
  bool let_ = false;
};

// Runs a PLC command that normalises its count in place. The count is
// written back even when the command raises after normalising it, as the
// C++ call leaves it in the caller's variable.
template <typename F>
Variant WithCount(Call& call, F&& command) {
  // The address is converted before the command runs, so a text conversion failure throws before
  // any count is written back.
  const std::string adr = call.Text(0);
  int16_t siz = call.Integer(1);
  try {
    // The command receives siz by reference and may change it. For example, a count the command
    // normalises from 0 to 1 comes back to the caller as 1.
    Variant result = command(adr, siz);
    call.Return(1, siz);
    return result;
  } catch (...) {
    // The count is stored back before the exception continues, so the caller's variable holds the
    // normalised count even on failure.
    call.Return(1, siz);
    throw;
  }
}

}  // namespace

const TypeLibrary& GetTypeLibrary() {
  return kTypeLibrary;
}

std::span<const Member> Members() {
  return kMembers;
}

// The comparison is exact and case-sensitive, and the lookup is linear over the 19 members.
// Returns kUnknownId when no name matches.
int32_t GetIDOfName(std::string_view name) {
  for (const Member& m : kMembers)
    if (name == m.name) return m.dispid;
  return kUnknownId;
}

const Member* FindMember(int32_t dispid) {
  for (const Member& m : kMembers)
    if (m.dispid == dispid) return &m;
  return nullptr;
}

// Control goes from FindMember to Call, which checks the kind and the argument count, and then to
// the case below. Each case converts its arguments and calls the Kerrow member of the same name.
// Members with no result return an empty Variant.
Variant Invoke(Kerrow& k, int32_t dispid, int kind, std::span<Variant> args) {
  const Member* member = FindMember(dispid);
  if (member == nullptr)
    throw Error(errc::kBadMember, "no member with dispatch id " + std::to_string(dispid));
  Call call(*member, kind, args);
  switch (dispid) {
    case kReadWordCmd:
      return WithCount(call, [&](const std::string& a, int16_t& s) { return k.ReadWordCmd(a, s); });
    case kReadWord:
      return k.ReadWord(call.Integer(0));
    case kReadString:
      return k.ReadString(call.Text(0), call.Integer(1));
    // dt is checked before WithCount, so a non-array argument throws before the count is read or
    // written back.
    case kReadBitCmd: {
      const Variant& dt = call.Array(2);
      return WithCount(call,
                       [&](const std::string& a, int16_t& s) { return k.ReadBitCmd(a, s, dt); });
    }
    case kReadBit:
      return k.ReadBit(call.Integer(0));
    case kResizeWordData:
      k.ResizeWordData(call.Integer(0));
      return {};
    case kWriteWord:
      k.WriteWord(call.Integer(0), call.Integer(1));
      return {};
    case kWriteWordCmd:
      return WithCount(call,
                       [&](const std::string& a, int16_t& s) { return k.WriteWordCmd(a, s); });
    case kResizeBitData:
      k.ResizeBitData(call.Integer(0));
      return {};
    case kWriteBit:
      k.WriteBit(call.Integer(0), call.Byte(1));
      return {};
    case kWriteBitCmd:
      return WithCount(call, [&](const std::string& a, int16_t& s) { return k.WriteBitCmd(a, s); });
    case kWriteString:
      return k.WriteString(call.Text(0), call.Integer(1), call.Text(2));
    case kInitUDP:
      return k.InitUDP(call.Text(0), call.Long(1), call.Long(2));
    case kCloseUDP:
      k.CloseUDP();
      return {};
    case kUDPErrm:
      return k.UDPErrm();
    case kUDPErrn:
      return k.UDPErrn();
    case kAcpuWaitId:
      // For each of the three properties, a get returns the current value and a let stores
      // argument 0.
      if (!call.let()) return k.AcpuWait();
      k.AcpuWait(call.Double(0));
      return {};
    case kTxStrId:
      if (!call.let()) return k.TxStr();
      k.TxStr(call.Text(0));
      return {};
    case kRxStrId:
      if (!call.let()) return k.RxStr();
      k.RxStr(call.Text(0));
      return {};
  }
  // This is reached only if a row of kMembers has a dispid with no case above.
  throw Error(errc::kBadMember, "no member with dispatch id " + std::to_string(dispid));
}

}  // namespace ravodur::dispatch
