/*
 * Serves the simulated PLCs on sockets. Open binds one socket per endpoint per PLC, with ports
 * counting up from each endpoint's port, and registers them with epoll. Serve then waits on epoll
 * and on the earliest delayed reply, either on the caller's thread (Run) or on its own (Start).
 * Each datagram and each whole TCP request cut from a connection's input goes through Answer,
 * which runs HandleRequest under memory_mutex_ and then applies the drop, wrong-code, delay and
 * duplicate options before Send writes or queues the reply. The public accessors take the same
 * mutex, and an eventfd wakes the loop for stop and save requests.
 */
#include "sim/simulator.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "ravodur/error.h"
#include "util/atomic_file.h"
#include "util/hex.h"

namespace ravodur::sim {

namespace {

// What an epoll event is about: the kind in the top byte, then an index or
// a connection id.
constexpr uint64_t kWakeTag = 0;
// A socket index or connection id fills the low 56 bits and the top byte tells the kind, so
// kWakeTag (0) never equals socket 0's tag (kSocketTag | 0).
constexpr uint64_t kSocketTag = uint64_t{1} << 56;
constexpr uint64_t kConnectionTag = uint64_t{2} << 56;
constexpr uint64_t kTagMask = uint64_t{0xFF} << 56;

// Datagrams or reads taken from one descriptor before the others get a turn.
constexpr int kBurst = 64;
// A peer that leaves this much of our replies unread is dropped.
constexpr size_t kMaxUnsent = 1 << 20;

// Reads errno when it throws, so a caller that closes descriptors first must restore errno, as
// BoundSocket does.
[[noreturn]] void Fail(const std::string& what) {
  throw Error::FromErrno(errno, what);
}

// IPv6 peers read as [address]:port and all others as IPv4 address:port. Answer also keys UDP
// senders by this text, so two ports of one host are two sessions.
std::string PeerText(const sockaddr_storage& a) {
  char host[INET6_ADDRSTRLEN] = "?";
  if (a.ss_family == AF_INET6) {
    const auto& s = reinterpret_cast<const sockaddr_in6&>(a);
    inet_ntop(AF_INET6, &s.sin6_addr, host, sizeof(host));
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(s.sin6_port));
  }
  const auto& s = reinterpret_cast<const sockaddr_in&>(a);
  inet_ntop(AF_INET, &s.sin_addr, host, sizeof(host));
  return std::string(host) + ":" + std::to_string(ntohs(s.sin_port));
}

// A socket of type (SOCK_DGRAM, SOCK_STREAM) bound to host:port, listening
// when it is a stream; bound_port gets the port it has.
int BoundSocket(const std::string& host, uint16_t port, int type, uint16_t& bound_port) {
  // Only the first address getaddrinfo returns is used.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = type;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* result = nullptr;
  const std::string service = std::to_string(port);
  const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &result);
  if (rc != 0)
    throw Error(errc::kHostNotFound,
                "cannot resolve bind address " + host + ": " + gai_strerror(rc));
  // Non-blocking, because the loop reads and accepts until a call reports EAGAIN.
  const int fd = socket(result->ai_family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    freeaddrinfo(result);
    Fail("socket");
  }
  if (type == SOCK_STREAM) {
    const int on = 1;
    // SO_REUSEADDR lets a restarted simulator bind a port whose old connections still linger in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  }
  if (bind(fd, result->ai_addr, result->ai_addrlen) != 0 ||
      (type == SOCK_STREAM && listen(fd, SOMAXCONN) != 0)) {
    // close may change errno, so the bind or listen error is saved and restored for Fail.
    const int err = errno;
    freeaddrinfo(result);
    close(fd);
    errno = err;
    Fail("cannot bind " + host + ":" + service);
  }
  freeaddrinfo(result);
  sockaddr_storage a{};
  socklen_t len = sizeof(a);
  // For port 0 the kernel picks the port; getsockname reads it back so that port() can report it.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  bound_port = ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(a).sin6_port
                                             : reinterpret_cast<sockaddr_in&>(a).sin_port);
  return fd;
}

