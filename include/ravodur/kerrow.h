// Kerrow: a control that reads and writes the device memory of a PLC over UDP,
// speaking the MC protocol's A-compatible 1E frame in binary code.
//
//   ravodur::Kerrow k;
//   k.AcpuWait(1.0);                       // PLC timer 1 s, our wait 2 s
//   k.InitUDP("127.0.0.1", 5000, 0);       // PLC address, its port, our port
//   int16_t n = 3;
//   if (k.ReadWordCmd("D100", n) == 1) use(k.ReadWord(1));
//   else report(k.UDPErrn(), k.UDPErrm());
//
// Each PLC command (a member ending in Cmd, and ReadString, WriteString)
// sends one request datagram and waits for one reply: no retries. It returns
// 1 (ReadString: the text) on success and 0 (ReadString: "") on failure, and
// a failure leaves an error number and a Japanese message (UDPErrn, UDPErrm).
// Misuse raises ravodur::Error instead (see error.h): an address whose head
// leaves the 16-bit range (6), an AcpuWait too large for the frame (6), a
// command while another command of this control waits (1001), a command
// before InitUDP (1002), a send the socket refuses (errno).
//
// Counts that the table of the dispatch surface passes by reference are C++
// references: the caller's variable receives the normalised count. Literals
// and temporaries are accepted too (`k.ReadWordCmd("D100", 3)`); a variable
// of another integer type (`int n = 300; k.ReadWordCmd("D100", n)`) does not
// compile, since it could not receive the count.
//
// Late and duplicated replies: the 1E frame carries no serial number, so a
// reply that arrives after its command timed out, or a PLC's duplicate, can
// be taken for the next command's answer. With myport 0 every command sends
// from a pool of sockets (QuietPool in ravodur/endpoint.h): from one with no
// exchange for 5 ms, drained first, never from one whose command timed out,
// so such traffic that comes within 5 ms of its exchange is never taken;
// later traffic can be, by a later command from the same socket. With a
// fixed myport there is one socket (the PLC expects that port): a reply
// that comes after its command timed out, or a duplicate, may complete a
// later command with another address's data; the diagnostics count what was
// discarded or replaced. The client's 4E frame
// removes the hazard with its serial number.
//
// Not thread-safe: one control belongs to one thread, as a UI control does.
// Its notifications run only inside the event pump while a command waits.
#ifndef RAVODUR_KERROW_H_
#define RAVODUR_KERROW_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "ravodur/endpoint.h"
#include "ravodur/export.h"
#include "ravodur/host.h"
#include "ravodur/variant.h"

namespace ravodur {

class PropertyBag;

namespace detail {
// A non-const integer variable other than int16_t, passed where the control
// writes a normalised count back: it could not receive the count, so such a
// call is deleted (the compiler names the parameter below in its error).
template <typename T>
concept ForeignCountVariable = std::is_integral_v<T> && !std::is_const_v<T> &&
                               !std::is_same_v<T, int16_t> && !std::is_same_v<T, bool>;
}  // namespace detail

class RAVODUR_EXPORT Kerrow {
 public:
  // A control with the default host services and the library's UDP endpoint.
  Kerrow();
  // A control with the host's services (null members take the defaults).
  explicit Kerrow(const HostServices& host);
  // A control with the host's services and an endpoint of the host's own.
  Kerrow(const HostServices& host, std::unique_ptr<Endpoint> udp1);
  ~Kerrow();
  Kerrow(const Kerrow&) = delete;
  Kerrow& operator=(const Kerrow&) = delete;

  // --- Words --------------------------------------------------------------
  // Reads siz words from adr (D100, W1F, ...) into the word buffer. siz < 0
  // becomes 1, siz >= 256 becomes 0 (256 words on the wire). WordCount()
  // follows the reply. On failure the buffer is left as it was.
  Variant ReadWordCmd(const std::string& adr, int16_t& siz);
  Variant ReadWordCmd(const std::string& adr, const int16_t& siz);
  template <detail::ForeignCountVariable T>
  Variant ReadWordCmd(const std::string& adr, T& siz_must_be_an_int16_t_variable) = delete;
  // Writes siz words from the buffer (cells past WordCount() are sent as 0).
  // siz is normalised as for ReadWordCmd, except that a request for 0 words
  // sends nothing and fails (write count out of range), and one for 256 or
  // more writes 256 words.
  Variant WriteWordCmd(const std::string& adr, int16_t& siz);
  Variant WriteWordCmd(const std::string& adr, const int16_t& siz);
  template <detail::ForeignCountVariable T>
  Variant WriteWordCmd(const std::string& adr, T& siz_must_be_an_int16_t_variable) = delete;
  // Re-creates the buffer with siz zeroed cells 1..siz (cell 0 is unused).
  // A negative siz raises Error 9 and keeps the old cells (WordCount() does
  // take the negative value, so no index is accepted until the next resize).
  void ResizeWordData(int16_t siz);
  // Cell index, or 0 outside 1..WordCount().
  int16_t ReadWord(int16_t index) const;
  // Sets cell index; does nothing outside 1..WordCount().
  void WriteWord(int16_t index, int16_t dt);
  int16_t WordCount() const;

