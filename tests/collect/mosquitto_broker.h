// A real MQTT broker (/usr/sbin/mosquitto) on a kernel-chosen loopback port,
// stopped by its process id, and a subscriber that keeps what it receives.
#ifndef RAVODUR_TESTS_COLLECT_MOSQUITTO_BROKER_H_
#define RAVODUR_TESTS_COLLECT_MOSQUITTO_BROKER_H_

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/loopback_port.h"

namespace ravodur::testing {

inline const char kMosquitto[] = "/usr/sbin/mosquitto";

inline uint16_t FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const uint16_t port = BindLoopback(fd);
  close(fd);
  return port;
}

inline bool Accepts(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  close(fd);
  return ok;
}

class Broker {
 public:
  // dir holds its configuration and log; settings are the listener's lines
  // (a login, TLS) and may keep its store across restarts (persistence).
  explicit Broker(std::string dir, std::string settings = "allow_anonymous true\n")
      : dir_(std::move(dir)), settings_(std::move(settings)) {
    // Another program may take the port between its choice and the
    // broker's bind: then another port.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = FreeLoopbackPort();
      if (Start()) return;
    }
    throw std::runtime_error("mosquitto did not start; see " + dir_ + "/mosquitto.log");
  }
  ~Broker() { Stop(); }

  // Starts it on its port (again, after Stop): false when it did not come up.
  bool Start() {
    const std::string conf = dir_ + "/mosquitto.conf";
    // Run by root, it would read its password file as another user, who
    // cannot open the test's private directory.
    const passwd* self = getpwuid(geteuid());
    std::ofstream(conf) << "listener " << port_ << " 127.0.0.1\n"
                        << settings_
                        << (settings_.find("persistence") == std::string::npos
                                ? "persistence false\n"
                                : "")
                        << "user " << (self != nullptr ? self->pw_name : "root") << "\n";
    const std::string log = dir_ + "/mosquitto.log";
    pid_ = fork();
    if (pid_ == 0) {
      // A test that crashes takes its broker with it.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(out, 1);
      dup2(out, 2);
      execl(kMosquitto, kMosquitto, "-c", conf.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      if (Accepts(port_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Stop();
    return false;
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  uint16_t port() const { return port_; }

 private:
  std::string dir_;
  std::string settings_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// Subscribes to ravodur/# (or another filter) at QoS 1 on every connection, reconnecting on its
// own thread.
class Subscriber {
 public:
  struct Message {
    std::string topic;
    std::string payload;
    bool retained;
  };

  // A broker that wants a login, over TLS when ca_file is given.
  struct Login {
    std::string username, password, ca_file;
  };

  // durable: a session the broker keeps while the subscriber is away (and
  // across its restarts, when it keeps its store), holding what comes
  // meanwhile.
  Subscriber(uint16_t port, const std::string& id, const Login& login = {},
             std::string filter = "ravodur/#", bool durable = false)
      : filter_(std::move(filter)) {
    mosquitto_lib_init();
    client_ = mosquitto_new(id.c_str(), !durable, this);
    if (!login.username.empty())
      mosquitto_username_pw_set(client_, login.username.c_str(), login.password.c_str());
    if (!login.ca_file.empty())
      mosquitto_tls_set(client_, login.ca_file.c_str(), nullptr, nullptr, nullptr, nullptr);
    mosquitto_connect_callback_set(client_, [](mosquitto* m, void* self, int rc) {
      if (rc == 0)
        mosquitto_subscribe(m, nullptr, static_cast<Subscriber*>(self)->filter_.c_str(), 1);
    });
    mosquitto_subscribe_callback_set(client_, [](mosquitto*, void* self, int, int, const int*) {
      ++static_cast<Subscriber*>(self)->subscriptions;
    });
    mosquitto_message_callback_set(client_, [](mosquitto*, void* self, const mosquitto_message* m) {
      auto* s = static_cast<Subscriber*>(self);
      std::lock_guard lock(s->mutex_);
      s->messages_.push_back(
          {m->topic,
           std::string(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen)),
           m->retain});
    });
    mosquitto_reconnect_delay_set(client_, 1, 1, false);
    mosquitto_connect(client_, "127.0.0.1", port, 10);
    mosquitto_loop_start(client_);
  }
  ~Subscriber() {
    mosquitto_disconnect(client_);
    // The thread ends on its own after a disconnect; cancelling it could
    // leave a lock of the library held.
    mosquitto_loop_stop(client_, false);
    mosquitto_destroy(client_);
  }

  std::vector<Message> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  // Those on topic.
  std::vector<Message> On(const std::string& topic) const {
    std::vector<Message> out;
    for (auto& m : messages())
      if (m.topic == topic) out.push_back(m);
    return out;
  }

  std::atomic<int> subscriptions{0};

 private:
  std::string filter_;
  mosquitto* client_;
  mutable std::mutex mutex_;
  std::vector<Message> messages_;
};

// Waits until done() (with a generous limit).
template <typename F>
bool WaitFor(F&& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace ravodur::testing

#endif  // RAVODUR_TESTS_COLLECT_MOSQUITTO_BROKER_H_