// Hundreds of PLCs take more descriptors than a shell's usual soft limit.
void RaiseDescriptorLimit() {
  rlimit limit{};
  // Only the soft limit is raised, up to the hard one; a failure leaves it as it was.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

const Device& DeviceNamed(std::string_view name) {
  const Device* d = FindDevice(name);
  if (d == nullptr) throw std::out_of_range("no device " + std::string(name));
  return *d;
}

}  // namespace

std::string Describe(const Endpoint& e) {
  const char* frame = e.frame == Frame::k1E ? "1E" : e.frame == Frame::k3E ? "3E" : "4E";
  return std::string(frame) + (e.code == Code::kBinary ? " binary" : " ascii") +
         (e.transport == Transport::kUdp ? " udp" : " tcp");
}

Simulator::Simulator(SimulatorOptions options)
    : options_(std::move(options)), rng_(options_.seed == 0 ? 1 : options_.seed) {
  // Made first, so that a signal handler can always reach the loop.
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) Fail("eventfd");
  // Endpoint 0 is the one the main options name and more_endpoints follow in order; port(plc,
  // endpoint) indexes in this same order.
  endpoints_.push_back(Endpoint{options_.frame, options_.code, options_.transport, options_.port});
  endpoints_.insert(endpoints_.end(), options_.more_endpoints.begin(),
                    options_.more_endpoints.end());
  // At least one PLC is made even when plcs is below 1, so the constructor never throws on the
  // count; Open refuses it instead.
  for (int i = 0; i < std::max(options_.plcs, 1); ++i) {
    auto plc = std::make_unique<Plc>(options_.profile);
    plc->extras.series = options_.series;
    plc->extras.password = options_.password;
    // Each module's buffer is resized to its word count with zeros; a module listed twice keeps
    // the last size.
    for (const ModuleSpec& m : options_.modules) plc->extras.buffers[m.module].resize(m.words);
    plcs_.push_back(std::move(plc));
  }
}

// Stop returns at once when Start was never called, and the descriptors left open are closed
// below.
Simulator::~Simulator() {
  try {
    Stop();
  } catch (...) {
    // A destructor cannot report a failed save; Stop() can.
  }
  for (auto& [id, c] : connections_) close(c.fd);
  for (const Socket& s : sockets_)
    if (s.fd >= 0) close(s.fd);
  for (int fd : {stray_fd_, wake_fd_, epoll_fd_})
    if (fd >= 0) close(fd);
}

// Returns early while open_ is set. CloseEndpoints clears it, so a later Start binds again.
void Simulator::Open() {
  if (open_) return;
  if (options_.plcs < 1) throw std::invalid_argument("the number of PLCs must be 1 or more");
  if (!options_.state_file.empty() && options_.plcs != 1)
    throw std::invalid_argument("a state file keeps the memory of one PLC, not " +
                                std::to_string(options_.plcs));
  if (!options_.state_file.empty()) {
    try {
      std::string text;
      // When ReadWholeFile returns false the memory stays as made. SaveState then writes the file
      // at once, so a path that cannot be written fails Open before any socket is bound.
      if (util::ReadWholeFile(options_.state_file, text)) {
        std::lock_guard<std::mutex> lock(memory_mutex_);
        plcs_[0]->memory.Parse(text);
      }
      SaveState();
    } catch (const Error& e) {
      // A file that cannot be read or saved, or one not in the memory
      // file's format (kMalformedFile, from DeviceMemory::Parse).
      throw Error(e.Number(), e.code().category(),
                  "state file " + options_.state_file + ": " + e.what());
    } catch (const std::exception& e) {
      throw Error(errc::kPropertyFile, "state file " + options_.state_file + ": " + e.what());
    }
  }
  if (plcs_.size() > 1) RaiseDescriptorLimit();
  sockets_.clear();  // those of a run before, closed
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) Fail("epoll_create1");
  Watch(wake_fd_, EPOLLIN, kWakeTag, EPOLL_CTL_ADD);
  bool udp = false;
  // Sockets are pushed PLC by PLC, then endpoint by endpoint, so PLC p's endpoint e sits at p *
  // endpoints_.size() + e. port() relies on this order, and the epoll tag carries the index.
  for (size_t plc = 0; plc < plcs_.size(); ++plc) {
    for (const Endpoint& e : endpoints_) {
      Socket s{-1, e, static_cast<int>(plc), {}, {}};
      // PLC n listens on each endpoint's port plus n: with port 5000 and three PLCs, that is 5000,
      // 5001 and 5002. Port 0 lets every socket take a free port.
      const uint32_t port = e.port == 0 ? 0 : e.port + plc;
      if (port > 65535)
        throw std::invalid_argument("port " + std::to_string(port) + " is past 65535");
      const bool tcp = e.transport == Transport::kTcp;
      s.fd = BoundSocket(options_.bind, static_cast<uint16_t>(port), tcp ? SOCK_STREAM : SOCK_DGRAM,
                         s.endpoint.port);
      sockets_.push_back(s);
      Watch(s.fd, EPOLLIN, kSocketTag | (sockets_.size() - 1), EPOLL_CTL_ADD);
      udp = udp || !tcp;
    }
  }
  // Send uses this socket for every UDP reply, so replies come from a port the request was not
  // sent to.
  if (options_.stray_reply && udp) {
    uint16_t ignored = 0;
    stray_fd_ = BoundSocket(options_.bind, 0, SOCK_DGRAM, ignored);
  }
  open_ = true;
}

