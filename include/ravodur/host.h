// The services a host supplies to a control: a clock, an event pump and its
// site (the user-mode flag and property-changed notifications).
//
// A plain program needs none of this: a default-constructed Kerrow uses a
// monotonic clock, a poll(2)-based pump and a site in run mode. A host with
// an event loop of its own supplies an EventPump that watches the control's
// socket descriptor (see EventSource) and lets the loop run once per call.
#ifndef RAVODUR_HOST_H_
#define RAVODUR_HOST_H_

#include <chrono>
#include <memory>
#include <string_view>

#include "ravodur/export.h"

namespace ravodur {

// Seconds as a double. The control only subtracts readings; a reading smaller
// than the start of a wait is taken as the clock having wrapped (midnight on a
// wall clock) and the wait's measurement restarts from it.
class RAVODUR_EXPORT Clock {
 public:
  virtual ~Clock();
  virtual double Now() = 0;
};

// Something with a descriptor that wants to be told when it is readable or
// has an error pending: the control's UDP socket.
class RAVODUR_EXPORT EventSource {
 public:
  virtual ~EventSource();
  // The descriptor to watch for POLLIN and POLLERR.
  virtual int Descriptor() const = 0;
  // Call when the descriptor is readable or has an error pending. Runs the
  // control's arrival and error handlers, each to completion. Never blocks.
  virtual void HandleReady() = 0;

  // What the source waits for and can do, as a mask, read when a pump
  // watches it (Watch). kReadable: every source. kWritable: the source also
  // waits to become writable (POLLOUT), as a TCP link does while it
  // connects; it watches itself again (Unwatch, then Watch) once it no
  // longer waits. kWaitsAlone: the source can wait for its own first event
  // (HandleReadyWithin), which a pump watching it alone may call instead of
  // polling, saving a system call per wait. Default: kReadable.
  enum Interest : unsigned { kReadable = 1u << 0, kWritable = 1u << 1, kWaitsAlone = 1u << 2 };
  virtual unsigned Interests() const { return kReadable; }
  // As HandleReady, but waits up to max_wait for the first event; returning
  // early is allowed. Called only on a source that declares kWaitsAlone.
  virtual void HandleReadyWithin(std::chrono::milliseconds /*max_wait*/) { HandleReady(); }
};

// Lets pending events run. The control calls RunOnce in a loop while a
// command waits for its reply; handlers of watched sources run only inside
// RunOnce (or wherever the host runs its own loop).
class RAVODUR_EXPORT EventPump {
 public:
  virtual ~EventPump();
  // The control's socket opened (Watch) or is about to close (Unwatch). The
  // source outlives its registration.
  virtual void Watch(EventSource* source) = 0;
  virtual void Unwatch(EventSource* source) = 0;
  // Runs the events that are pending, blocking for at most max_wait while
  // none is. Returning early is always allowed.
  virtual void RunOnce(std::chrono::milliseconds max_wait) = 0;
};

// The container the control sits in.
class RAVODUR_EXPORT HostSite {
 public:
  virtual ~HostSite();
  // True while the host runs; false in design mode, where TxStr and RxStr
  // refuse to be set (error 382). Default: true.
  virtual bool UserMode() const { return true; }
  // A property was changed through its setter. Default: ignored.
  virtual void PropertyChanged(std::string_view /*name*/) {}
};

// The host services given to a control. Null members take the defaults. The
// host keeps what it passes alive for the control's lifetime.
struct HostServices {
  Clock* clock = nullptr;
  EventPump* pump = nullptr;
  HostSite* site = nullptr;
};

// The default services, for hosts that want to wrap or share them.
RAVODUR_EXPORT std::unique_ptr<Clock> MakeMonotonicClock();
// A pump that blocks in poll(2) on the watched descriptors for at most the
// time it is given, retrying on EINTR, so that a waiting command uses no CPU.
RAVODUR_EXPORT std::unique_ptr<EventPump> MakePollEventPump();

}  // namespace ravodur

#endif  // RAVODUR_HOST_H_
