// The transport seam: what the control needs of its datagram endpoint UDP1.
//
// The library's own endpoint is a UDP socket (see MakeUdpEndpoint). A host or
// a test may give the control another one; it must raise its notifications
// only from inside the host's event pump.
#ifndef RAVODUR_ENDPOINT_H_
#define RAVODUR_ENDPOINT_H_

#include <chrono>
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

  // Chooses the socket the next send leaves from so that a late or
  // duplicated reply to an earlier request cannot be taken for its reply.
  // The library's UDP endpoint does it when its local port is the system's
  // choice, from a pool of sockets (see QuietPool): the socket chosen has
  // had no exchange for the quiet time, and what it received meanwhile is
  // drained (handed to the listener while no request waits) before the
  // send. True when done; false when it cannot be (a fixed local port,
  // which the PLC expects). Default: false.
  virtual bool Renew() { return false; }
  // The request sent last got no reply in time (or was given up): its
  // reply may still come at any time, so the socket it left from is never
  // used for another request. Default: nothing.
  virtual void Retire() {}
  // The identity of the socket or connection the next send leaves on (the
  // one chosen by Renew, or open now, or the next to be opened): unique in
  // the process, never reused. A PLC holds an unlock or a registration per
  // socket or connection, so a new identity means a new one of those.
  // Default: 0 (not known).
  virtual uint64_t LinkId() const { return 0; }
};

// How the library's UDP endpoint keeps late and duplicated replies away
// when its local port is the system's choice. Each request leaves from a
// socket of a pool that has had no exchange for at least quiet, after what
// it received meanwhile is drained; one whose request went unanswered is
// retired. The pool grows as needed (about requests per second x quiet
// sockets) up to max_sockets; beyond that a request waits until the socket
// quiet longest has been quiet for quiet (at most quiet), which holds a
// link to at most max_sockets / quiet requests per second.
//
// The bound: a reply that reaches this host more than quiet after the
// exchange on its socket ended can be taken as the reply of a later
// request from that socket; every reply or copy that comes within quiet is
// drained before that socket sends again, and no copy reaches a socket
// other than the one its request left from: a socket that may still
// receive stays bound, unread, after Close and after the endpoint goes
// (one whose request went unanswered for 60 s, at most 16 per endpoint;
// the others until quiet). Past those bounds, or where the system has no
// port left (the socket retired longest ago then gives up its port), a
// reply later than that could reach a new socket.
struct QuietPool {
  std::chrono::microseconds quiet{5000};
  size_t max_sockets = 256;
};

// The library's UDP endpoint over POSIX sockets. It registers its descriptor
// with the pump while a socket is open.
RAVODUR_EXPORT std::unique_ptr<Endpoint> MakeUdpEndpoint(EventPump& pump);
// The same with the pool's settings.
RAVODUR_EXPORT std::unique_ptr<Endpoint> MakeUdpEndpoint(EventPump& pump, const QuietPool& pool);

}  // namespace ravodur

#endif  // RAVODUR_ENDPOINT_H_
