// ravodur::Client: the typed client for every MC frame (1E, 3E, 4E), code
// (binary, ASCII) and transport (UDP, TCP).
//
//   ravodur::ClientOptions o;
//   o.host = "192.0.2.10";   // the PLC's Ethernet module
//   o.port = 5000;
//   o.frame = ravodur::Frame::k3E;
//   ravodur::Client plc(o);
//   std::vector<uint16_t> w = plc.ReadWords("D100", 3);
//   plc.WriteFloats("D200", {1.5f, -2.0f});
//   float f = plc.ReadFloats("D200", 1)[0];
//
// Every call is one request where the frame allows it. A count past the
// frame's limit for one request (3E/4E: 960 words or 7,168 bit points per
// batch read or write; 1E: 256 points) is split into consecutive requests,
// in address order. A write split this way is not atomic: when one of its
// requests fails, the ones before it have been written, and the exception's
// written() says how much of the input that was.
//
// Failures raise exceptions derived from ravodur::PlcError (see below):
//  - ReplyTimeout: no reply within options.timeout (after the retries of a
//    read, if any);
//  - EndCodeError: the PLC answered with an end code other than success;
//  - ProtocolError: the reply is malformed (wrong length, frame, command,
//    serial or data), or only a datagram longer than any reply came;
//  - ConnectionError: the socket or connection failed (resolve, connect,
//    send, reset), with the system's errno;
//  - Interrupted: options.interrupted asked for the call to be abandoned.
//  - PasswordError (an EndCodeError): the port is locked by a remote
//    password, or the password given was wrong.
// Bad arguments (an unknown device, a malformed address, a count or head
// past the frame's or the device's limit, a value that does not fit, a call
// the frame has no command for) raise std::invalid_argument before anything
// is sent; a write sends nothing when any part of its input is bad.
//
// Threads: a Client may be shared by threads; its calls are serialised.
// Clients share no state, so many of them run in parallel.
#ifndef RAVODUR_CLIENT_H_
#define RAVODUR_CLIENT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ravodur/error.h"
#include "ravodur/export.h"