void Simulator::Start() {
  Open();
  // Clears a stop left by an earlier run before the new thread reads the flag.
  stop_ = false;
  thread_ = std::thread([this] { Serve(); });
}

void Simulator::Run() {
  Open();
  // Serve returns once stop_ is set or epoll_wait fails; the sockets stay open until the
  // destructor closes them.
  Serve();
  SaveState();
}

void Simulator::Stop() {
  // Only a simulator started with Start has a thread; after Run this does nothing.
  if (!thread_.joinable()) return;
  RequestStop();
  thread_.join();
  // CloseEndpoints runs after the join, so it never touches connections_ or the sockets while
  // Serve does.
  CloseEndpoints();
  SaveState();
}

void Simulator::CloseEndpoints() {
  // A PLC that stops answers nothing more: its clients see the connection
  // end or the port closed, not a silence until their time-out.
  while (!connections_.empty()) Close(connections_.begin()->first, "simulator stopped");
  for (Socket& s : sockets_) {
    if (s.fd >= 0) close(s.fd);
    s.fd = -1;  // the port stays known to port()
  }
  for (int* fd : {&stray_fd_, &epoll_fd_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  delayed_.clear();
  open_ = false;
}

// The eventfd write wakes a blocked epoll_wait, so Serve checks the flag without waiting for a
// request.
void Simulator::RequestStop() {
  stop_ = true;
  const uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof(one));
}

void Simulator::RequestSave() {
  save_ = true;
  const uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof(one));
}

// Serializes under the mutex but writes the file outside it, so request handling waits only for
// the copy.
void Simulator::SaveState() {
  if (options_.state_file.empty()) return;
  std::string text;
  {
    std::lock_guard<std::mutex> lock(memory_mutex_);
    text = plcs_[0]->memory.Serialize();
  }
  util::ReplaceFile(options_.state_file, text);
}

// The loop calls this on RequestSave; a failed save is reported to errors and serving goes on.
void Simulator::SaveAndReport() {
  try {
    SaveState();
  } catch (const std::exception& e) {
    if (options_.errors) *options_.errors << "simulator: save failed: " << e.what() << std::endl;
  }
}

// Returns 0 for a PLC or endpoint out of range. After CloseEndpoints the bound port is still
// reported.
uint16_t Simulator::port(int plc, size_t endpoint) const {
  const size_t i = static_cast<size_t>(plc) * endpoints_.size() + endpoint;
  return i < sockets_.size() && endpoint < endpoints_.size() ? sockets_[i].endpoint.port : 0;
}

