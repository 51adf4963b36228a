// The simulated PLC's side of the MC protocol: the 1E, 3E and 4E frames in
// binary and ASCII code, one request in, one reply out. Pure: no sockets, no
// clock. It shares no code with the client side of the library, so that
// each checks the other.
#ifndef RAVODUR_SIM_PROTOCOL_H_
#define RAVODUR_SIM_PROTOCOL_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/device_memory.h"
#include "sim/devices.h"
#include "sim/profile.h"
#include "sim/wire.h"

namespace ravodur::sim {

// End codes of the 1E frame.
namespace end_code {
inline constexpr uint8_t kOk = 0x00;
inline constexpr uint8_t kBadCommand = 0x50;
inline constexpr uint8_t kNotConvertible = 0x54;  // ASCII text that is not hex
inline constexpr uint8_t kBadDevice = 0x56;
inline constexpr uint8_t kBadPoints = 0x57;  // count past the profile, or data not matching it
inline constexpr uint8_t kBadRange = 0x58;   // head or range past the end, or the wrong units
inline constexpr uint8_t kAbnormal = 0x5B;   // followed by an abnormal code and 00
}  // namespace end_code

// End codes of the 3E and 4E frames.
namespace mc_end_code {
inline constexpr uint16_t kOk = 0x0000;
inline constexpr uint16_t kNotConvertible = 0xC050;  // ASCII text that is not a number
inline constexpr uint16_t kBitPoints = 0xC051;       // batch, bit units
inline constexpr uint16_t kWordPoints = 0xC052;      // batch, word units
inline constexpr uint16_t kRandomBitPoints = 0xC053;
inline constexpr uint16_t kRandomWordPoints = 0xC054;  // also multi-block blocks and points
inline constexpr uint16_t kRange = 0xC056;             // past the device's last point
inline constexpr uint16_t kLength = 0xC058;            // length field against the bytes
inline constexpr uint16_t kUnsupported = 0xC059;       // command or subcommand
inline constexpr uint16_t kDevice = 0xC05B;            // no such device, or not in that unit
inline constexpr uint16_t kContent = 0xC05C;           // e.g. word units from a head not /16
inline constexpr uint16_t kDataLength = 0xC061;        // data against the points
inline constexpr uint16_t kWrongPassword = 0xC200;     // Q/L remote password mismatch
inline constexpr uint16_t kLocked = 0xC201;            // port locked by the remote password
inline constexpr uint16_t kIqrWrongPassword = 0xC810;  // iQ-R remote password mismatch
}  // namespace mc_end_code

// Commands of the 1E frame the simulator serves.
namespace command {
inline constexpr uint8_t kBitRead = 0x00;
inline constexpr uint8_t kWordRead = 0x01;
inline constexpr uint8_t kBitWrite = 0x02;
inline constexpr uint8_t kWordWrite = 0x03;
inline constexpr uint8_t kRandomBitWrite = 0x04;
inline constexpr uint8_t kRandomWordWrite = 0x05;
inline constexpr uint8_t kRemoteRun = 0x13;
inline constexpr uint8_t kRemoteStop = 0x14;
inline constexpr uint8_t kModel = 0x15;
inline constexpr uint8_t kLoopback = 0x16;
}  // namespace command

// Commands of the 3E and 4E frames.
namespace mc_command {
inline constexpr uint16_t kBatchRead = 0x0401;
inline constexpr uint16_t kBatchWrite = 0x1401;
inline constexpr uint16_t kRandomRead = 0x0403;
inline constexpr uint16_t kRandomWrite = 0x1402;
inline constexpr uint16_t kBlockRead = 0x0406;
inline constexpr uint16_t kRemoteRun = 0x1001;
inline constexpr uint16_t kRemoteStop = 0x1002;
inline constexpr uint16_t kRemotePause = 0x1003;
inline constexpr uint16_t kRemoteReset = 0x1006;
inline constexpr uint16_t kModel = 0x0101;
inline constexpr uint16_t kBufferRead = 0x0601;
inline constexpr uint16_t kBufferWrite = 0x1601;
inline constexpr uint16_t kLoopback = 0x0619;
inline constexpr uint16_t kErrorClear = 0x1617;
inline constexpr uint16_t kUnlock = 0x1630;
inline constexpr uint16_t kLock = 0x1631;
inline constexpr uint16_t kMonitorRegister = 0x0801;
inline constexpr uint16_t kMonitor = 0x0802;
}  // namespace mc_command

// The CPU family: which subcommands of the device access commands it
// takes (Q/L 0000/0001, iQ-R 0002/0003; the other family's are refused with
// C059) and whether it has the iQ-R devices.
enum class Series { kQL, kIQR };
const char* SeriesName(Series series);  // "ql", "iqr"

// A point registered for monitoring.
struct MonitorPoint {
  const Device* device = nullptr;
  uint32_t head = 0;
};

// What a PLC has beyond its device memory: its series, remote password and
// intelligent function modules' buffer memory.
struct PlcExtras {
  Series series = Series::kQL;
  std::string password;  // empty: no password
  // Buffer memory by module number (U3E0: 0x3E0), in words.
  std::map<uint16_t, std::vector<uint16_t>> buffers;
};

// What the PLC holds for one TCP connection or UDP sender (address and
// port): its remote password unlock and its monitor registration, so that
// one client's registration never answers another's monitor request.
struct Session {
  bool unlocked = false;
  std::vector<MonitorPoint> monitor_words, monitor_dwords;
};

// Whether a 3E/4E request is a monitor registration (which makes a UDP
// sender's session worth keeping).
bool IsMonitorRegistration(Frame frame, Code code, const uint8_t* request, size_t size);

// What the CPU model commands answer: the name, space padded to 16
// characters (3E, 4E), and the model code (every frame).
inline constexpr char kModelName[] = "RAVODUR-SIM     ";
inline constexpr uint16_t kModelCode = 0x0052;

enum class RunState { kRun, kStop, kPause };
const char* RunStateName(RunState state);  // "RUN", "STOP", "PAUSE"

// One simulated PLC: its limits, its memory and its operating state. Reads
// and writes work in every state, as on a CPU.
struct Plc {
  explicit Plc(Profile p = DefaultProfile()) : profile(std::move(p)), memory(profile) {}
  Profile profile;
  DeviceMemory memory;
  RunState run = RunState::kRun;
  PlcExtras extras;
};

// Answers one request of the 1E frame in binary code, the CPU staying in
// RUN. An empty datagram gets no reply (the result is empty); every other
// request is answered, a malformed one with its end code (57 when short).
std::vector<uint8_t> HandleRequest(const uint8_t* request, size_t size, DeviceMemory& memory,
                                   const Profile& profile);

// Answers one request of frame in code. The result is empty (no reply) for
// an empty request and for bytes no reply can be framed for: an ASCII 1E
// request whose subheader is not hex; a 3E/4E request with another
// subheader (4E: serial number not hex, or not 00 00 after it), route
// fields that are not hex, or too short to hold its length field. With
// forced_end_code 0 or more, the request is carried out and then answered
// with that end code and no data (3E/4E: with the error information).
// session: the connection or sender the request came from (its unlock);
// null: one that never unlocked.
std::vector<uint8_t> HandleRequest(Frame frame, Code code, const uint8_t* request, size_t size,
                                   Plc& plc, int forced_end_code = -1, Session* session = nullptr);

// A copy of a 3E/4E request fit for a trace: a remote password's
// characters replaced by '*'.
std::vector<uint8_t> MaskSecrets(Frame frame, Code code, const uint8_t* request, size_t size);

// For a byte stream: how the request at the front of bytes is cut.
struct StreamCut {
  // The bytes of the request; 0 while more bytes are needed to tell.
  size_t size = 0;
  // Nothing after the request can be framed: its length is not known (1E:
  // an unknown command, or a write whose ASCII points field is not hex;
  // 3E/4E: a length field that is not hex or past the longest request). The first size
  // bytes still draw the end code that refuses them; then the stream ends.
  // With size 0, the bytes cannot start a request at all.
  bool last = false;
};
StreamCut CutRequest(Frame frame, Code code, const uint8_t* bytes, size_t size,
                     Series series = Series::kQL);

// Makes the reply code (1E) or the subheader (3E, 4E) one too high.
void BumpReplyCode(Code code, std::vector<uint8_t>& reply);

}  // namespace ravodur::sim

#endif  // RAVODUR_SIM_PROTOCOL_H_
