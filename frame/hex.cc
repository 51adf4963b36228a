/*
 * Hex text for frames: SwapHex reverses digit pairs to make little-endian fields, HexToTx turns
 * pairs into bytes to send, and RxToHex shows received bytes as text.
 */
#include "frame/hex.h"
#include "util/hex.h"

#include <algorithm>

namespace ravodur::frame {

std::string SwapHex(std::string_view text) {
  std::string out;
  const size_t pairs = text.size() / 2;
  out.reserve(pairs * 2);
  // "1234ABCD" gives "CDAB3412". Counting k down to 1 does nothing on empty or one-digit text,
  // with no size_t wraparound.
  for (size_t k = pairs; k >= 1; --k) out.append(text.substr(2 * (k - 1), 2));
  return out;
}

void HexToTx(std::string_view text, std::vector<uint8_t>& tx_buf) {
  tx_buf.assign(text.size() / 2, 0);
  for (size_t i = 0; i < tx_buf.size(); ++i) {
    int value = 0;
    for (size_t j = 0; j < 2; ++j) {
      const int digit = util::HexDigitValue(text[2 * i + j]);
      // "1G" gives 01 and "G1" gives 00.
      if (digit < 0) break;
      value = value * 16 + digit;
    }
    tx_buf[i] = static_cast<uint8_t>(value);
  }
}

std::string RxToHex(const std::vector<uint8_t>& rx_buf, int rx_len) {
  const size_t n = std::min(rx_buf.size(), static_cast<size_t>(std::max(rx_len, 0)));
  return util::HexText(std::span(rx_buf.data(), n));
}

}  // namespace ravodur::frame