// Copies the configured endpoints with that PLC's bound ports, so port 0 shows the port the kernel
// chose (0 before Open).
std::vector<Endpoint> Simulator::endpoints(int plc) const {
  std::vector<Endpoint> out = endpoints_;
  for (size_t i = 0; i < out.size(); ++i) out[i].port = port(plc, i);
  return out;
}

Plc& Simulator::PlcAt(int plc) {
  if (plc < 0 || static_cast<size_t>(plc) >= plcs_.size())
    throw std::out_of_range("no PLC " + std::to_string(plc));
  return *plcs_[static_cast<size_t>(plc)];
}

// DeviceNamed throws out_of_range for an unknown name, and only devices marked dword hold 32-bit
// values.
uint32_t Simulator::Dword(std::string_view device, uint32_t point, int plc) {
  std::lock_guard<std::mutex> lock(memory_mutex_);
  const Device& d = DeviceNamed(device);
  if (!d.dword) throw std::out_of_range(std::string(device) + " does not hold 32-bit values");
  return PlcAt(plc).memory.Dword(d, point);
}

void Simulator::SetDword(std::string_view device, uint32_t point, uint32_t value, int plc) {
  std::lock_guard<std::mutex> lock(memory_mutex_);
  const Device& d = DeviceNamed(device);
  if (!d.dword) throw std::out_of_range(std::string(device) + " does not hold 32-bit values");
  PlcAt(plc).memory.SetDword(d, point, value);
}

// at() throws out_of_range for a module not configured or for an address past its words.
uint16_t Simulator::BufferWord(uint16_t module, uint32_t address, int plc) {
  std::lock_guard<std::mutex> lock(memory_mutex_);
  return PlcAt(plc).extras.buffers.at(module).at(address);
}

void Simulator::SetBufferWord(uint16_t module, uint32_t address, uint16_t value, int plc) {
  std::lock_guard<std::mutex> lock(memory_mutex_);
  PlcAt(plc).extras.buffers.at(module).at(address) = value;
}

uint16_t Simulator::Word(std::string_view device, uint32_t index, int plc) {
  std::lock_guard<std::mutex> lock(memory_mutex_);
  const Device& d = DeviceNamed(device);
  if (d.is_bit) throw std::out_of_range(std::string(device) + " is a bit device");
  return PlcAt(plc).memory.Word(d, index);
}

void Simulator::SetWord(std::string_view device, uint32_t index, uint16_t value, int plc) {
  std::lock_guard<std::mutex> lock(memory_mutex_);
  const Device& d = DeviceNamed(device);
  if (d.is_bit) throw std::out_of_range(std::string(device) + " is a bit device");
  PlcAt(plc).memory.SetWord(d, index, value);
}

bool Simulator::Bit(std::string_view device, uint32_t point, int plc) {
  std::lock_guard<std::mutex> lock(memory_mutex_);
  const Device& d = DeviceNamed(device);
  if (!d.is_bit) throw std::out_of_range(std::string(device) + " is a word device");
  return PlcAt(plc).memory.Bit(d, point) != 0;
}

void Simulator::SetBit(std::string_view device, uint32_t point, bool on, int plc) {
  std::lock_guard<std::mutex> lock(memory_mutex_);
  const Device& d = DeviceNamed(device);
  if (!d.is_bit) throw std::out_of_range(std::string(device) + " is a word device");
  PlcAt(plc).memory.SetBit(d, point, on);
}

RunState Simulator::run_state(int plc) {
  std::lock_guard<std::mutex> lock(memory_mutex_);
  return PlcAt(plc).run;
}

// op is EPOLL_CTL_ADD or EPOLL_CTL_MOD; tag comes back in data.u64 of each event.
void Simulator::Watch(int fd, uint32_t events, uint64_t tag, int op) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = tag;
  if (epoll_ctl(epoll_fd_, op, fd, &ev) != 0) Fail("epoll_ctl");
}

