#include "tools/cli/value_reader.h"

namespace ravodur::cli {

ValueReader::ValueReader(const Invocation& in, HostServices host)
    : head_(in.Arg(0).address), count_(static_cast<size_t>(in.Arg(1).number)), type_(in.type()) {
  if (in.UsesClient()) {
    client_ = std::make_unique<ClientSession>(in);
  } else {
    control_ = std::make_unique<PlcSession>(in, host);
  }
}

std::optional<std::vector<ShownValue>> ValueReader::Read() {
  const std::string adr = frame::FormatAddress(head_);
  std::vector<ShownValue> out;
  if (control_) {
    if (type_ == ValueType::kText) {
      std::string text;
      const bool ok = control_->Run([&](Kerrow& k) {
        text = k.ReadString(adr, static_cast<int16_t>(count_));
        return k.UDPErrn() == 0 ? 1 : 0;
      });
      if (!ok) return std::nullopt;
      return std::vector<ShownValue>{FormatText(text)};
    }
    const bool bits = type_ == ValueType::kBit;
    const auto values = control_->Read({head_, static_cast<int>(count_), bits});
    if (!values) return std::nullopt;
    std::vector<uint16_t> words;
    for (long v : *values) {
      if (bits) out.push_back(FormatBit(v != 0));
      words.push_back(static_cast<uint16_t>(v));
    }
    return bits ? out : FormatNumbers(type_, words);
  }
  const bool ok = client_->Run([&](Client& c) {
    if (type_ == ValueType::kText) {
      out.push_back(FormatText(c.ReadText(adr, count_)));
    } else if (type_ == ValueType::kBit) {
      for (bool b : c.ReadBits(adr, count_)) out.push_back(FormatBit(b));
    } else {
      out = FormatNumbers(type_, c.ReadWords(adr, count_ * WordsPerValue(type_)));
    }
  });
  if (!ok) return std::nullopt;
  return out;
}

Failure ValueReader::LastFailure() const {
  return control_ ? control_->LastFailure() : client_->LastFailure();
}

std::vector<std::string> ValueReader::Labels() const {
  if (type_ == ValueType::kText) return {frame::FormatAddress(head_)};
  const size_t per = type_ == ValueType::kBit ? 1 : WordsPerValue(type_);
  std::vector<std::string> labels;
  for (size_t i = 0; i < count_; ++i) {
    labels.push_back(PointLabel({head_, 1, type_ == ValueType::kBit}, static_cast<int>(i * per)));
  }
  return labels;
}

bool ValueReader::json() const {
  return control_ ? control_->json() : client_->json();
}

int ValueReader::Succeed(const std::string& human, JsonObject fields) {
  return control_ ? control_->Succeed(human, std::move(fields))
                  : client_->Succeed(human, std::move(fields));
}

int ValueReader::Fail() {
  return control_ ? control_->Fail() : client_->Fail();
}

}  // namespace ravodur::cli
