// In-memory host services and endpoint: time-outs and faults without sleeping.
#ifndef RAVODUR_TESTS_FAKES_H_
#define RAVODUR_TESTS_FAKES_H_

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ravodur/endpoint.h"
#include "ravodur/error.h"
#include "ravodur/host.h"
#include "ravodur/kerrow.h"
#include "util/hex.h"

namespace ravodur::testing {

// The number of the Error that f raises, or 0 when it raises none.
template <typename F>
int RaisedNumber(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.Number();
  }
  return 0;
}

// "81 00 34 12" -> bytes.
inline std::vector<uint8_t> Bytes(const std::string& hex) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : hex)
    if (c != ' ') digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// bytes -> "81 00 34 12".
inline std::string Hex(const std::vector<uint8_t>& bytes) {
  return util::HexText(bytes, " ");
}

// A clock the test moves.
class FakeClock : public Clock {
 public:
  double Now() override { return now; }
  double now = 1000.0;
};

// An event loop on the fake clock: RunOnce runs the first event due within
// its budget (moving the clock to it), or lets the whole budget pass.
class FakePump : public EventPump {
 public:
  explicit FakePump(FakeClock& clock) : clock_(clock) {}

  void At(double time, std::function<void()> event) { events_.emplace(time, std::move(event)); }
  void After(double delay, std::function<void()> event) {
    At(clock_.now + delay, std::move(event));
  }

  void Watch(EventSource*) override {}
  void Unwatch(EventSource*) override {}
  void RunOnce(std::chrono::milliseconds max_wait) override {
    ++passes;
    budgets.push_back(max_wait.count());
    const double horizon = clock_.now + static_cast<double>(max_wait.count()) / 1000.0;
    if (!events_.empty() && events_.begin()->first <= horizon) {
      auto node = events_.extract(events_.begin());
      clock_.now = std::max(clock_.now, node.key());
      node.mapped()();
      return;
    }
    clock_.now = horizon;
  }

  int passes = 0;
  std::vector<int64_t> budgets;

 private:
  FakeClock& clock_;
  std::multimap<double, std::function<void()>> events_;
};

// An endpoint that records what is sent and delivers what the test scripts.
class FakeEndpoint : public Endpoint {
 public:
  void SetListener(EndpointListener* listener) override { listener_ = listener; }
  void Close() override { ++closes; }
  // As the UDP endpoint: a fresh socket unless the local port is fixed.
  bool Renew() override {
    if (local_port != 0) return false;
    ++renewals;
    return true;
  }
  void Protocol(int p) override { protocol = p; }
  void RemoteHost(const std::string& h) override { host = h; }
  void RemotePort(int32_t p) override { port = p; }
  void LocalPort(int32_t p) override { local_port = p; }
  void SendData(const std::vector<uint8_t>& data) override {
    sent.push_back(data);
    if (on_send) on_send(data);
  }
  int32_t BytesReceived() const override { return static_cast<int32_t>(waiting_.size()); }
  void GetData(std::vector<uint8_t>& out) override {
    out = waiting_;
    waiting_.clear();
  }
  uint64_t LinkId() const override { return link_id; }

  // Raise the notifications, as the pump would.
  void Deliver(const std::vector<uint8_t>& datagram) {
    waiting_ = datagram;
    listener_->DataArrival(static_cast<int32_t>(datagram.size()));
  }
  void RaiseError(int16_t number, const std::string& text) { listener_->SocketError(number, text); }

  std::vector<std::vector<uint8_t>> sent;
  std::function<void(const std::vector<uint8_t>&)> on_send;
  int closes = 0;
  int renewals = 0;
  int protocol = -1;
  std::string host;
  int32_t port = -1;
  int32_t local_port = -1;
  uint64_t link_id = 1;  // the socket or connection sent on: the test's to change

 private:
  EndpointListener* listener_ = nullptr;
  std::vector<uint8_t> waiting_;
};

// A control wired to the fakes.
struct FakeControl {
  FakeControl() {
    auto ep = std::make_unique<FakeEndpoint>();
    endpoint = ep.get();
    control = std::make_unique<Kerrow>(HostServices{&clock, &pump, nullptr}, std::move(ep));
  }

  // Every request is answered with reply (hex) after delay seconds.
  void AnswerWith(const std::string& reply, double delay = 0.01) {
    endpoint->on_send = [this, reply, delay](const std::vector<uint8_t>&) {
      pump.After(delay, [this, reply] { endpoint->Deliver(Bytes(reply)); });
    };
  }
  std::string LastSent() const { return endpoint->sent.empty() ? "" : Hex(endpoint->sent.back()); }

  FakeClock clock;
  FakePump pump{clock};
  FakeEndpoint* endpoint = nullptr;
  std::unique_ptr<Kerrow> control;
};

}  // namespace ravodur::testing

#endif  // RAVODUR_TESTS_FAKES_H_
