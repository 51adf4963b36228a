// The C interface: controls behind an opaque handle, called by dispatch id.
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "ravodur/dispatch.h"
#include "ravodur/error.h"
#include "ravodur/kerrow.h"
#include "ravodur/ravodur.h"

// The C header's error numbers are the library's.
static_assert(RAVODUR_ERROR_INVALID_ARGUMENT == ravodur::errc::kInvalidArgument);
static_assert(RAVODUR_ERROR_OVERFLOW == ravodur::errc::kOverflow);
static_assert(RAVODUR_ERROR_SUBSCRIPT_OUT_OF_RANGE == ravodur::errc::kSubscriptOutOfRange);
static_assert(RAVODUR_ERROR_TYPE_MISMATCH == ravodur::errc::kTypeMismatch);
static_assert(RAVODUR_ERROR_DESIGN_TIME_SET == ravodur::errc::kDesignTimeSet);
static_assert(RAVODUR_ERROR_BAD_MEMBER == ravodur::errc::kBadMember);
static_assert(RAVODUR_ERROR_WRONG_ARGUMENT_COUNT == ravodur::errc::kWrongArgumentCount);
static_assert(RAVODUR_ERROR_COMMAND_IN_PROGRESS == ravodur::errc::kCommandInProgress);
static_assert(RAVODUR_ERROR_ENDPOINT_CLOSED == ravodur::errc::kEndpointClosed);
static_assert(RAVODUR_ERROR_HOST_NOT_FOUND == ravodur::errc::kHostNotFound);
static_assert(RAVODUR_ERROR_PROPERTY_FILE == ravodur::errc::kPropertyFile);
static_assert(RAVODUR_ERROR_NO_CONTROL == ravodur::errc::kNoControl);
static_assert(RAVODUR_ERROR_INTERNAL == ravodur::errc::kInternal);
static_assert(RAVODUR_ERROR_REPLY_TIMEOUT == ravodur::errc::kReplyTimeout);
static_assert(RAVODUR_ERROR_END_CODE == ravodur::errc::kEndCode);
static_assert(RAVODUR_ERROR_MALFORMED_REPLY == ravodur::errc::kMalformedReply);
static_assert(RAVODUR_ERROR_INTERRUPTED == ravodur::errc::kInterrupted);
static_assert(RAVODUR_ERROR_CONNECTION_FAILED == ravodur::errc::kConnectionFailed);
static_assert(RAVODUR_ERROR_PLC_FILE == ravodur::errc::kPlcFile);
static_assert(RAVODUR_ERROR_STORE_FAILED == ravodur::errc::kStoreFailed);
static_assert(RAVODUR_ERROR_MALFORMED_FILE == ravodur::errc::kMalformedFile);
static_assert(RAVODUR_ERROR_STORE_IN_USE == ravodur::errc::kStoreInUse);
static_assert(RAVODUR_ERROR_CANNOT_LISTEN == ravodur::errc::kCannotListen);

// The opaque handle behind the C interface. last_error backs the pointer that ravodur_last_error
// returns, so that pointer stays valid only until the next invoke on the same handle clears it.
struct ravodur_control {
  ravodur::Kerrow control;
  std::string last_error;
  int last_category = RAVODUR_CATEGORY_NONE;
};

namespace {

using ravodur::Variant;

// Each C tag maps to the variant of the same width. A NULL text becomes "", and the text is
// copied, so the library keeps no pointer into the caller's arguments. Any other type number
// raises kTypeMismatch, which ravodur_invoke returns as 13.
Variant FromC(const ravodur_value& v) {
  switch (v.type) {
    case RAVODUR_INTEGER:
      return v.u.integer;
    case RAVODUR_LONG:
      return v.u.long_value;
    case RAVODUR_BYTE:
      return v.u.byte_value;
    case RAVODUR_DOUBLE:
      return v.u.double_value;
    case RAVODUR_TEXT:
      return std::string(v.u.text != nullptr ? v.u.text : "");
    case RAVODUR_EMPTY:
      return {};
  }
  throw ravodur::Error(ravodur::errc::kTypeMismatch,
                       "unknown value type " + std::to_string(v.type));
}

// Results only: the text is the caller's to free.
ravodur_value ToC(const Variant& v) {
  // The value starts zeroed, so an empty or array result comes back as RAVODUR_EMPTY with a zero
  // union.
  ravodur_value out{};
  switch (v.type()) {
    case Variant::Type::kInteger:
      out.type = RAVODUR_INTEGER;
      out.u.integer = v.AsInteger();
      break;
    case Variant::Type::kLong:
      out.type = RAVODUR_LONG;
      out.u.long_value = v.AsLong();
      break;
    case Variant::Type::kByte:
      out.type = RAVODUR_BYTE;
      out.u.byte_value = v.AsByte();
      break;
    case Variant::Type::kDouble:
      out.type = RAVODUR_DOUBLE;
      out.u.double_value = v.AsDouble();
      break;
    case Variant::Type::kText:
      out.type = RAVODUR_TEXT;
      // The copy comes from the C heap, so ravodur_value_clear can free it.
      out.u.text = strdup(v.AsText().c_str());
      break;
    default:
      out.type = RAVODUR_EMPTY;
  }
  return out;
}

// dt of ReadBitCmd is an array of variants, which a C value cannot hold and
// the command never reads: from C, an empty value or no third argument
// stands for it. A scalar stays a type mismatch, as through Invoke.
void SupplyBitArray(int32_t dispid, std::vector<Variant>& vars) {
  // The id is looked up once, on the first call. Examples: ("M0", 8) gains an empty array as its
  // third argument; ("M0", 8, {0}) has its empty third value replaced by one; a scalar third value
  // is passed on unchanged and fails in Invoke.
  static const int32_t read_bit_cmd = ravodur::dispatch::GetIDOfName("ReadBitCmd");
  if (dispid != read_bit_cmd) return;
  if (vars.size() == 2) vars.emplace_back(Variant::Array{});
  if (vars.size() == 3 && vars[2].IsEmpty()) vars[2] = Variant::Array{};
}

// Writes the counts a command normalised back into the caller's nargs
// arguments: only into an integer argument, never over the caller's text or
// long.
void WriteBack(ravodur_value* args, size_t nargs, const std::vector<Variant>& after,
               const std::vector<Variant>& before) {
  // The i < nargs bound keeps a supplied third argument from being written past the caller's
  // array. Example: ReadWordCmd with ("D100", INTEGER -5) comes back with 1, since a negative
  // count becomes 1.
  for (size_t i = 0; i < nargs && i < after.size() && i < before.size(); ++i) {
    if (args[i].type != RAVODUR_INTEGER) continue;
    if (after[i] == before[i] || after[i].type() != Variant::Type::kInteger) continue;
    args[i].u.integer = after[i].AsInteger();
  }
}

}  // namespace