namespace ravodur {

enum class Frame : uint8_t { k1E, k3E, k4E };
enum class Code : uint8_t { kBinary, kAscii };
enum class Transport : uint8_t { kUdp, kTcp };
// The CPU family the 3E/4E device access commands are written for. kQL
// (the default): Q and L series, 3-byte device numbers and 1-byte device
// codes. kIQR: the iQ-R form of the same commands (4-byte numbers, 2-byte
// codes; ASCII: 4-character codes, 8 digits), which also reaches the iQ-R
// devices (LTN, LSTN, LCN, LZ, RD...). 1E has one form for both.
enum class Series : uint8_t { kQL, kIQR };

// What a frame trace sees: each request as sent (sent true), and each
// datagram or piece of a TCP stream as received; late is true for one that
// came while no request waited (the reply to an earlier request given up).
using FrameTrace = std::function<void(bool sent, std::span<const uint8_t> bytes, bool late)>;

struct ClientOptions {
  std::string host = "127.0.0.1";  // a name, an IPv4 or IPv6 address
  uint16_t port = 5000;
  Frame frame = Frame::k3E;
  Code code = Code::kBinary;
  Transport transport = Transport::kUdp;
  Series series = Series::kQL;
  // A remote password (Q/L: 4 characters, iQ-R: 6 to 32): when set, the
  // client unlocks the PLC's port before its first request and again after
  // every new socket or TCP connection. Never logged, traced (the frame
  // trace sees it masked as '*') or put in an error message. A request the
  // PLC refuses as locked (a connection renewed unseen) is sent again once
  // after unlocking: the PLC did not act on it. The PLC holds
  // the unlock per connection (TCP) or per sending port (UDP): 1E and 3E
  // over UDP send from a pool of sockets (see local_port), each unlocked on
  // its first use.
  std::string password;
  // The UDP port requests leave from. 0 (the default): the system's choice,
  // and with 1E and 3E, whose replies carry no serial number, a pool of
  // sockets (QuietPool in ravodur/endpoint.h): a request leaves from a
  // socket with no exchange for 5 ms, drained first, and a socket whose
  // request timed out never sends again. A reply or copy that comes within
  // 5 ms of its exchange is never taken for another request's; one later
  // than that can be, by a later request from the same socket. A fixed
  // port keeps one socket: a reply that comes after its request timed out
  // (a PLC slower than the time-out), or a PLC or network that duplicates
  // replies, can then give a later read another request's data as success.
  //
  // TCP with 1E and 3E has the same hazard: the client renews a connection
  // that delivered a reply nobody asked for (between requests, or two
  // different ones in one wait) and then trusts the new one, but a copy
  // that arrives inside a later request's wait, before that request's own
  // reply, is taken as its answer, and while requests follow one another
  // without pause the connection can stay one reply behind until a pause
  // shows the extra reply. Where a PLC or gateway may duplicate replies,
  // use 4E: its replies name their request.
  uint16_t local_port = 0;
  // 3E/4E route; 1E uses only pc.
  uint8_t network = 0x00;
  uint8_t pc = 0xFF;
  uint16_t module_io = 0x03FF;
  uint8_t station = 0x00;
  // The PLC's own monitoring timer, in 250 ms units (0: wait without limit).
  uint16_t monitoring_timer = 4;
  // How long a call waits for each reply (and for a TCP connection).
  std::chrono::milliseconds timeout{1000};
  // X and Y numbered in octal, as small CPUs do ("X17" is the 16th input).
  bool octal_xy = false;
  // Further tries of a read after a time-out. Writes are never retried: the
  // PLC may have applied them.
  int retries = 0;
  // Called with every frame on the calling thread (not for ReadWordsMany's
  // pipelined 4E requests); empty: none.
  FrameTrace frame_trace;
  // Asked on the calling thread about every 50 ms while a call waits for a
  // reply (not when the reply comes at once); true abandons the call with
  // Interrupted (a Ctrl-C, a cancel button). The socket or connection is
  // dropped with it, as after a time-out, so that the abandoned request's
  // reply is not taken for the next one's. Empty: never.
  std::function<bool()> interrupted;
};

// The nine bytes a 3E/4E PLC adds to an error reply: where the refused
// request went and what it was.
struct ErrorInfo {
  uint8_t network = 0;
  uint8_t pc = 0;
  uint16_t module_io = 0;
  uint8_t station = 0;
  uint16_t command = 0;
  uint16_t subcommand = 0;
};

// Every failure of a call. Its code() names it as Error::code() does: a
// number of errc in LibraryCategory(), or an errno value in
// std::system_category() for a system failure.
class RAVODUR_EXPORT PlcError : public std::runtime_error {
 public:
  PlcError(const std::string& message, std::error_code code)
      : std::runtime_error(message), code_(code) {}
  const std::error_code& code() const noexcept { return code_; }
  // A write split into several requests that failed part-way: how many of
  // the values given (words, bit points, or the typed values of
  // WriteInt32...; WriteText: words) the requests before the failing one
  // wrote, each confirmed by the PLC, from the first address on. The failing
  // request may have been applied too (after a time-out nobody knows). 0
  // for every other failure.
  size_t written() const { return written_; }
  void set_written(size_t values) { written_ = values; }

 private:
  std::error_code code_;
  size_t written_ = 0;
};

// errc::kReplyTimeout.
class RAVODUR_EXPORT ReplyTimeout : public PlcError {
 public:
  explicit ReplyTimeout(const std::string& message)
      : PlcError(message, {errc::kReplyTimeout, LibraryCategory()}) {}
};

// errc::kEndCode; the end code itself is end_code().
class RAVODUR_EXPORT EndCodeError : public PlcError {
 public:
  EndCodeError(const std::string& message, uint16_t end_code, std::string meaning,
               std::optional<ErrorInfo> info)
      : PlcError(message, {errc::kEndCode, LibraryCategory()}),
        end_code_(end_code),
        meaning_(std::move(meaning)),
        info_(info) {}
  // 3E/4E: the 16-bit end code (C059); 1E: the end code byte (5B, 57...).
  uint16_t end_code() const { return end_code_; }
  // Its meaning from the table of end codes ("" when unknown).
  const std::string& meaning() const { return meaning_; }
  // 3E/4E only.
  const std::optional<ErrorInfo>& error_info() const { return info_; }

 private:
  uint16_t end_code_;
  std::string meaning_;
  std::optional<ErrorInfo> info_;
};

// The PLC refused a request because its port is locked by a remote
// password (locked() true) or refused the password given (locked() false;
// on iQ-R, C810, also while the CPU locks authentication out after failed
// attempts, and its lockout codes C815/C816). The message never holds the
// password.
class RAVODUR_EXPORT PasswordError : public EndCodeError {
 public:
  PasswordError(const std::string& message, uint16_t end_code, std::string meaning,
                std::optional<ErrorInfo> info, bool locked)
      : EndCodeError(message, end_code, std::move(meaning), info), locked_(locked) {}
  bool locked() const { return locked_; }

