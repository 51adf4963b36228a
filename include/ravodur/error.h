// The one exception type the library raises.
//
// PLC commands never throw for trouble at the PLC or on the wire: they return
// 0 and record the error (see Kerrow::UDPErrn). An Error is raised for misuse
// and for failures of the platform: an overflowing number, a property set at
// design time, a send the socket refused.
//
// An Error is a std::system_error. Its category says whose number it is: the
// library's own (LibraryCategory(), the numbers in errc below) or the
// system's (std::system_category(), an errno value such as EADDRINUSE), so
// a refused bind (EACCES, 13) and a type mismatch (13) never look alike.
#ifndef RAVODUR_ERROR_H_
#define RAVODUR_ERROR_H_

#include <string>
#include <system_error>

#include "ravodur/export.h"

namespace ravodur {

// Error numbers raised by the library itself.
namespace errc {
// A negative string size given to ReadString (raised after the exchange).
inline constexpr int kInvalidArgument = 5;
// A number left the 16-bit range: a device head, the tick count of AcpuWait,
// the word count of a string read, the point count of a bit reply, a variant
// converted to an integer.
inline constexpr int kOverflow = 6;
// A negative size given to ResizeWordData or ResizeBitData.
inline constexpr int kSubscriptOutOfRange = 9;
// A dispatch argument of the wrong type, or a text that is no number where a
// number is expected.
inline constexpr int kTypeMismatch = 13;
// A dispatch call naming no member the control has, or a kind of call the
// member does not take.
inline constexpr int kBadMember = 438;
// A dispatch call with the wrong number of arguments.
inline constexpr int kWrongArgumentCount = 450;
// TxStr or RxStr set while the host is in design mode.
inline constexpr int kDesignTimeSet = 382;
// A PLC command called while another command of the same control waits for
// its reply (from a host event run inside the wait). Nothing is sent.
inline constexpr int kCommandInProgress = 1001;
// A PLC command before InitUDP or after CloseUDP. Nothing is sent.
inline constexpr int kEndpointClosed = 1002;
// The remote host name did not resolve.
inline constexpr int kHostNotFound = 1003;
// A property file that cannot be read or written, or a stored property whose
// value does not convert to the property's type.
inline constexpr int kPropertyFile = 1004;
// The C interface was given no control.
inline constexpr int kNoControl = 1005;
// A failure the library did not expect (out of memory, an internal fault).
inline constexpr int kInternal = 1006;
// The client's failures (the code() of its exceptions, see client.h): no
// reply in time, an end code other than success, a reply that is not one,
// a call interrupted, a connection failure without an errno value.
inline constexpr int kReplyTimeout = 1007;
inline constexpr int kEndCode = 1008;
inline constexpr int kMalformedReply = 1009;
inline constexpr int kInterrupted = 1010;
inline constexpr int kConnectionFailed = 1011;
// The file of named PLCs has a bad key or value, or no PLC of the name
// asked for.
inline constexpr int kPlcFile = 1012;
// The collector's store refused a write or a read: its SQLite file, a
// PostgreSQL server, an MQTT client or the outbox that holds what waits.
inline constexpr int kStoreFailed = 1013;
// A file's content is not what it should be: a simulator memory file, a
// damaged batch in an outbox, a database without a collector's samples.
inline constexpr int kMalformedFile = 1014;
// Another collector is writing to the same database.
inline constexpr int kStoreInUse = 1015;
// The HTTP endpoint cannot listen on the host and port given.
inline constexpr int kCannotListen = 1016;
}  // namespace errc

// The category of the numbers in errc.
RAVODUR_EXPORT const std::error_category& LibraryCategory();

class RAVODUR_EXPORT Error : public std::system_error {
 public:
  // An error of the library's own (a number from errc).
  Error(int number, const std::string& description)
      : Error(number, LibraryCategory(), description) {}
  // An error of the given category (std::system_category() for errno values).
  Error(int number, const std::error_category& category, const std::string& description)
      : std::system_error(number, category, description), description_(description) {}
  // An errno value: "description: strerror(err)".
  static Error FromErrno(int err, const std::string& description);

  // The error number (see errc, or an errno value when IsSystemError()).
  int Number() const noexcept { return code().value(); }
  // True when Number() is an errno value.
  bool IsSystemError() const noexcept { return code().category() == std::system_category(); }
  // A readable description; the same text as what().
  std::string Description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  std::string description_;
};

}  // namespace ravodur

#endif  // RAVODUR_ERROR_H_
