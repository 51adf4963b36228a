// Replies of the MC frames: where one ends in a stream of received bytes,
// whose it is, and what it says. Pure; nothing the caller holds changes.
#ifndef RAVODUR_FRAME_MC_REPLY_H_
#define RAVODUR_FRAME_MC_REPLY_H_

#include <cstdint>
#include <optional>
#include <span>

#include "frame/mc_types.h"

namespace ravodur::frame {

// Frames the first reply in received, the bytes read so far from a stream:
// NeedMore with at least how many more bytes are needed, Complete with the
// first reply's length (bytes after it belong to what comes next), or
// Malformed when the bytes cannot begin a reply (the stream is then lost).
// 3E and 4E replies carry their length, so only e.frame and e.code are used
// and any in-flight request's Expectation frames a 4E reply. A 1E reply's
// length follows from the request and its end code: 2 bytes on failure, 4
// after end code 5B (its abnormal code and 00), 2 plus the data on success
// (ASCII code: twice as many characters).
Framing FrameReply(const Expectation& e, std::span<const uint8_t> received);

// The serial number of a 4E reply, binary or ASCII, or nullopt when bytes
// do not begin with a whole 4E reply header up to the serial.
std::optional<uint16_t> PeekSerial(std::span<const uint8_t> bytes);

// Judges one whole reply (a datagram, or the bytes FrameReply framed):
// ReplyData on success, EndCodeFailure when the PLC refused, NotOurs for a
// 4E reply with another serial number, Malformed otherwise (short, long,
// wrong subheader, a length field that disagrees with the bytes, data of the
// wrong length for the request, bad ASCII hex).
Judgement JudgeReply(const Expectation& e, std::span<const uint8_t> reply);

}  // namespace ravodur::frame

#endif  // RAVODUR_FRAME_MC_REPLY_H_
