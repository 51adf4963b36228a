// The one exception type the library raises.
//
// PLC commands never throw for trouble at the PLC or on the wire: they return
// 0 and record the error (see Kerrow::UDPErrn). An Error is raised for misuse
// and for failures of the platform: an overflowing number, a property set at
// design time, a send the socket refused.
#ifndef RAVODUR_ERROR_H_
#define RAVODUR_ERROR_H_

#include <stdexcept>
#include <string>

#include "ravodur/export.h"

namespace ravodur {

// Error numbers raised by the library itself. Errors of the socket carry the
// system's errno instead (EADDRINUSE, ENETUNREACH, ...).
namespace errc {
// A negative string size given to ReadString (raised after the exchange).
inline constexpr int kInvalidArgument = 5;
// A number left the 16-bit range: a device head, the tick count of AcpuWait,
// the word count of a string read, a variant converted to an integer.
inline constexpr int kOverflow = 6;
// A negative size given to ResizeWordData or ResizeBitData.
inline constexpr int kSubscriptOutOfRange = 9;
// A dispatch argument of the wrong type.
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
// A property file that cannot be read or written.
inline constexpr int kPropertyFile = 1004;
}  // namespace errc

class RAVODUR_EXPORT Error : public std::runtime_error {
 public:
  Error(int number, const std::string& description)
      : std::runtime_error(description), number_(number) {}

  // The error number (see errc, or an errno value for socket errors).
  int Number() const noexcept { return number_; }
  // A readable description; the same text as what().
  std::string Description() const { return what(); }

 private:
  int number_;
};

}  // namespace ravodur

#endif  // RAVODUR_ERROR_H_
