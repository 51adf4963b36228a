// The session's rules, driven as the clients and the collector drive it:
// ask what goes out, report each outcome. The socket or connection a
// request goes out on is the fake endpoint's link identity.
#include "client/session.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/fakes.h"

namespace ravodur {
namespace {

using exchange::Outcome;
using testing::FakeEndpoint;
using Step = Session::Step;
using Then = Session::Then;

// Runs one request whose every step ends with the next of outcomes (the
// last repeated), and gives the steps that went out.
std::vector<Step> RunRequest(Session& s, bool monitored, std::vector<Outcome> outcomes,
                             bool locked = false) {
  std::vector<Step> sent;
  Session::Request request{monitored};
  for (size_t i = 0;; ++i) {
    const Step step = s.Next(request);
    sent.push_back(step);
    const Outcome o = outcomes[std::min(i, outcomes.size() - 1)];
    if (s.Took(request, step, o, locked && o == Outcome::kEndCode) == Then::kSettled) return sent;
    if (sent.size() > 10) return sent;  // a loop the rules must not allow
  }
}

TEST(Session, UnlocksEachNewLinkOnceBeforeItsFirstRequest) {
  FakeEndpoint link;
  Session s({"Pw1z", false}, link);
  EXPECT_EQ(RunRequest(s, false, {Outcome::kReply}),
            (std::vector<Step>{Step::kUnlock, Step::kRequest}));
  EXPECT_EQ(RunRequest(s, false, {Outcome::kReply}), std::vector<Step>{Step::kRequest});
  ++link.link_id;  // the exchange reconnected
  EXPECT_EQ(RunRequest(s, false, {Outcome::kReply}),
            (std::vector<Step>{Step::kUnlock, Step::kRequest}));
  s.Dropped();  // the driver closed the link
  EXPECT_EQ(RunRequest(s, false, {Outcome::kReply}),
            (std::vector<Step>{Step::kUnlock, Step::kRequest}));
  // A refused unlock is the request's outcome; the next one tries again.
  ++link.link_id;
  EXPECT_EQ(RunRequest(s, false, {Outcome::kEndCode}), std::vector<Step>{Step::kUnlock});
  EXPECT_EQ(RunRequest(s, false, {Outcome::kReply}),
            (std::vector<Step>{Step::kUnlock, Step::kRequest}));
  // Without a password nothing is unlocked.
  Session open({"", false}, link);
  EXPECT_EQ(RunRequest(open, false, {Outcome::kReply}), std::vector<Step>{Step::kRequest});
}

TEST(Session, UnlocksEachSocketOfAPoolOnceWhateverTheOrderOfUse) {
  // The UDP pool sends from whichever socket has been quiet longest.
  FakeEndpoint link;
  Session s({"Pw1z", false}, link);
  for (const uint64_t id : {1, 2, 3}) {
    link.link_id = id;
    EXPECT_EQ(RunRequest(s, false, {Outcome::kReply}),
              (std::vector<Step>{Step::kUnlock, Step::kRequest}))
        << id;
  }
  for (const uint64_t id : {2, 1, 3, 1, 2}) {
    link.link_id = id;
    EXPECT_EQ(RunRequest(s, false, {Outcome::kReply}), std::vector<Step>{Step::kRequest}) << id;
  }
  // One socket found locked is unlocked again; the others keep theirs.
  link.link_id = 2;
  EXPECT_EQ(RunRequest(s, false, {Outcome::kEndCode, Outcome::kReply, Outcome::kReply}, true),
            (std::vector<Step>{Step::kRequest, Step::kUnlock, Step::kRequest}));
  link.link_id = 3;
  EXPECT_EQ(RunRequest(s, false, {Outcome::kReply}), std::vector<Step>{Step::kRequest});
}

TEST(Session, ARequestFoundLockedGoesAgainOnceAfterANewUnlock) {
  FakeEndpoint link;
  Session s({"Pw1z", false}, link);
  RunRequest(s, false, {Outcome::kReply});
  // A restarted PLC: the link looks the same, the PLC holds it locked.
  EXPECT_EQ(RunRequest(s, false, {Outcome::kEndCode, Outcome::kReply, Outcome::kReply}, true),
            (std::vector<Step>{Step::kRequest, Step::kUnlock, Step::kRequest}));
  // Locked again right after the unlock: settled, not a loop.
  EXPECT_EQ(RunRequest(s, false, {Outcome::kEndCode, Outcome::kReply, Outcome::kEndCode}, true),
            (std::vector<Step>{Step::kRequest, Step::kUnlock, Step::kRequest}));
  // Another end code is the request's own.
  EXPECT_EQ(RunRequest(s, false, {Outcome::kEndCode}), std::vector<Step>{Step::kRequest});
}

TEST(Session, RegistersEachLinkAndAgainWhenThePlcHasLostIt) {
  for (const bool fall_back : {false, true}) {
    SCOPED_TRACE(fall_back ? "collector" : "client");
    FakeEndpoint link;
    Session s({"", fall_back}, link);
    s.WantMonitor();
    EXPECT_EQ(RunRequest(s, true, {Outcome::kReply}),
              (std::vector<Step>{Step::kRegister, Step::kRequest}));
    EXPECT_EQ(RunRequest(s, true, {Outcome::kReply}), std::vector<Step>{Step::kRequest});
    EXPECT_EQ(RunRequest(s, false, {Outcome::kReply}), std::vector<Step>{Step::kRequest});
    ++link.link_id;
    EXPECT_EQ(RunRequest(s, true, {Outcome::kReply}),
              (std::vector<Step>{Step::kRegister, Step::kRequest}));
    // A restarted PLC answers the monitor read with an end code.
    EXPECT_EQ(RunRequest(s, true, {Outcome::kEndCode, Outcome::kReply, Outcome::kReply}),
              (std::vector<Step>{Step::kRequest, Step::kRegister, Step::kRequest}));
    EXPECT_TRUE(s.monitoring());
    // Refused right after registering: the PLC keeps none. The collector
    // reads the group as before; the client reports the end code.
    ++link.link_id;
    EXPECT_EQ(RunRequest(s, true, {Outcome::kReply, Outcome::kEndCode, Outcome::kReply}),
              fall_back ? (std::vector<Step>{Step::kRegister, Step::kRequest, Step::kRequest})
                        : (std::vector<Step>{Step::kRegister, Step::kRequest}));
    EXPECT_EQ(s.monitoring(), !fall_back);
  }
}

TEST(Session, GivesUpRegistrationsThatNoMonitorReadUses) {
  FakeEndpoint link;
  Session s({"", true}, link);
  s.WantMonitor();
  // A PLC that is away: registrations unanswered do not count.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(RunRequest(s, true, {Outcome::kNoReply}), std::vector<Step>{Step::kRegister});
    ++link.link_id;
  }
  EXPECT_TRUE(s.monitoring());
  // Accepted, then the monitor read fails as a bad reply and the link is
  // renewed: registered again each time, up to the bound.
  for (int i = 0; i < kRegistrationsWithoutRead; ++i) {
    EXPECT_EQ(RunRequest(s, true, {Outcome::kReply, Outcome::kBadReply}),
              (std::vector<Step>{Step::kRegister, Step::kRequest}));
    ++link.link_id;
  }
  EXPECT_EQ(RunRequest(s, true, {Outcome::kReply}), std::vector<Step>{Step::kRequest});
  EXPECT_FALSE(s.monitoring());
  EXPECT_EQ(s.registrations(), 10u + kRegistrationsWithoutRead);
  // One monitor read answered between them resets the count.
  Session t({"", true}, link);
  t.WantMonitor();
  for (int i = 0; i < 3 * kRegistrationsWithoutRead; ++i) {
    const bool answered = i % kRegistrationsWithoutRead == 0;
    RunRequest(t, true, {Outcome::kReply, answered ? Outcome::kReply : Outcome::kBadReply});
    ++link.link_id;
  }
  EXPECT_TRUE(t.monitoring());
}

TEST(Session, PausesAfterSilenceDoublingToThirtySeconds) {
  FakeEndpoint link;
  Session s({"", false}, link);
  const double expected[] = {0.25, 0.5, 1, 2, 4, 8, 16, 30, 30};
  for (const double pause : expected) {
    s.Unanswered(100);
    EXPECT_TRUE(s.Resting(100 + pause - 0.001)) << pause;
    EXPECT_FALSE(s.Resting(100 + pause)) << pause;
  }
  s.Answered();
  EXPECT_FALSE(s.Resting(100));
}

}  // namespace
}  // namespace ravodur