// ASCII bytes print as text only when every byte is printable; binary code, and ASCII with any
// other byte, prints as hex.
void Simulator::Trace(const char* what, const sockaddr_storage& peer, const uint8_t* bytes,
                      size_t size, Code code) {
  if (options_.trace == nullptr) return;
  std::string line = std::string(what) + " " + PeerText(peer);
  const bool text = code == Code::kAscii && std::all_of(bytes, bytes + size, [](uint8_t b) {
                      return b >= 0x20 && b < 0x7F;
                    });
  if (text && size > 0) {
    line += ' ';
    line.append(reinterpret_cast<const char*>(bytes), size);
  } else {
    if (size > 0) line += ' ' + util::HexText(std::span(bytes, size), " ");
  }
  *options_.trace << line << std::endl;
}

void Simulator::Serve() {
  // One buffer shared by every read in the loop; a TCP read that fills it is followed by another
  // read in ReadStream.
  std::vector<epoll_event> events(256);
  std::vector<uint8_t> buffer(65536);
  while (!stop_) {
    // Saves asked for by RequestSave run on this thread between events, so they never fall in the
    // middle of a request.
    if (save_.exchange(false)) SaveAndReport();
    int timeout = -1;
    // Sleeps only until the earliest delayed reply is due. Every reply gets the same delay, so
    // delayed_ stays in due order. ceil keeps a due time 0.3 ms away from rounding to a 0 timeout
    // that would spin.
    if (!delayed_.empty()) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(delayed_.front().due - SteadyClock::now());
      timeout = static_cast<int>(std::max<int64_t>(left.count(), 0));
    }
    const int ready =
        epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), timeout);
    if (ready < 0 && errno != EINTR) {
      // Nothing to serve with; stop rather than spin (or throw on a thread).
      if (options_.errors)
        *options_.errors << "simulator: epoll_wait failed: " << std::strerror(errno) << std::endl;
      break;
    }
    // stop_ is checked per event, so a stop ends the batch before the remaining events are served.
    for (int i = 0; i < ready && !stop_; ++i) {
      const uint64_t tag = events[i].data.u64;
      const uint64_t index = tag & ~kTagMask;
      // Reading the eventfd resets it; its count is not needed, because the flags carry the
      // request.
      if (tag == kWakeTag) {
        uint64_t value = 0;
        (void)!read(wake_fd_, &value, sizeof(value));
      } else if ((tag & kTagMask) == kSocketTag) {
        if (sockets_[index].endpoint.transport == Transport::kUdp) {
          ReadDatagrams(index, buffer);
        } else {
          Accept(index);
        }
      } else {
        // Flushing comes first, so replies already queued leave before those to newly read
        // requests are appended behind them.
        if (events[i].events & EPOLLOUT) FlushStream(index);
        // HUP and ERR go to ReadStream too, where recv's 0 or error closes the connection.
        if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) ReadStream(index, buffer);
      }
    }
    const auto now = SteadyClock::now();
    // Deliver may mark a connection broken. A stream marked ending closes once its last delayed
    // reply is out.
    while (!delayed_.empty() && delayed_.front().due <= now) {
      const Pending p = std::move(delayed_.front());
      delayed_.pop_front();
      Deliver(p);
      const auto it = connections_.find(p.connection);
      if (it != connections_.end() && it->second.broken) Close(p.connection, "send failed");
      // Connection 0 is a UDP sender, which has nothing to close.
      if (p.connection != 0) CloseIfEnded(p.connection);
    }
  }
}

// Takes at most kBurst datagrams per wake so that other sockets get a turn; epoll reports the
// socket again while datagrams remain. The loop stops at the first recvfrom failure, normally
// EAGAIN on an empty socket.
void Simulator::ReadDatagrams(size_t socket, std::vector<uint8_t>& buffer) {
  for (int i = 0; i < kBurst && !stop_; ++i) {
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof(peer);
    const ssize_t n = recvfrom(sockets_[socket].fd, buffer.data(), buffer.size(), 0,
                               reinterpret_cast<sockaddr*>(&peer), &peer_len);
    if (n < 0) break;
    // Connection 0 marks a datagram, whose session Answer keys by the sender's text.
    Answer(socket, 0, peer, peer_len, buffer.data(), static_cast<size_t>(n));
  }
}

