// An event pump over one epoll set, for a host's own loop: the set's
// descriptor is readable whenever a watched source is, so the loop watches
// that one descriptor however many links come and go underneath (a fresh
// socket per request, many PLCs). Each source carries a tag, given when it
// is watched, that the loop gets back with it (the collector's PLC).
#ifndef RAVODUR_HOST_EPOLL_PUMP_H_
#define RAVODUR_HOST_EPOLL_PUMP_H_

#include <sys/epoll.h>

#include <chrono>
#include <cstddef>
#include <unordered_map>

#include "ravodur/host.h"

namespace ravodur {

class EpollPump final : public EventPump {
 public:
  // Raises Error (the system's number) when the system gives no epoll set.
  EpollPump();
  ~EpollPump() override;
  EpollPump(const EpollPump&) = delete;
  EpollPump& operator=(const EpollPump&) = delete;

  int descriptor() const { return fd_; }

  // Watching a source again (a TCP link that stops waiting to become
  // writable) updates what it waits for. Raises Error when the set refuses
  // the descriptor.
  void Watch(EventSource* source) override;
  void Unwatch(EventSource* source) override;
  // Handles the sources that are ready, waiting up to max_wait for one.
  void RunOnce(std::chrono::milliseconds max_wait) override;

  // Sources watched from now on carry tag.
  void Tag(size_t tag) { tag_ = tag; }
  // Waits up to max_wait (0: not at all) and calls ready(source, tag) for
  // each source that is ready and still watched (a handler earlier in the
  // same pass may have closed one).
  template <typename F>
  void Wait(std::chrono::milliseconds max_wait, F&& ready) {
    const int n = WaitForEvents(max_wait);
    for (int i = 0; i < n; ++i) {
      auto* source = static_cast<EventSource*>(events_[i].data.ptr);
      const auto it = watched_.find(source);
      if (it != watched_.end()) ready(source, it->second.tag);
    }
  }
  // Whether a watched source waits to become writable (a TCP connect under
  // way).
  bool Connecting() const { return connecting_ > 0; }

 private:
  int WaitForEvents(std::chrono::milliseconds max_wait);

  struct Watched {
    size_t tag;
    bool writable;
  };

  const int fd_;
  size_t tag_ = 0;
  size_t connecting_ = 0;
  std::unordered_map<EventSource*, Watched> watched_;
  epoll_event events_[256];
};

}  // namespace ravodur

#endif  // RAVODUR_HOST_EPOLL_PUMP_H_
