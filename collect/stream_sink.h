// Samples as text on a stream (standard output): JSON Lines or CSV.
#ifndef RAVODUR_COLLECT_STREAM_SINK_H_
#define RAVODUR_COLLECT_STREAM_SINK_H_

#include <ostream>
#include <string>

#include "collect/sample.h"

namespace ravodur::collect {

// text as a JSON string, quotes included.
std::string JsonString(const std::string& text);

// {"time":"2026-12-13T02:00:00.123456Z","plc":"press1","tag":"speed",
//  "value":12,"quality":"good"} per line; no value is null, and a float's
// NaN or infinity, which JSON has no number for, "nan", "inf" or "-inf"
// (quality good: the PLC holds it). CSV gives them bare: nan, inf, -inf.
std::string SampleJson(const Sample& sample);
// The elements of an array tag as one object: the tag's own name and its
// values as an array ("value":[1,2,3]); a failure's value once.
std::string TagJson(std::span<const Sample> elements);

class StreamSink final : public Sink {
 public:
  enum class Format { kJsonLines, kCsv };
  // CSV begins with the header time,plc,tag,value,quality.
  StreamSink(std::ostream& out, Format format);
  void Write(std::span<const Sample> samples) override;
  void Flush() override { out_.flush(); }
  SinkCounters Counters() const override {
    SinkCounters c;
    c.name = "stdout";
    c.written = written_;
    return c;
  }

 private:
  std::ostream& out_;
  Format format_;
  uint64_t written_ = 0;
};

}  // namespace ravodur::collect

#endif  // RAVODUR_COLLECT_STREAM_SINK_H_