 private:
  bool locked_;
};

// errc::kMalformedReply.
class RAVODUR_EXPORT ProtocolError : public PlcError {
 public:
  explicit ProtocolError(const std::string& message)
      : PlcError(message, {errc::kMalformedReply, LibraryCategory()}) {}
};

// The call was abandoned because options.interrupted said so: its request
// may or may not have reached the PLC. errc::kInterrupted.
class RAVODUR_EXPORT Interrupted : public PlcError {
 public:
  explicit Interrupted(const std::string& message)
      : PlcError(message, {errc::kInterrupted, LibraryCategory()}) {}
};

// An errno value (ECONNREFUSED, ECONNRESET, ...) in std::system_category(),
// errc::kHostNotFound, or errc::kConnectionFailed.
class RAVODUR_EXPORT ConnectionError : public PlcError {
 public:
  ConnectionError(const std::string& message, std::error_code code) : PlcError(message, code) {}
  // system_error: an errno value, or 0 for errc::kConnectionFailed.
  ConnectionError(const std::string& message, int system_error)
      : PlcError(message, system_error != 0
                              ? std::error_code(system_error, std::system_category())
                              : std::error_code(errc::kConnectionFailed, LibraryCategory())) {}
  // The errno value, or 0 when the failure is not the system's.
  int system_error() const {
    return code().category() == std::system_category() ? code().value() : 0;
  }
};

// The reply of a random read: the words, then the double words, in the
// order asked.
struct RandomReadResult {
  std::vector<uint16_t> words;
  std::vector<uint32_t> dwords;
};

// A block of a multi-block read: `points` words from `address` (on a bit
// device, 16 points per word).
struct BlockSpec {
  std::string address;
  uint16_t points = 0;
};

struct CpuModel {
  std::string name;  // "RAVODUR-SIM" (1E: empty)
  uint16_t code = 0;
};

// What remote RUN clears first.
enum class ClearMode : uint8_t { kNone = 0, kOutsideLatch = 1, kAll = 2 };

class RAVODUR_EXPORT Client {
 public:
  // Opens nothing yet: the socket (or connection) opens on the first call.
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const ClientOptions& options() const;

  // --- Words and bits -----------------------------------------------------
  // count words from address ("D100", "W1F", "ZR0"; on a bit device, 16
  // points per word, the first point in bit 0). An address U<module>\G<n>
  // ("U3E0\G10": module 3E0, the start I/O number 3E00 divided by 16, and
  // buffer address 10 in words, both as programs write them) reaches an
  // intelligent function module's buffer memory (3E/4E, either series);
  // the typed calls below take it too.
  std::vector<uint16_t> ReadWords(std::string_view address, size_t count);
  void WriteWords(std::string_view address, std::span<const uint16_t> values);
  // count bit points from address ("M0", "X1F"). A long timer's contacts
  // and coils (LTS, LTC, LSTS, LSTC; iQ-R) are read as their timers' status
  // words (a batch read of LTN or LSTN) and written by random bit write:
  // iQ-R CPUs refuse them in batch access.
  std::vector<bool> ReadBits(std::string_view address, size_t count);
  void WriteBits(std::string_view address, const std::vector<bool>& values);

  // Several areas (address, words), each within one request's limit, read
  // at once: with 4E every request is in flight together on the link and the
  // replies are matched by serial number, in any order (pipelining); 1E and
  // 3E send them one after another. Gives the words of each area in order.
  std::vector<std::vector<uint16_t>> ReadWordsMany(
      const std::vector<std::pair<std::string, size_t>>& areas);

  // --- Typed values over consecutive words ---------------------------------
  // 32-bit and 64-bit values are stored low word first; floats are IEEE 754.
  // The 32-bit current values of the iQ-R devices LTN, LSTN, LCN and LZ
  // (series kIQR) are read and written with ReadInt32/ReadUInt32 and
  // WriteInt32/WriteUInt32 as one value per point (LTN0, LTN1...), through
  // random read and write of double words; a word call on them is refused.
  std::vector<int16_t> ReadInt16(std::string_view address, size_t count);
  std::vector<uint16_t> ReadUInt16(std::string_view address, size_t count);
  std::vector<int32_t> ReadInt32(std::string_view address, size_t count);
  std::vector<uint32_t> ReadUInt32(std::string_view address, size_t count);
  std::vector<float> ReadFloat(std::string_view address, size_t count);
  std::vector<double> ReadDouble(std::string_view address, size_t count);
  void WriteInt16(std::string_view address, std::span<const int16_t> values);
  void WriteUInt16(std::string_view address, std::span<const uint16_t> values);
  void WriteInt32(std::string_view address, std::span<const int32_t> values);
  void WriteUInt32(std::string_view address, std::span<const uint32_t> values);
  void WriteFloat(std::string_view address, std::span<const float> values);
  void WriteDouble(std::string_view address, std::span<const double> values);

