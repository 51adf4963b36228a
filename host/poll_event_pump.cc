#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <vector>

#include "ravodur/host.h"

namespace ravodur {

namespace {

class PollEventPump final : public EventPump {
 public:
  void Watch(EventSource* source) override {
    if (std::find(sources_.begin(), sources_.end(), source) == sources_.end()) {
      sources_.push_back(source);
    }
    only_ = Alone();
  }

  void Unwatch(EventSource* source) override {
    const auto it = std::find(sources_.begin(), sources_.end(), source);
    if (it != sources_.end()) {
      sources_.erase(it);
    }
    only_ = Alone();
  }

  void RunOnce(std::chrono::milliseconds max_wait) override {
    using Clock = std::chrono::steady_clock;
    // One source that can wait by itself: a control's own pump.
    if (only_ != nullptr) return only_->HandleReadyWithin(max_wait);
    // Nothing to look at and no time to wait: no system call.
    if (sources_.empty() && max_wait.count() <= 0) return;
    fds_.clear();
    for (size_t i = 0; i < sources_.size(); ++i) {
      const bool writable = (sources_[i]->Interests() & EventSource::kWritable) != 0;
      fds_.push_back(
          {sources_[i]->Descriptor(), static_cast<short>(writable ? POLLIN | POLLOUT : POLLIN), 0});
    }
    int ready = 0;
    if (max_wait.count() <= 0) {
      do {
        ready = poll(fds_.data(), fds_.size(), 0);
      } while (ready < 0 && errno == EINTR);
    } else {
      const auto deadline = Clock::now() + max_wait;
      for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        ready =
            poll(fds_.data(), fds_.size(), static_cast<int>(std::max<int64_t>(left.count(), 0)));
        if (ready >= 0 || errno != EINTR) break;
      }
    }
    if (ready <= 0) return;
    // A handler may unwatch sources (a host event closing the control), so
    // work from a copy and skip what has gone.
    const std::vector<EventSource*> polled = sources_;
    for (size_t i = 0; i < fds_.size() && i < polled.size(); ++i) {
      if ((fds_[i].revents & (POLLIN | POLLOUT | POLLERR | POLLHUP)) == 0) continue;
      if (std::find(sources_.begin(), sources_.end(), polled[i]) == sources_.end()) continue;
      polled[i]->HandleReady();
    }
  }

 private:
  // The one source watched, when it declares it can wait by itself.
  EventSource* Alone() const {
    if (sources_.size() != 1) return nullptr;
    return (sources_[0]->Interests() & EventSource::kWaitsAlone) != 0 ? sources_[0] : nullptr;
  }

  std::vector<EventSource*> sources_;
  std::vector<pollfd> fds_;
  EventSource* only_ = nullptr;  // the one source, when it can wait by itself
};

}  // namespace

std::unique_ptr<EventPump> MakePollEventPump() {
  return std::make_unique<PollEventPump>();
}

}  // namespace ravodur
