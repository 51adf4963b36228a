// Identities of sockets and connections, for Endpoint::LinkId.
#ifndef RAVODUR_TRANSPORT_LINK_ID_H_
#define RAVODUR_TRANSPORT_LINK_ID_H_

#include <atomic>
#include <cstdint>

namespace ravodur {

// A number no socket or connection of this process has had: the session
// above unlocks and registers once per identity, so one must never return.
inline uint64_t NewLinkId() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace ravodur

#endif  // RAVODUR_TRANSPORT_LINK_ID_H_