  // Text stored two characters per word, low byte first, up to the first
  // zero byte, at most `chars` characters (the control's byte mapping: ASCII,
  // half-width katakana, and the bytes 80..FF read back unchanged).
  std::string ReadText(std::string_view address, size_t chars);
  // Writes text padded with zero bytes to `size` bytes (and a whole word).
  // Raises std::invalid_argument when text has more characters than size, or
  // a character with no byte.
  void WriteText(std::string_view address, std::string_view text, size_t size);

  // A single bit of a word device: "D100.3" (bit 0..F).
  bool ReadWordBit(std::string_view address);
  // Sets or clears it by reading the word and writing it back: another
  // writer of that word between the two is overwritten. Only when asked.
  void ReadModifyWriteWordBit(std::string_view address, bool on);

  // --- Random and multi-block access (3E/4E) -------------------------------
  RandomReadResult ReadRandom(const std::vector<std::string>& words,
                              const std::vector<std::string>& dwords = {});
  void WriteRandomWords(const std::vector<std::pair<std::string, uint16_t>>& words,
                        const std::vector<std::pair<std::string, uint32_t>>& dwords = {});
  // 1E too (its random bit write).
  void WriteRandomBits(const std::vector<std::pair<std::string, bool>>& bits);
  // The words of every word block, then of every bit block, in order.
  std::vector<uint16_t> ReadBlocks(const std::vector<BlockSpec>& word_blocks,
                                   const std::vector<BlockSpec>& bit_blocks = {});

  // --- The CPU ----------------------------------------------------------------
  // 1E has RUN and STOP only.
  void RemoteRun(bool force = false, ClearMode clear = ClearMode::kNone);
  void RemoteStop();
  void RemotePause(bool force = false);
  void RemoteReset();
  CpuModel ReadCpuModel();

  // --- Remote password, health, monitoring (3E/4E; Ping every frame) ------
  // Unlocks or locks the port this client talks through; see
  // ClientOptions::password for unlocking on every connection (a client
  // given one unlocks again on its next call after Lock). Over 1E and 3E
  // UDP from a pool of sockets that is the socket this call goes out on
  // only: give ClientOptions::password to have every socket unlocked.
  // Raises PasswordError when the PLC refuses the password.
  void Unlock(std::string_view password);
  void Lock(std::string_view password);
  // Loopback test, 1E too: the PLC echoes data (0-9, A-F, 1 to 960
  // characters, 1E 254; by default "0123456789ABCDEF"). Raises ProtocolError when the echo
  // differs. A health check that touches no device.
  void Ping(std::string_view data = "0123456789ABCDEF");
  // Clears the module's error information and COM.ERR. light.
  void ClearError();
  // Registers words (single words) and dwords (double words) for monitoring,
  // replacing any earlier registration; ReadMonitor then reads them all
  // with a request of no data. The PLC keeps a registration for the
  // connection (TCP) or sending port (UDP) that made it, so over UDP this
  // needs 4E or a fixed local_port (1E and 3E send from a pool of sockets);
  // the client registers again on a new socket or connection, and once
  // when the PLC answers a monitor read with an end code (a restarted PLC
  // has lost it), reading again after.
  void RegisterMonitor(const std::vector<std::string>& words,
                       const std::vector<std::string>& dwords = {});
  // The registered points' values, in the order registered. Refused before
  // a registration.
  RandomReadResult ReadMonitor();

  // Drops the socket or connection; the next call opens a new one.
  void Close();

  struct Statistics {
    uint64_t requests = 0;
    uint64_t retries = 0;
    uint64_t strangers_dropped = 0;  // datagrams from another address or port
    uint64_t unmatched_dropped = 0;  // replies to another request (4E serial)
    uint64_t stale_drained = 0;      // replies that came after their call ended
    uint64_t reconnects = 0;         // TCP connections dropped after a failure
  };
  Statistics statistics() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ravodur

#endif  // RAVODUR_CLIENT_H_
