// An event source that, for a while, waits to become writable: a TCP
// connect under way. A pump that honours this watches such a source for
// writability too, as of its Watch call; the source watches itself again
// (Unwatch, then Watch) once it no longer waits.
#ifndef RAVODUR_HOST_WRITABLE_INTEREST_H_
#define RAVODUR_HOST_WRITABLE_INTEREST_H_

namespace ravodur {

class WritableInterest {
 public:
  virtual ~WritableInterest() = default;
  virtual bool AwaitsWritable() const = 0;
};

}  // namespace ravodur

#endif  // RAVODUR_HOST_WRITABLE_INTEREST_H_
