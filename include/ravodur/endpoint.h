// The transport seam: what the control needs of its datagram endpoint UDP1.
//
// The library's own endpoint is a UDP socket (see MakeUdpEndpoint). A host or
// a test may give the control another one; it must raise its notifications
// only from inside the host's event pump.
#ifndef RAVODUR_ENDPOINT_H_
#define RAVODUR_ENDPOINT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ravodur/export.h"
#include "ravodur/host.h"

namespace ravodur {

// The receiver of an endpoint's two notifications: the control's exchange.
class RAVODUR_EXPORT EndpointListener {
 public:
  virtual ~EndpointListener();
  // Data from the peer is waiting (a datagram, or a piece of a stream); the
  // listener takes it with GetData.
  virtual void DataArrival(int32_t bytesTotal) = 0;
  // A socket error, with its number (errno) and description.
  virtual void SocketError(int16_t number, const std::string& description) = 0;

  // The same under the names of the control's UDP1 events, for endpoints
  // written against them.
  void UDP1_DataArrival(int32_t bytesTotal) { DataArrival(bytesTotal); }
  void UDP1_Error(int16_t Number, const std::string& Description) {
    SocketError(Number, Description);
  }
};

class RAVODUR_EXPORT Endpoint {
 public:
  // Values of Protocol: the control sets UDP while aimed at a PLC.
  enum : int { kTcp = 0, kUdp = 1 };

  virtual ~Endpoint();

  // Set once by the control before any other call.
  virtual void SetListener(EndpointListener* listener) = 0;

  // Releases any socket; allowed when nothing is open.
  virtual void Close() = 0;
  // The settings of later sends: kUdp or kTcp, the remote host (a name, an
  // IPv4 or IPv6 address) and port, and the local port (0: any).
  virtual void Protocol(int protocol) = 0;
  virtual void RemoteHost(const std::string& host) = 0;
  virtual void RemotePort(int32_t port) = 0;
  virtual void LocalPort(int32_t port) = 0;

  // Sends the bytes as one datagram to the remote host and port, binding the
  // local port on first use. Raises Error when the send cannot be made.
  virtual void SendData(const std::vector<uint8_t>& data) = 0;
  // The size of the datagram waiting, during DataArrival.
  virtual int32_t BytesReceived() const = 0;
  // Moves the waiting datagram into out, replacing its contents.
  virtual void GetData(std::vector<uint8_t>& out) = 0;

  // True when the data notifications deliver pieces of a byte stream (TCP)
  // rather than whole datagrams: the listener cuts the replies out.
  // Default: false.
  virtual bool CarriesStream() const { return false; }

  // Datagrams dropped because they came from another address or port.
  virtual uint64_t StrangersDropped() const { return 0; }

  // Makes sure that nothing sent to this endpoint before the call can be
  // received after it, so that a late or duplicated reply to an earlier
  // request never meets a later one. The library's UDP endpoint does it when
  // its local port is the system's choice: it closes its socket, the next
  // send leaves from a fresh one on another port, and such traffic lands on
  // a closed port. True when done; false when it cannot be (a fixed local
  // port, which the PLC expects). Default: false.
  virtual bool Renew() { return false; }
};

// The library's UDP endpoint over POSIX sockets. It registers its descriptor
// with the pump while a socket is open.
RAVODUR_EXPORT std::unique_ptr<Endpoint> MakeUdpEndpoint(EventPump& pump);

}  // namespace ravodur

#endif  // RAVODUR_ENDPOINT_H_
