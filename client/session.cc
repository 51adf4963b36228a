#include "client/session.h"

#include <algorithm>
#include <cmath>

#include "frame/end_codes.h"

namespace ravodur {

namespace {

constexpr double kFirstPause = 0.25;
constexpr double kLongestPause = 30;
constexpr size_t kRemembered = 512;

}  // namespace

bool LockedByPassword(const exchange::Result& result) {
  if (result.outcome != exchange::Outcome::kEndCode) return false;
  const auto& c = result.judgement.end_code;
  if (c.size() < 2) return false;
  return frame::IsPasswordEndCode(static_cast<uint16_t>(c[0] | c[1] << 8)).value_or(false);
}

Session::Session(Settings settings, const Endpoint& link)
    : settings_(std::move(settings)), link_(link) {}

bool Session::Holds(const Links& links, uint64_t id) {
  return std::find(links.begin(), links.end(), id) != links.end();
}

void Session::Remember(Links& links, uint64_t id) {
  if (Holds(links, id)) return;
  if (links.size() >= kRemembered) links.erase(links.begin());
  links.push_back(id);
}

void Session::Forget(Links& links, uint64_t id) {
  const auto it = std::find(links.begin(), links.end(), id);
  if (it != links.end()) links.erase(it);
}

Session::Step Session::Next(const Request& request) {
  if (!settings_.password.empty() && !Holds(unlocked_on_, Link())) return Step::kUnlock;
  if (!request.monitored || !monitoring() || Holds(registered_on_, Link())) return Step::kRequest;
  if (settings_.fall_back_from_monitor && registrations_unread_ >= kRegistrationsWithoutRead) {
    monitor_given_up_ = true;
    return Step::kRequest;
  }
  return Step::kRegister;
}

Session::Then Session::Took(Request& request, Step step, exchange::Outcome outcome, bool locked) {
  using exchange::Outcome;
  // Refused as locked on a link thought unlocked (a new connection the
  // exchange made unseen, a restarted PLC): the PLC did not act on it, so
  // it goes again once after a new unlock.
  if (step != Step::kUnlock && locked && !settings_.password.empty() && !request.unlocked_again) {
    request.unlocked_again = true;
    Forget(unlocked_on_, Link());
    return Then::kNext;
  }
  switch (step) {
    case Step::kUnlock:
      if (outcome != Outcome::kReply) {
        Forget(unlocked_on_, Link());
        return Then::kSettled;
      }
      Remember(unlocked_on_, Link());
      return Then::kNext;
    case Step::kRegister:
      ++registrations_;
      request.registered_now = true;
      if (outcome == Outcome::kReply) {
        // Unanswered ones do not count: a PLC that is away keeps its
        // registration for when it is back.
        ++registrations_unread_;
        Remember(registered_on_, Link());
        return Then::kNext;
      }
      Forget(registered_on_, Link());
      // Refused: the PLC lacks the command.
      if (outcome == Outcome::kEndCode && settings_.fall_back_from_monitor) {
        monitor_given_up_ = true;
        return Then::kNext;
      }
      return Then::kSettled;
    case Step::kRequest:
      break;
  }
  if (!request.monitored || !monitoring()) return Then::kSettled;
  if (outcome == Outcome::kReply) {
    registrations_unread_ = 0;
    return Then::kSettled;
  }
  if (outcome != Outcome::kEndCode) return Then::kSettled;
  Forget(registered_on_, Link());
  // The PLC has lost the registration (a restart): registered again and
  // read once more. Refused right after registering, the PLC does not keep
  // one.
  if (!request.registered_now) return Then::kNext;
  if (!settings_.fall_back_from_monitor) return Then::kSettled;
  monitor_given_up_ = true;
  return Then::kNext;
}

void Session::Unanswered(double now) {
  ++silent_;
  retry_at_ = now + std::min(kLongestPause, kFirstPause * std::pow(2.0, silent_ - 1));
}

}  // namespace ravodur