// Accepts until accept4 fails, normally with EAGAIN once no connection waits, and at most kBurst
// per event.
void Simulator::Accept(size_t socket) {
  for (int i = 0; i < kBurst; ++i) {
    Connection c;
    socklen_t len = sizeof(c.peer);
    c.fd = accept4(sockets_[socket].fd, reinterpret_cast<sockaddr*>(&c.peer), &len,
                   SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c.fd < 0) return;
    // Replies go out as they are made: without this, a client with several
    // requests in flight waits on delayed acknowledgements.
    const int on = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    c.socket = socket;
    // Ids only grow, so an id is never reused, and a delayed reply for a closed connection finds
    // nothing.
    const uint64_t id = next_connection_++;
    if (options_.trace) *options_.trace << "accept " << PeerText(c.peer) << std::endl;
    const int fd = c.fd;
    connections_.emplace(id, std::move(c));
    Watch(fd, EPOLLIN, kConnectionTag | id, EPOLL_CTL_ADD);
  }
}

// Reads up to kBurst buffers, stopping at EAGAIN or a short read, then cuts and answers every
// whole request held in c.in.
void Simulator::ReadStream(uint64_t id, std::vector<uint8_t>& buffer) {
  const auto it = connections_.find(id);
  if (it == connections_.end()) return;
  Connection& c = it->second;
  for (int i = 0; i < kBurst; ++i) {
    const ssize_t n = recv(c.fd, buffer.data(), buffer.size(), 0);
    if (n == 0) return Close(id, "closed by the peer");
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return Close(id, std::strerror(errno));
    }
    // What comes after a stream's last request is never read as requests.
    if (!c.ending) c.in.insert(c.in.end(), buffer.begin(), buffer.begin() + n);
    // A read shorter than the buffer is taken to mean the socket is drained, which saves a recv
    // that would only report EAGAIN.
    if (static_cast<size_t>(n) < buffer.size()) break;
  }
  // Answer every whole request received; keep the start of the next. The
  // replies to requests that came together leave together, as one send.
  const Endpoint& e = sockets_[c.socket].endpoint;
  const bool flushing = !c.out.empty();  // then EPOLLOUT sends what gathers
  // While gathering_on_ is set, Send appends this connection's replies to c.out instead of sending
  // each one, so they leave below in one send.
  gathering_ = id;
  gathering_on_ = true;
  size_t done = 0;
  while (!stop_ && !c.ending) {
    const StreamCut cut =
        CutRequest(e.frame, e.code, c.in.data() + done, c.in.size() - done, options_.series);
    // A cut longer than the bytes held waits for more. After a last cut, whatever is held from
    // there on is discarded and the connection is marked ending; that request is answered only
    // when all its bytes are already here.
    if (cut.size > 0 && cut.size <= c.in.size() - done) {
      Answer(c.socket, id, c.peer, sizeof(c.peer), c.in.data() + done, cut.size);
      done += cut.size;
    } else if (!cut.last) {
      break;
    }
    if (cut.last) {
      c.ending = true;
      done = c.in.size();
    }
  }
  gathering_on_ = false;
  // Keeps the unanswered tail, such as the first 3 bytes of a request whose rest is still in
  // flight.
  c.in.erase(c.in.begin(), c.in.begin() + static_cast<ptrdiff_t>(done));
  // When out was empty before, the gathered replies go now in one send. Otherwise EPOLLOUT is
  // already watched, and FlushStream sends them after what was waiting.
  if (!flushing && !c.out.empty() && !c.broken) {
    ssize_t n = -1;
    do {
      n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      c.broken = true;
    } else {
      c.out.erase(c.out.begin(), c.out.begin() + (n < 0 ? 0 : n));
      // Whatever the kernel did not take waits for EPOLLOUT; FlushStream sends it and drops
      // EPOLLOUT once out is empty.
      if (!c.out.empty()) Watch(c.fd, EPOLLIN | EPOLLOUT, kConnectionTag | id, EPOLL_CTL_MOD);
    }
  }
  if (c.broken) return Close(id, "send failed");
  // A stream marked ending closes once all its replies, both sent and delayed, are out.
  CloseIfEnded(id);
}