  // --- Bits ---------------------------------------------------------------
  // Reads siz bit points into the bit buffer, one cell (0 or 1) per point. An
  // odd count gives one more cell: the PLC's pad point. dt is not used. A
  // reply with more points than BitCount() can hold (32767) raises Error 6
  // and leaves the buffer as it was.
  Variant ReadBitCmd(const std::string& adr, int16_t& siz, const Variant& dt = Variant());
  Variant ReadBitCmd(const std::string& adr, const int16_t& siz, const Variant& dt = Variant());
  template <detail::ForeignCountVariable T>
  Variant ReadBitCmd(const std::string& adr, T& siz_must_be_an_int16_t_variable,
                     const Variant& = Variant()) = delete;
  // Writes siz points; a point is on when its cell is non-zero. Counts as for
  // WriteWordCmd.
  Variant WriteBitCmd(const std::string& adr, int16_t& siz);
  Variant WriteBitCmd(const std::string& adr, const int16_t& siz);
  template <detail::ForeignCountVariable T>
  Variant WriteBitCmd(const std::string& adr, T& siz_must_be_an_int16_t_variable) = delete;
  void ResizeBitData(int16_t siz);
  uint8_t ReadBit(int16_t index) const;
  void WriteBit(int16_t index, uint8_t dt);
  int16_t BitCount() const;

  // --- Strings ------------------------------------------------------------
  // Reads the text stored from adr on, two characters per word, low byte
  // first, up to the first zero byte, and returns at most siz characters ("" on
  // failure). siz is not changed. A negative siz raises Error 5 after the
  // exchange; siz 32767 raises Error 6 before it.
  std::string ReadString(const std::string& adr, int16_t siz);
  // Writes the first siz characters of dt padded with zero bytes to siz bytes
  // (and to a whole word). siz must be 1..512, else nothing is sent and the
  // command fails (write count out of range).
  //
  // Texts are UTF-8. Each character is one byte in the PLC: ASCII as is,
  // half-width katakana U+FF61..U+FF9F as A1..DF, U+0080..U+00A0 and
  // U+00E0..U+00FF as the byte of the same value (so every byte read comes
  // back unchanged when written), anything else as "?".
  Variant WriteString(const std::string& adr, int16_t siz, const std::string& dt);

  // --- Endpoint -----------------------------------------------------------
  // Aims the control at the PLC at ip:port (a host name, an IPv4 or IPv6
  // address), sending from local port myport (0: chosen by the system). The
  // socket opens on the first send, which raises Error EINVAL (system
  // category) when port or myport is outside 0..65535. Returns an empty
  // variant.
  Variant InitUDP(const std::string& ip, int32_t port, int32_t myport);
  // Closes the socket; commands raise Error 1002 until the next InitUDP.
  void CloseUDP();

  // --- Error state --------------------------------------------------------
  // 0 after a success; -1 for a failure found by the control; otherwise the
  // socket's error number.
  int16_t UDPErrn() const;
  // The message of the last failure; a later success does not clear it.
  std::string UDPErrm() const;

  // --- Properties ---------------------------------------------------------
  // PLC monitoring time in seconds. The PLC gets it in 250 ms ticks; the
  // control waits twice as long (10 s when that rounds to 0). Default 0.
  double AcpuWait() const;
  void AcpuWait(double New_AcpuWait);
  // Hex text of the last request sent and of the last reply judged. Default
  // "0". Setting them raises Error 382 while the host is in design mode.
  std::string TxStr() const;
  void TxStr(const std::string& New_TxStr);
  std::string RxStr() const;
  void RxStr(const std::string& New_RxStr);

  // --- Host notifications -------------------------------------------------
  // A new control is placed: defaults 0, "0", "0".
  void UserControl_InitProperties();
  // A saved control is loaded from the bag.
  void UserControl_ReadProperties(PropertyBag& PropBag);
  // The control is saved to the bag (defaults are not stored).
  void UserControl_WriteProperties(PropertyBag& PropBag);

  // --- Diagnostics --------------------------------------------------------
  struct Diagnostics {
    // Datagrams from an address or port other than the PLC's, ignored.
    uint64_t strangers_dropped = 0;
    // Datagrams longer than 32767 bytes, ignored.
    uint64_t oversized_dropped = 0;
    // Datagrams from the PLC that arrived while no command waited (a late or
    // duplicated reply), discarded before the next request was sent.
    uint64_t stale_drained = 0;
    // Replies that a second reply replaced within one wait (a duplicating
    // PLC or network, or a late reply), the last one being judged.
    uint64_t replies_replaced = 0;
  };
  Diagnostics GetDiagnostics() const;

  // Called with every request sent and every reply accepted, when set.
  enum class Direction { kSent, kReceived };
  using FrameTrace = std::function<void(Direction, const std::vector<uint8_t>&)>;
  void SetFrameTrace(FrameTrace trace);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace ravodur

#endif  // RAVODUR_KERROW_H_
