// What an endpoint that carries a byte stream (TCP) says of itself: its data
// notifications deliver pieces of the stream, not whole messages, so the
// exchange above cuts the replies out.
#ifndef RAVODUR_TRANSPORT_STREAM_LINK_H_
#define RAVODUR_TRANSPORT_STREAM_LINK_H_

namespace ravodur {

class StreamLink {
 public:
  virtual ~StreamLink() = default;
};

}  // namespace ravodur

#endif  // RAVODUR_TRANSPORT_STREAM_LINK_H_