void Simulator::FlushStream(uint64_t id) {
  const auto it = connections_.find(id);
  if (it == connections_.end()) return;
  Connection& c = it->second;
  while (!c.out.empty()) {
    const ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0) return Close(id, std::strerror(errno));
    c.out.erase(c.out.begin(), c.out.begin() + n);
  }
  // Back to EPOLLIN alone, so a writable socket stops waking the loop.
  Watch(c.fd, EPOLLIN, kConnectionTag | id, EPOLL_CTL_MOD);
  CloseIfEnded(id);
}

// Waits while out holds bytes or any delayed reply is for this connection; only then does the
// ended stream close.
void Simulator::CloseIfEnded(uint64_t id) {
  const auto it = connections_.find(id);
  if (it == connections_.end() || !it->second.ending || !it->second.out.empty()) return;
  for (const Pending& p : delayed_)
    if (p.connection == id) return;
  Close(id, "not a request");
}

// Does nothing for an id already closed. Otherwise it removes the descriptor from epoll before
// closing it, and erasing the entry drops its buffered input, output and session.
void Simulator::Close(uint64_t id, const char* why) {
  const auto it = connections_.find(id);
  if (it == connections_.end()) return;
  if (options_.trace)
    *options_.trace << "close " << PeerText(it->second.peer) << " (" << why << ")" << std::endl;
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
  close(it->second.fd);
  connections_.erase(it);
}

// Handles one request from a datagram (connection 0) or a stream connection. It traces the masked
// request, picks the session and runs HandleRequest under the mutex, then applies the fault
// options in order: drop, wrong code, delay, duplicate.
void Simulator::Answer(size_t socket, uint64_t connection, const sockaddr_storage& peer,
                       socklen_t peer_len, const uint8_t* request, size_t size) {
  ++requests_;
  Socket& s = sockets_[socket];
  if (options_.trace != nullptr) {
    const std::vector<uint8_t> shown =
        MaskSecrets(s.endpoint.frame, s.endpoint.code, request, size);
    Trace("recv", peer, shown.data(), shown.size(), s.endpoint.code);
  }
  // A sender is remembered once a password or a monitor registration
  // makes it matter: a client on a fresh port per request must not grow
  // the map without end.
  Session passing;
  // A sender not yet known, with no password set and no monitor registration in this request, gets
  // a session that ends with this call.
  Session* session = &passing;
  if (connection != 0) {
    // A stream connection keeps one session for as long as it lives.
    session = &connections_.at(connection).session;
  } else {
    const std::string sender = PeerText(peer);
    const auto known = s.senders.find(sender);
    if (known != s.senders.end()) {
      session = &known->second;
    } else if (!options_.password.empty() ||
               IsMonitorRegistration(s.endpoint.frame, s.endpoint.code, request, size)) {
      session = &s.senders[sender];
    }
  }
  Plc& plc = *plcs_[static_cast<size_t>(s.plc)];
  // The due time is taken before handling, so the delay counts from the request's arrival.
  Pending p{SteadyClock::now() + std::chrono::milliseconds(options_.delay_ms),
            socket,
            connection,
            peer,
            peer_len,
            {}};
  // Captured under the lock so that a remote run, stop or pause shows in the trace.
  RunState before, after;
  {
    std::lock_guard<std::mutex> lock(memory_mutex_);
    before = plc.run;
    p.bytes = HandleRequest(s.endpoint.frame, s.endpoint.code, request, size, plc,
                            options_.end_code, session);
    after = plc.run;
  }
  if (after != before && options_.trace) {
    *options_.trace << "state " << RunStateName(before) << " -> " << RunStateName(after);
    if (plcs_.size() > 1) *options_.trace << " (PLC " << s.plc << ")";
    *options_.trace << std::endl;
  }
  // An empty result means no reply can be framed: nothing is sent, dropped or counted.
  if (p.bytes.empty()) return;
  if (options_.drop_rate > 0) {
    // A linear congruential step on rng_; bits 8 to 23 give a fraction in [0, 1). With drop_rate
    // 0.25, values below 16384 drop the reply.
    rng_ = rng_ * 1103515245u + 12345u;  // a fixed sequence, so runs repeat
    if (static_cast<double>((rng_ >> 8) & 0xFFFF) / 65536.0 < options_.drop_rate) {
      Trace("drop", peer, p.bytes.data(), p.bytes.size(), s.endpoint.code);
      return;
    }
  }
  // Altered after the drop test, so the drop sequence is the same with or without wrong_code.
  if (options_.wrong_code) BumpReplyCode(s.endpoint.code, p.bytes);
  if (options_.delay_ms > 0) {
    delayed_.push_back(std::move(p));
  } else {
    Deliver(p);
  }
}

