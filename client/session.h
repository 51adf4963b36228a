// The rules of one session with a PLC, apart from any socket or loop: which
// link a request goes out on, the unlock with the remote password on every
// new link, the monitor registration and when to give it up, and the pause
// after a PLC stops answering. The blocking client, the asyncio client's
// core and the collector drive the same machine: before a request they ask
// what goes out first (Next), and after each exchange they tell it the
// outcome (Took), which says whether the request is settled or something
// else goes out first.
//
// A PLC holds an unlock and a registration per socket or connection, and a
// link may send from several (the UDP pool of quiet sockets): the session
// keeps them per link identity (Endpoint::LinkId). So the driver has the
// exchange choose the socket first (Exchange::Prepare or Drain), then asks
// Next, and sends on that socket.
#ifndef RAVODUR_CLIENT_SESSION_H_
#define RAVODUR_CLIENT_SESSION_H_

#include <cstdint>
#include <string>
#include <vector>

#include "exchange/exchange.h"
#include "ravodur/endpoint.h"

namespace ravodur {

// How many registrations the PLC may accept in a row without a monitor
// read answered after any of them before the session gives registration
// up for plain reads. A peer that duplicates replies on a stream costs each
// registration its connection (the exchange reconnects), and a monitor read
// that fails without an end code (a bad reply, a time-out) leaves no sign
// of why: without a bound it would register again every cycle.
inline constexpr int kRegistrationsWithoutRead = 3;

// Whether result is a refusal because the PLC holds the link locked.
bool LockedByPassword(const exchange::Result& result);

class Session {
 public:
  enum class Step {
    kUnlock,    // the remote password, before anything else on a new link
    kRegister,  // the monitor registration, before a monitor read
    kRequest,   // the request itself
  };
  enum class Then {
    kNext,     // ask Next again: the request still has to go out
    kSettled,  // the request's outcome (or its unlock's or registration's) stands
  };

  struct Settings {
    std::string password;  // empty: no unlock
    // A monitor registration the PLC refuses, or that never serves, is
    // given up for plain reads (the collector); else the refusal is the
    // request's outcome (the client's explicit registration).
    bool fall_back_from_monitor = false;
  };

  // link: the one the driver's exchange or pipeline sends on, alive as
  // long as the session.
  Session(Settings settings, const Endpoint& link);

  const Settings& settings() const { return settings_; }

  // What the session keeps of one request while it goes out (several may
  // be in flight at once on a pipelined link).
  struct Request {
    bool monitored = false;       // it reads what the monitor registration holds
    bool unlocked_again = false;  // sent again once after a locked refusal
    bool registered_now = false;  // a registration went out for it
  };

  // What goes out next for request.
  Step Next(const Request& request);
  // The outcome of step, sent for request (locked: the reply's end code
  // says the PLC holds the link locked by its password).
  Then Took(Request& request, Step step, exchange::Outcome outcome, bool locked);

  // The driver closed the socket or connection (a failure, a cancelled
  // request, a close): the PLC holds nothing of this session on the next.
  // (Its sockets' identities are never used again; only the memory goes.)
  void Dropped() {
    unlocked_on_.clear();
    registered_on_.clear();
  }
  // The caller unlocked or locked by hand (Client::Unlock, Client::Lock).
  void UnlockedByHand() { Remember(unlocked_on_, Link()); }
  void LockedByHand() { unlocked_on_.clear(); }

  // A monitor registration is wanted (the next monitor read registers
  // first); a new one replaces the old.
  void WantMonitor() {
    monitor_wanted_ = true;
    monitor_given_up_ = false;
    registered_on_.clear();
    registrations_unread_ = 0;
  }
  bool monitor_wanted() const { return monitor_wanted_; }
  // Whether a monitored request goes through the registration; false once
  // it was given up (the request goes out as a plain read).
  bool monitoring() const { return monitor_wanted_ && !monitor_given_up_; }

  // Back-off after a PLC stops answering: the first pause is 0.25 s,
  // doubling to at most 30 s; an answer ends it.
  void Unanswered(double now);
  void Answered() { silent_ = 0; }
  bool Resting(double now) const { return silent_ > 0 && now < retry_at_; }
  int silent() const { return silent_; }

  uint64_t registrations() const { return registrations_; }

 private:
  // Which socket or connection the next request goes out on; the PLC's
  // unlock and monitor registration belong to it.
  uint64_t Link() const { return link_.LinkId(); }
  // The links that hold an unlock or a registration. Identities are never
  // reused, so a forgotten one only costs an unlock again; the oldest goes
  // past kRemembered (more than a pool's sockets).
  using Links = std::vector<uint64_t>;
  static bool Holds(const Links& links, uint64_t id);
  static void Remember(Links& links, uint64_t id);
  static void Forget(Links& links, uint64_t id);

  Settings settings_;
  const Endpoint& link_;
  Links unlocked_on_;
  Links registered_on_;
  bool monitor_wanted_ = false;
  bool monitor_given_up_ = false;
  int registrations_unread_ = 0;  // registrations made since a monitor read was answered
  uint64_t registrations_ = 0;
  int silent_ = 0;  // requests unanswered in a row
  double retry_at_ = 0;
};

}  // namespace ravodur

#endif  // RAVODUR_CLIENT_SESSION_H_
