// What the PLC means by an end code: the English meaning of the codes a
// reply carries when a request is refused.
#ifndef RAVODUR_FRAME_END_CODES_H_
#define RAVODUR_FRAME_END_CODES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "frame/mc_types.h"

namespace ravodur::frame {

// The meaning of end code `code` of a reply in `frame`: 3E/4E codes are 16
// bits (C056), 1E codes 8 bits (58). Codes without an entry get a sentence
// naming who raised them.
std::string_view EndCodeMeaning(FrameType frame, uint16_t code);

// For a 3E/4E end code about the remote password: true when the port is
// locked, false when the password given was refused (iQ-R: also the
// authentication lockout after failed attempts); nullopt for any other.
std::optional<bool> IsPasswordEndCode(uint16_t code);

// The meaning of the abnormal code a 1E reply adds after end code 5B.
std::string_view AbnormalCodeMeaning(uint8_t code);

// One line for a refused request: "end code C056 (...); network 00, PC FF,
// module I/O 03FF, station 00, command 0401, subcommand 0000" (3E/4E), or
// "end code 5B, abnormal code 10 (...)" (1E).
std::string DescribeEndCode(FrameType frame, uint16_t code, const std::optional<ErrorInfo>& info,
                            std::optional<uint8_t> abnormal_code);

}  // namespace ravodur::frame

#endif  // RAVODUR_FRAME_END_CODES_H_
