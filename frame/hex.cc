#include "frame/hex.h"

#include <algorithm>

namespace ravodur::frame {

namespace {
constexpr char kDigits[] = "0123456789ABCDEF";
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string SwapHex(std::string_view text) {
  std::string out;
  const size_t pairs = text.size() / 2;
  out.reserve(pairs * 2);
  for (size_t k = pairs; k >= 1; --k) out.append(text.substr(2 * (k - 1), 2));
  return out;
}

void HexToTx(std::string_view text, std::vector<uint8_t>& tx_buf) {
  tx_buf.assign(text.size() / 2, 0);
  for (size_t i = 0; i < tx_buf.size(); ++i) {
    int value = 0;
    for (size_t j = 0; j < 2; ++j) {
      const int digit = HexDigitValue(text[2 * i + j]);
      if (digit < 0) break;
      value = value * 16 + digit;
    }
    tx_buf[i] = static_cast<uint8_t>(value);
  }
}

std::string RxToHex(const std::vector<uint8_t>& rx_buf, int rx_len) {
  const size_t n = std::min(rx_buf.size(), static_cast<size_t>(std::max(rx_len, 0)));
  std::string out(2 * n, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[rx_buf[i] >> 4];
    out[2 * i + 1] = kDigits[rx_buf[i] & 0x0F];
  }
  return out;
}

std::string HexDigits(uint32_t value, int width) {
  std::string out(static_cast<size_t>(width), '0');
  for (int i = width - 1; i >= 0 && value != 0; --i, value >>= 4) out[i] = kDigits[value & 0x0F];
  return out;
}

}  // namespace ravodur::frame
