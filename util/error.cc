/*
 * Gives the library's error numbers an error category with English messages, and wraps
 * operating-system error numbers with a caller's description. LibraryCategory hands out one shared
 * category object for codes from errc, and FromErrno builds an Error in the system category
 * instead.
 */
#include "ravodur/error.h"

#include <cstring>

namespace ravodur {

namespace {

// Maps each errc number to a fixed sentence; the name "ravodur" identifies codes of this category.
class RavodurCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "ravodur"; }
  std::string message(int number) const override {
    switch (number) {
      case errc::kInvalidArgument:
        return "invalid procedure call or argument";
      case errc::kOverflow:
        return "overflow";
      case errc::kSubscriptOutOfRange:
        return "subscript out of range";
      case errc::kTypeMismatch:
        return "type mismatch";
      case errc::kDesignTimeSet:
        return "property cannot be set at design time";
      case errc::kBadMember:
        return "no such member, or not callable this way";
      case errc::kWrongArgumentCount:
        return "wrong number of arguments";
      case errc::kCommandInProgress:
        return "a command of this control is waiting for its reply";
      case errc::kEndpointClosed:
        return "the UDP endpoint is not open";
      case errc::kHostNotFound:
        return "host not found";
      case errc::kPropertyFile:
        return "property file damaged or not writable";
      case errc::kNoControl:
        return "no control given";
      case errc::kInternal:
        return "internal error";
      case errc::kReplyTimeout:
        return "no reply in time";
      case errc::kEndCode:
        return "the PLC answered with an error end code";
      case errc::kMalformedReply:
        return "malformed reply";
      case errc::kInterrupted:
        return "interrupted";
      case errc::kConnectionFailed:
        return "connection failed";
      case errc::kPlcFile:
        return "the named-PLC file has a problem";
      case errc::kStoreFailed:
        return "the collector's store failed";
      case errc::kMalformedFile:
        return "malformed file";
      case errc::kStoreInUse:
        return "another collector is writing to the database";
      case errc::kCannotListen:
        return "cannot listen on the address";
    }
    // A number outside the switch still gets text: 999 gives "ravodur error 999".
    return "ravodur error " + std::to_string(number);
  }
};

}  // namespace

const std::error_category& LibraryCategory() {
  // A function-local static is built once, on first call; error categories compare by address, so
  // every code must point at this same object.
  static const RavodurCategory category;
  return category;
}

Error Error::FromErrno(int err, const std::string& description) {
  // The number stays in the system category, so it still compares equal to the matching std::errc;
  // "open x" with ENOENT reads "open x: " followed by strerror's text.
  return Error(err, std::system_category(), description + ": " + std::strerror(err));
}

}  // namespace ravodur