extern "C" {

ravodur_control* ravodur_create(void) {
  // Allocation failure gives NULL instead of throwing across the C boundary.
  return new (std::nothrow) ravodur_control();
}

void ravodur_destroy(ravodur_control* control) {
  delete control;
}

int ravodur_invoke(ravodur_control* control, int32_t dispid, int kind, ravodur_value* args,
                   size_t nargs, ravodur_value* result) {
  // A NULL control returns at once, without touching result.
  if (control == nullptr) return ravodur::errc::kNoControl;
  // Clearing here makes ravodur_last_error describe only this call.
  control->last_error.clear();
  control->last_category = RAVODUR_CATEGORY_NONE;
  // Any earlier text in result is overwritten, not freed, so the caller must clear it first.
  if (result != nullptr) *result = ravodur_value{};
  std::vector<Variant> vars, before;
  try {
    vars.reserve(nargs);
    for (size_t i = 0; i < nargs; ++i) vars.push_back(FromC(args[i]));
    SupplyBitArray(dispid, vars);
    // The snapshot is taken after the bit array is supplied, so the supplied array is not seen as
    // a normalised count.
    before = vars;
    const Variant r = ravodur::dispatch::Invoke(control->control, dispid, kind, vars);
    WriteBack(args, nargs, vars, before);
    if (result != nullptr) *result = ToC(r);
    return 0;
  } catch (const ravodur::Error& e) {
    // Counts that were normalised before the error are still handed back.
    WriteBack(args, nargs, vars, before);
    control->last_error = e.what();
    // A system error's number is an errno value, so the category tells the host which table to
    // read it in.
    control->last_category = e.IsSystemError() ? RAVODUR_CATEGORY_SYSTEM : RAVODUR_CATEGORY_LIBRARY;
    return e.Number();
  } catch (const std::exception& e) {
    control->last_error = e.what();
    control->last_category = RAVODUR_CATEGORY_LIBRARY;
    return ravodur::errc::kInternal;
  }
}

int ravodur_invoke_name(ravodur_control* control, const char* name, int kind, ravodur_value* args,
                        size_t nargs, ravodur_value* result) {
  const int32_t dispid = ravodur_dispid(name);
  // An unknown name with a NULL control falls through, so ravodur_invoke returns kNoControl, as it
  // would for any call on a NULL control.
  if (dispid == ravodur::dispatch::kUnknownId && control != nullptr) {
    control->last_error = std::string("no member called ") + (name ? name : "(null)");
    control->last_category = RAVODUR_CATEGORY_LIBRARY;
    return ravodur::errc::kBadMember;
  }
  return ravodur_invoke(control, dispid, kind, args, nargs, result);
}

int32_t ravodur_dispid(const char* name) {
  // A NULL name gets the same unknown id as a name that matches no member.
  return name == nullptr ? ravodur::dispatch::kUnknownId : ravodur::dispatch::GetIDOfName(name);
}

const char* ravodur_last_error(const ravodur_control* control) {
  return control == nullptr ? "" : control->last_error.c_str();
}

int ravodur_last_error_category(const ravodur_control* control) {
  return control == nullptr ? RAVODUR_CATEGORY_NONE : control->last_category;
}

void ravodur_value_clear(ravodur_value* value) {
  if (value == nullptr) return;
  // Only a text owns memory. The value is then zeroed to empty, so clearing it a second time frees
  // nothing.
  if (value->type == RAVODUR_TEXT) std::free(value->u.text);
  *value = ravodur_value{};
}

}  // extern "C"