// With duplicate_late, each reply also goes out again just ahead of the next reply on the same UDP
// socket (any sender, to the earlier reply's peer) or the same connection: replies A then B leave
// as A, then A and B.
void Simulator::Deliver(const Pending& p) {
  if (options_.duplicate_late) {
    std::vector<Pending>* late = &sockets_[p.socket].late;
    if (p.connection != 0) {
      const auto it = connections_.find(p.connection);
      // A connection closed in the meantime gets nothing.
      if (it == connections_.end()) return;
      late = &it->second.late;
    }
    if (!late->empty() && p.connection != 0) {
      // On a stream the duplicate and the reply leave in one send, so the
      // client reads them together, as it would after a network delay.
      Pending both = late->front();
      both.bytes.insert(both.bytes.end(), p.bytes.begin(), p.bytes.end());
      late->assign(1, p);
      return Send(both);
    }
    if (!late->empty()) Send(late->front());
    late->assign(1, p);
  }
  // duplicate sends a reply twice in a row. A stream's second and later replies under
  // duplicate_late returned above and skip this.
  for (int copy = 0; copy < (options_.duplicate ? 2 : 1); ++copy) Send(p);
}

void Simulator::Send(const Pending& p) {
  const Socket& s = sockets_[p.socket];
  if (s.endpoint.transport == Transport::kUdp) {
    // Goes through stray_fd_ when it exists, so the reply's source port differs from the port the
    // request went to.
    sendto(stray_fd_ >= 0 ? stray_fd_ : s.fd, p.bytes.data(), p.bytes.size(), 0,
           reinterpret_cast<const sockaddr*>(&p.peer), p.peer_len);
    Trace("send", p.peer, p.bytes.data(), p.bytes.size(), s.endpoint.code);
    ++replies_sent_;
    return;
  }
  const auto it = connections_.find(p.connection);
  if (it == connections_.end()) return;  // closed while the reply waited
  Connection& c = it->second;
  Trace("send", p.peer, p.bytes.data(), p.bytes.size(), s.endpoint.code);
  // Appends instead of sending while earlier bytes still wait, which keeps replies in order, or
  // while ReadStream is gathering this connection's replies.
  if (!c.out.empty() || (gathering_on_ && gathering_ == p.connection)) {
    c.out.insert(c.out.end(), p.bytes.begin(), p.bytes.end());
    // Past kMaxUnsent (1 MiB) the connection is marked broken, and the caller closes it.
    if (c.out.size() > kMaxUnsent) c.broken = true;
    return;
  }
  ssize_t n = -1;
  do {
    n = send(c.fd, p.bytes.data(), p.bytes.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  // EAGAIN counts as 0 bytes sent; any other error marks the connection broken for the caller to
  // close.
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
    c.broken = true;
    return;
  }
  const size_t sent = n < 0 ? 0 : static_cast<size_t>(n);
  if (sent < p.bytes.size()) {
    // The unsent rest becomes out: 100 of 150 bytes sent leaves 50. EPOLLOUT is watched until
    // FlushStream empties it.
    c.out.assign(p.bytes.begin() + static_cast<ptrdiff_t>(sent), p.bytes.end());
    Watch(c.fd, EPOLLIN | EPOLLOUT, kConnectionTag | p.connection, EPOLL_CTL_MOD);
  }
}

}  // namespace ravodur::sim
