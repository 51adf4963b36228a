/*
 * Keeps one epoll set and maps each ready event back to its source through the event's data
 * pointer and the watched_ table. That table also holds each source's tag and whether it waits to
 * become writable. Watch adds a source or modifies it, Unwatch deletes it, and connecting_ counts
 * the entries that wait for writability, so Connecting() needs no scan. WaitForEvents retries
 * epoll_wait against a fixed deadline, and Wait then skips events whose source was unwatched
 * earlier in the same pass.
 */
#include "host/epoll_pump.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "ravodur/error.h"

namespace ravodur {

EpollPump::EpollPump() : fd_(::epoll_create1(EPOLL_CLOEXEC)) {
  if (fd_ < 0) throw Error::FromErrno(errno, "epoll_create1");
}

EpollPump::~EpollPump() {
  ::close(fd_);
}

void EpollPump::Watch(EventSource* source) {
  epoll_event e{};
  const bool writable = (source->Interests() & EventSource::kWritable) != 0;
  e.events = writable ? EPOLLIN | EPOLLOUT : EPOLLIN;
  e.data.ptr = source;
  const auto known = watched_.find(source);
  const int op = known == watched_.end() ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
  // An ADD refused with EEXIST is retried as a MOD. Any other failure, or a failed MOD, throws
  // with errno.
  if (::epoll_ctl(fd_, op, source->Descriptor(), &e) != 0 &&
      (op == EPOLL_CTL_MOD || errno != EEXIST ||
       ::epoll_ctl(fd_, EPOLL_CTL_MOD, source->Descriptor(), &e) != 0)) {
    throw Error::FromErrno(errno, "epoll_ctl");
  }
  // The old writable count is removed before the new one is added, so watching a writable source
  // twice still counts it once.
  if (known != watched_.end() && known->second.writable) --connecting_;
  if (writable) ++connecting_;
  // A source watched again takes the tag current at this call.
  watched_[source] = {tag_, writable};
}

void EpollPump::Unwatch(EventSource* source) {
  const auto known = watched_.find(source);
  if (known == watched_.end()) return;
  // The descriptor may be closed already, which took it out of the set.
  ::epoll_ctl(fd_, EPOLL_CTL_DEL, source->Descriptor(), nullptr);
  if (known->second.writable) --connecting_;
  watched_.erase(known);
}

void EpollPump::RunOnce(std::chrono::milliseconds max_wait) {
  Wait(max_wait, [](EventSource* source, size_t) { source->HandleReady(); });
}

int EpollPump::WaitForEvents(std::chrono::milliseconds max_wait) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + max_wait;
  for (;;) {
    // Rounding up makes 0.3 ms left into a 1 ms wait instead of a zero wait that would spin until
    // the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    // max_wait of zero or less polls without blocking. Otherwise the time left is clamped at 0, so
    // a wait interrupted past its deadline returns at once.
    const int wait =
        max_wait.count() <= 0 ? 0 : static_cast<int>(std::max<int64_t>(left.count(), 0));
    const int n = ::epoll_wait(fd_, events_, static_cast<int>(std::size(events_)), wait);
    if (n >= 0) return n;
    if (errno != EINTR) throw Error::FromErrno(errno, "epoll_wait");
  }
}

}  // namespace ravodur
