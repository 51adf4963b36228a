// The control's dispatch surface: type information, the member table of the
// interface _Kerrow, and calls by dispatch id with arguments passed by
// reference, for scripting hosts and other languages.
//
//   ravodur::Kerrow k;
//   std::vector<ravodur::Variant> args = {"D100", int16_t{300}};
//   Variant r = ravodur::dispatch::Invoke(k, ravodur::dispatch::GetIDOfName("ReadWordCmd"),
//                                         ravodur::dispatch::kMethod, args);
//   // args[1] now holds the normalised count 0.
#ifndef RAVODUR_DISPATCH_H_
#define RAVODUR_DISPATCH_H_

#include <cstdint>
#include <span>
#include <string_view>

#include "ravodur/export.h"
#include "ravodur/kerrow.h"
#include "ravodur/variant.h"

namespace ravodur::dispatch {

// No member has this id.
inline constexpr int32_t kUnknownId = -1;

// Kinds of call, as flags: a method call may also be made as a property get.
enum InvokeKind : int {
  kMethod = 1,
  kPropertyGet = 2,
  kPropertyLet = 4,
};

enum class ValueType { kNone, kInteger, kLong, kByte, kDouble, kText, kVariant, kVariantArray };

struct Param {
  const char* name;
  ValueType type;
  bool by_ref;  // in/out: the member may change the caller's variable
};

struct Member {
  int order;  // position in the interface, from 1
  const char* name;
  int32_t dispid;
  bool is_property;  // a property get/let pair rather than a method
  bool browsable;    // shown in a property browser
  std::span<const Param> params;
  ValueType result;
};

// Library flags, class flags and interface flags, as a type library has them.
enum TypeFlags : unsigned {
  kFlagControl = 0x20,  // a library holding controls, or a control class
  kFlagHidden = 0x10,   // not shown to users browsing types
  kFlagDual = 0x40,     // callable through dispatch and its vtable
  kFlagNonExtensible = 0x80,
  kFlagOleAutomation = 0x100,
  kFlagDispatchable = 0x1000,
  kFlagCanCreate = 0x02,  // absent from Kerrow: it lives on a host's form
};

struct Interface {
  const char* name;
  const char* iid;
  unsigned flags;
  bool is_source;  // the event interface
};

struct TypeLibrary {
  const char* name;         // "Ravodur"
  const char* help_string;  // "Ravodur"
  const char* libid;
  uint16_t major_version;  // 1
  uint16_t minor_version;  // 0
  uint16_t lcid;           // 0x0409
  unsigned flags;          // kFlagControl
  const char* class_name;  // "Kerrow"
  const char* clsid;
  unsigned class_flags;                   // kFlagControl, not kFlagCanCreate
  std::span<const Interface> interfaces;  // _Kerrow (default), __Kerrow (source)
};

RAVODUR_EXPORT const TypeLibrary& GetTypeLibrary();

// The members of _Kerrow in interface order.
RAVODUR_EXPORT std::span<const Member> Members();

// The id of the member called name (exact case), or kUnknownId.
RAVODUR_EXPORT int32_t GetIDOfName(std::string_view name);

// The member with that id, or nullptr.
RAVODUR_EXPORT const Member* FindMember(int32_t dispid);

// Calls the member dispid on control. args are the caller's variables, in
// the member's parameter order; an in/out count that the control normalises
// is written back into its variable. Arguments are converted to the
// parameter types as a scripting host converts them (Error 13 or 6 when they
// do not convert). Raises Error 438 for an unknown id or a kind of call the
// member does not take, 450 for the wrong number of arguments, and whatever
// the member itself raises.
RAVODUR_EXPORT Variant Invoke(Kerrow& control, int32_t dispid, int kind, std::span<Variant> args);

}  // namespace ravodur::dispatch

#endif  // RAVODUR_DISPATCH_H_
