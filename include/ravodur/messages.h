// The messages a failed command leaves in UDPErrm, byte for byte, for hosts
// that tell failures apart.
#ifndef RAVODUR_MESSAGES_H_
#define RAVODUR_MESSAGES_H_

namespace ravodur::messages {

// No reply within the wait.
inline constexpr char kNoReply[] = "ＰＬＣから応答がありません。";
// The reply code is not the request code + 80 hex.
inline constexpr char kBadReply[] = "ＰＬＣの応答が異常です。";
// The PLC answered with an end code other than 00; the code follows.
inline constexpr char kEndCodePrefix[] = "ＰＬＣがエラーを返しました。 終了コード：";
// The device letter is not one of B, D, M, R, W, X, Y.
inline constexpr char kUnsupportedDevice[] = "サポートしていないデバイスをアクセスしました。";
// A write whose point count cannot go into one frame.
inline constexpr char kWriteCountOutOfRange[] = "書込み点数が範囲外です。";

}  // namespace ravodur::messages

#endif  // RAVODUR_MESSAGES_H_
