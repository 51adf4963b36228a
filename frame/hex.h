// Hex text: frames are built and cut as upper-case digit pairs, first byte
// first, and turned into bytes only at the edge.
#ifndef RAVODUR_FRAME_HEX_H_
#define RAVODUR_FRAME_HEX_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ravodur::frame {

// The digit pairs of text in reverse order; a trailing odd digit is dropped.
// Little-endian fields come from reversing a zero-padded big-endian number.
std::string SwapHex(std::string_view text);

// Replaces tx_buf with the bytes the pairs of text spell. Upper and lower
// case are read; a pair is read up to its first non-digit (none gives 0).
void HexToTx(std::string_view text, std::vector<uint8_t>& tx_buf);

// Upper-case hex text of the first rx_len bytes of rx_buf (never past its end).
std::string RxToHex(const std::vector<uint8_t>& rx_buf, int rx_len);

}  // namespace ravodur::frame

#endif  // RAVODUR_FRAME_HEX_H_
