/*
 * Keeps, for each tag element and each PLC, the latest value and status, stamped with the
 * board-wide sequence number of the write that changed it, so Since returns only entries stamped
 * after a reader's number. The constructor lays out plcs_ and tags_ from the configuration and
 * sizes the value and status vectors to match; their indices do not change afterwards. Write bumps
 * seq_ once per batch under the mutex, and PlcStatus and PlcFailure once per call.
 */
#include "collect/live_board.h"

#include <chrono>
#include <cstdio>

#include "collect/plan.h"

namespace ravodur::collect {

namespace {

int64_t UtcMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The NUL separator keeps pairs like plc "a" with tag "bc" apart from plc "ab" with tag "c".
std::string Key(const std::string& plc, const std::string& tag) {
  std::string key = plc;
  key += '\0';
  key += tag;
  return key;
}

// What a sample that is not good says of its PLC.
std::string FailureOf(const Sample& s) {
  if (s.quality == Quality::kEndCode) {
    char text[40] = "end code";
    if (const double* code = std::get_if<double>(&s.value))
      std::snprintf(text, sizeof(text), "end code 0x%04X", unsigned(*code));
    return text;
  }
  return s.quality == Quality::kBadReply ? "bad reply" : "timeout";
}

}  // namespace

LiveBoard::LiveBoard(const Config& config) {
  for (const PlcConfig& p : config.plcs) {
    const auto plc = static_cast<uint32_t>(plcs_.size());
    plc_index_.emplace(p.name, plc);
    plcs_.push_back({p.name, p.host, p.port});
    for (const GroupConfig& g : p.groups)
      for (const TagConfig& t : g.tags)
        for (std::string& name : ElementNames(t)) {
          tag_index_.emplace(Key(p.name, name), static_cast<uint32_t>(tags_.size()));
          tags_.push_back({plc, std::move(name), t.unit, g.interval_ms});
        }
  }
  values_.resize(tags_.size());
  value_seq_.assign(tags_.size(), 0);
  status_.resize(plcs_.size());
  status_seq_.assign(plcs_.size(), 0);
}

// The cache is keyed by the address of the sample's tag name, and a hit is checked against both
// names before use. Misses return -1 and are not cached, so an unknown tag pays the full lookup
// each time.
int64_t LiveBoard::Find(const Sample& s) {
  if (const auto it = by_name_.find(s.tag); it != by_name_.end()) {
    const LiveTagInfo& t = tags_[it->second];
    if (t.tag == *s.tag && plcs_[t.plc].name == *s.plc) return it->second;
  }
  const auto it = tag_index_.find(Key(*s.plc, *s.tag));
  if (it == tag_index_.end()) return -1;
  by_name_[s.tag] = it->second;
  return it->second;
}

int64_t LiveBoard::FindPlc(const std::string& name) const {
  const auto it = plc_index_.find(name);
  return it == plc_index_.end() ? -1 : it->second;
}

void LiveBoard::Write(std::span<const Sample> samples) {
  std::lock_guard lock(mutex_);
  ++seq_;
  for (const Sample& s : samples) {
    const int64_t i = Find(s);
    if (i < 0) continue;
    LiveValue& v = values_[i];
    v.value = s.value;
    v.quality = s.quality;
    v.time_us = s.time_us;
    value_seq_[i] = seq_;
    ++written_;
    // A read that failed says why on its PLC, once per read (its elements
    // come together).
    if (s.quality != Quality::kGood && s.element == 0) {
      const uint32_t plc = tags_[i].plc;
      // An offline PLC keeps the reason it went offline with.
      if (!(s.quality == Quality::kTimeout && status_[plc].online == 0))
        Fail(plc, FailureOf(s), s.time_us);
    }
  }
}

void LiveBoard::Fail(uint32_t plc, std::string why, int64_t at_us) {
  LivePlcStatus& st = status_[plc];
  // Only a changed message stamps the status, so a repeated failure is not sent to readers again;
  // its time is still updated.
  if (st.error != why) {
    st.error = std::move(why);
    status_seq_[plc] = seq_;
  }
  st.error_us = at_us;
}

void LiveBoard::PlcStatus(const std::string& plc, bool online) {
  // The PLC index is looked up before locking, since plc_index_ is fixed after construction.
  const int64_t p = FindPlc(plc);
  if (p < 0) return;
  std::lock_guard lock(mutex_);
  ++seq_;
  status_[p].online = online ? 1 : 0;
  status_[p].since_us = UtcMicros();
  status_seq_[p] = seq_;
}

void LiveBoard::PlcFailure(const std::string& plc, const std::string& why) {
  const int64_t p = FindPlc(plc);
  if (p < 0) return;
  std::lock_guard lock(mutex_);
  ++seq_;
  Fail(static_cast<uint32_t>(p), why, UtcMicros());
  status_seq_[p] = seq_;
}

SinkCounters LiveBoard::Counters() const {
  SinkCounters c;
  c.name = "web";
  c.written = written_;
  return c;
}

LiveChanges LiveBoard::Since(uint64_t since) const {
  LiveChanges out;
  std::lock_guard lock(mutex_);
  out.seq = seq_;
  for (size_t i = 0; i < value_seq_.size(); ++i)
    if (value_seq_[i] > since) out.values.emplace_back(static_cast<uint32_t>(i), values_[i]);
  for (size_t i = 0; i < status_seq_.size(); ++i)
    if (status_seq_[i] > since) out.plcs.emplace_back(static_cast<uint32_t>(i), status_[i]);
  return out;
}

}  // namespace ravodur::collect
