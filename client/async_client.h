// The typed client's calls run from a host's own event loop (Python's
// asyncio): the host watches one descriptor of the client's and a timer,
// and calls in when either fires; nothing here blocks or waits.
//
// The descriptor is an epoll set (the host's EpollPump) holding the link's
// socket: readable when the socket is (or, while a TCP connect is under
// way, writable). A 1E or 3E request goes out on a socket of the UDP
// pool, so the set changes from request to request while the host's loop
// sees the same descriptor throughout.
//
// The exchange core's non-blocking face underneath: with 1E and 3E one
// request is in flight at a time (later calls queue behind it, in order);
// with 4E every call's request is in flight at once and the replies are
// matched by serial number (a pipeline). A cancelled call gives up its
// request as an interrupted blocking call does: a reply that comes later is
// never taken for another request's.
#ifndef RAVODUR_CLIENT_ASYNC_CLIENT_H_
#define RAVODUR_CLIENT_ASYNC_CLIENT_H_

#include <cstdint>
#include <exception>
#include <limits>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "client/call_plan.h"
#include "ravodur/client.h"

namespace ravodur {

class AsyncClient {
 public:
  using CallId = uint64_t;

  // Told of the calls that end, from inside the client's calls, on the
  // loop's thread.
  class Host {
   public:
    virtual ~Host() = default;
    // Call id ended: error is null on success (its plan's outputs hold the
    // result), else the exception it raises (PlcError's subclasses).
    virtual void Done(CallId id, std::exception_ptr error) = 0;
  };

  // options.interrupted and options.frame_trace are not used. With
  // options.password every new socket or connection is unlocked before its
  // first request, as the blocking client does (one session engine). Raises
  // Error when the system has no epoll set to give.
  AsyncClient(ClientOptions options, Host& host);
  ~AsyncClient();
  AsyncClient(const AsyncClient&) = delete;
  AsyncClient& operator=(const AsyncClient&) = delete;

  const ClientOptions& options() const;
  const CallPlanner& planner() const;

  // The id the next Submit gives.
  CallId next_id() const;
  // Starts call (or queues it behind the request in flight). Done may be
  // called before this returns (a request that cannot be sent). monitored:
  // the call reads what the monitor registration holds (ReadMonitor), so a
  // new socket or connection registers again first.
  CallId Submit(Call call, bool monitored = false);
  // Registers words and dwords for monitoring and keeps them for the
  // registrations a new socket or connection needs. Bad addresses raise
  // std::invalid_argument before anything changes.
  CallId SubmitRegistration(const std::vector<std::string>& words,
                            const std::vector<std::string>& dwords);
  // Gives up call id, waiting or queued; Done is not called for it.
  void Cancel(CallId id);

  // The descriptor the host's loop watches for reading, for the client's
  // whole life; HandleReady when it is readable.
  int Descriptor() const;
  void HandleReady();
  // Ends the requests past their deadline; call at TimeLeft.
  void Advance();
  // Seconds until the nearest deadline; infinity while nothing waits.
  double TimeLeft() const;

  // Drops the socket or connection; calls under way fail with
  // ConnectionError. The next call opens a new one.
  void Close();

  Client::Statistics statistics() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ravodur

#endif  // RAVODUR_CLIENT_ASYNC_CLIENT_H_
