/*
 * Serves the page's built-in files and a read-only JSON API on an httplib server, reading either a
 * running collector's LiveBoard or, when live_ is null, a HistoryReader over a recorded file.
 * Register installs every route. Each /api/ route calls a Routes function that builds its JSON
 * text by hand from the shared helpers ValueJson, TimeJson and PlcJson, and an exception thrown
 * there becomes a 500. For a recorded file, PLC status is derived from each tag's latest sample.
 * /api/events sends server-sent events per connection, capped in number by streams_ and in length
 * by a deadline, and Stop wakes every waiting stream so that it ends.
 */
#include "collect/web_view.h"

#include <httplib.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>

#include "collect/history.h"
#include "collect/live_board.h"
#include "collect/stream_sink.h"
#include "collect/web_assets.h"

namespace ravodur::collect {

namespace {

// Used when a history request gives no columns parameter.
constexpr uint32_t kDefaultColumns = 600;
// Upper bound for columns, so that the later cast to uint32_t is exact.
constexpr uint32_t kMostColumns = 10'000;
// Used when from is absent: from = to - kDefaultSpanUs.
constexpr int64_t kDefaultSpanUs = 600'000'000;  // ten minutes
// Times are UTC microseconds from 1970 to the end of the year 9999: far
// from where a difference of two or a sum with a span overflows.
constexpr int64_t kLatestUs = 253'402'300'799'999'999;

// Wall-clock time, so it can jump; it gives /api/info's "now" and a live history request's default
// to.
int64_t UtcMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// to_chars without a precision writes the shortest text that reads back as the same double, and 32
// bytes hold the longest such text.
void Number(std::string& out, double v) {
  char text[32];
  const auto r = std::to_chars(text, text + sizeof(text), v);
  out.append(text, r.ptr);
}

// 24 bytes hold any int64_t, the longest being the 20 characters of its minimum.
void Integer(std::string& out, int64_t v) {
  char text[24];
  const auto r = std::to_chars(text, text + sizeof(text), v);
  out.append(text, r.ptr);
}

// JSON has no infinities nor NaN: those are the strings "inf", "-inf",
// "nan", as in the collector's JSON Lines and MQTT payloads; no value is
// null.
void ValueJson(std::string& out, const Value& v) {
  if (const double* d = std::get_if<double>(&v)) {
    // Only finite doubles become JSON numbers; for example -infinity becomes the string "-inf".
    if (std::isfinite(*d))
      Number(out, *d);
    else
      out += std::isnan(*d) ? "\"nan\"" : *d > 0 ? "\"inf\"" : "\"-inf\"";
  } else if (const auto* t = std::get_if<std::string>(&v)) {
    out += JsonString(*t);
  } else {
    out += "null";
  }
}

// A time in microseconds, or null for none.
void TimeJson(std::string& out, int64_t us) {
  // Zero means no time, so a time of exactly the epoch would also print as null.
  if (us == 0)
    out += "null";
  else
    Integer(out, us);
}

// Name and host are left out when empty, which is how Event sends status alone; online is
// three-valued, and a negative value prints as null (unknown).
void PlcJson(std::string& out, const std::string& name, const std::string& host, int port,
             const LivePlcStatus& s) {
  out += '{';
  if (!name.empty()) out += "\"name\":" + JsonString(name) + ",";
  if (!host.empty())
    out += "\"host\":" + JsonString(host) + ",\"port\":" + std::to_string(port) + ",";
  out += "\"online\":";
  out += s.online < 0 ? "null" : s.online ? "true" : "false";
  out += ",\"since\":";
  TimeJson(out, s.since_us);
  out += ",\"error\":" + (s.error.empty() ? std::string("null") : JsonString(s.error));
  out += ",\"error_time\":";
  TimeJson(out, s.error_us);
  out += '}';
}

// no-store keeps the browser from reusing an answer whose values have since changed.
void SendJson(httplib::Response& res, std::string body) {
  res.set_header("Cache-Control", "no-store");
  res.set_content(std::move(body), "application/json");
}

void Refuse(httplib::Response& res, int status, const std::string& why) {
  res.status = status;
  SendJson(res, "{\"error\":" + JsonString(why) + "}");
}

// An integer parameter; nullopt when absent, throws std::invalid_argument
// when not a whole number from low to high. Every parameter is bounded
// before any arithmetic on it, so that no sum or difference overflows.
std::optional<int64_t> IntegerParam(const httplib::Request& req, const char* name, int64_t low,
                                    int64_t high) {
  if (!req.has_param(name)) return std::nullopt;
  const std::string v = req.get_param_value(name);
  int64_t n = 0;
  const auto r = std::from_chars(v.data(), v.data() + v.size(), n);
  // The r.ptr check rejects trailing text, so "12abc" or "1e6" throws; from_chars also rejects a
  // leading '+' or space, and a number too large for int64_t sets ec. "from=" with no value is
  // present but empty, so it throws too.
  if (v.empty() || r.ec != std::errc() || r.ptr != v.data() + v.size())
    throw std::invalid_argument(std::string(name) + ": not a whole number: '" + v + "'");
  if (n < low || n > high)
    throw std::invalid_argument(std::string(name) + ": " + std::to_string(low) + " to " +
                                std::to_string(high) + ", not " + v);
  return n;
}

// What a recorded file says of its PLCs: each in the order its first tag
// was recorded, offline when every tag's latest sample is a time-out.
std::vector<std::pair<std::string, LivePlcStatus>> RecordedPlcs(
    const std::vector<RecordedTag>& tags) {
  std::vector<std::pair<std::string, LivePlcStatus>> plcs;
  std::vector<bool> answered;
  for (const RecordedTag& t : tags) {
    size_t i = 0;
    while (i < plcs.size() && plcs[i].first != t.plc) ++i;
    if (i == plcs.size()) {
      plcs.push_back({t.plc, {}});
      answered.push_back(false);
    }
    LivePlcStatus& s = plcs[i].second;
    // A tag never sampled adds its PLC to the list but changes none of its status.
    if (t.latest.time_us == 0) continue;
    if (t.latest.quality == Quality::kTimeout) {
      s.error = "timeout";
      // error_us keeps the latest time-out among the PLC's tags.
      s.error_us = std::max(s.error_us, t.latest.time_us);
    } else {
      answered[i] = true;
    }
    // Once any tag has answered, online stays 1. For tags A timed out and B good, the PLC is
    // online with error "timeout"; it is 0 only when every sampled tag timed out.
    s.online = answered[i] ? 1 : 0;
  }
  return plcs;
}

}  // namespace

// A nested struct, so these functions can read WebView's private members.
struct WebView::Routes {
  static std::string Info(const WebView& v) {
    std::string out = "{\"mode\":";
    out += v.live_ ? "\"live\"" : "\"recorded\"";
    out += ",\"title\":" + JsonString(v.title_);
    out += ",\"history\":";
    out += v.history_ ? "true" : "false";
    out += ",\"now\":";
    Integer(out, UtcMicros());
    out += ",\"stream_ms\":" + std::to_string(kStreamEveryMs) + "}";
    return out;
  }

  static std::string Plcs(const WebView& v) {
    std::string out = "[";
    if (v.live_) {
      // Since(0) serves as a full snapshot; a PLC missing from it keeps a default-built status.
      const LiveChanges now = v.live_->Since(0);
      std::vector<LivePlcStatus> status(v.live_->plcs().size());
      for (const auto& [i, s] : now.plcs) status[i] = s;
      for (size_t i = 0; i < status.size(); ++i) {
        const LivePlcInfo& p = v.live_->plcs()[i];
        if (i > 0) out += ',';
        PlcJson(out, p.name, p.host, p.port, status[i]);
      }
    } else {
      bool first = true;
      // With live_ null this dereferences history_, so a view needs at least one of the two.
      for (const auto& [name, s] : RecordedPlcs(v.history_->Tags())) {
        if (!first) out += ',';
        first = false;
        PlcJson(out, name, "", 0, s);
      }
    }
    return out + "]";
  }

  static void TagJson(std::string& out, const std::string& plc, const std::string& tag,
                      const std::string& unit) {
    // Leaves the object open: each caller appends its own fields and the closing brace.
    out += "{\"plc\":" + JsonString(plc) + ",\"tag\":" + JsonString(tag) +
           ",\"unit\":" + (unit.empty() ? std::string("null") : JsonString(unit));
  }

  static std::string Tags(const WebView& v) {
    std::string out = "[";
    if (v.live_) {
      for (size_t i = 0; i < v.live_->tags().size(); ++i) {
        const LiveTagInfo& t = v.live_->tags()[i];
        if (i > 0) out += ',';
        TagJson(out, v.live_->plcs()[t.plc].name, t.tag, t.unit);
        out += ",\"interval_ms\":" + std::to_string(t.interval_ms) + "}";
      }
    } else {
      const auto tags = v.history_->Tags();
      for (size_t i = 0; i < tags.size(); ++i) {
        if (i > 0) out += ',';
        TagJson(out, tags[i].plc, tags[i].tag, tags[i].unit);
        out += "}";
      }
    }
    return out + "]";
  }

  static void ValueFields(std::string& out, const Value& value, Quality quality, int64_t time) {
    out += ",\"value\":";
    ValueJson(out, value);
    out += ",\"quality\":";
    // A tag never sampled (time 0) has a null quality rather than a name.
    out += time == 0 ? "null" : "\"" + std::string(QualityName(quality)) + "\"";
    out += ",\"time\":";
    TimeJson(out, time);
    out += "}";
  }

  static std::string Values(const WebView& v) {
    std::string out = "[";
    if (v.live_) {
      const LiveChanges now = v.live_->Since(0);
      // Tags missing from the snapshot keep a default-built LiveValue, whose time reaches
      // ValueFields and prints as null when it is zero.
      std::vector<LiveValue> values(v.live_->tags().size());
      for (const auto& [i, value] : now.values) values[i] = value;
      for (size_t i = 0; i < values.size(); ++i) {
        const LiveTagInfo& t = v.live_->tags()[i];
        if (i > 0) out += ',';
        TagJson(out, v.live_->plcs()[t.plc].name, t.tag, t.unit);
        ValueFields(out, values[i].value, values[i].quality, values[i].time_us);
      }
    } else {
      const auto tags = v.history_->Tags();
      for (size_t i = 0; i < tags.size(); ++i) {
        if (i > 0) out += ',';
        TagJson(out, tags[i].plc, tags[i].tag, tags[i].unit);
        const RecordedSample& s = tags[i].latest;
        ValueFields(out, s.value, s.quality, s.time_us);
      }
    }
    return out + "]";
  }

  static void History(const WebView& v, const httplib::Request& req, httplib::Response& res) {
    if (v.history_ == nullptr)
      return Refuse(res, 404, "no history: the collector runs without a database (--no-db)");
    const std::string plc = req.get_param_value("plc"), tag = req.get_param_value("tag");
    if (plc.empty() || tag.empty()) return Refuse(res, 400, "plc and tag are needed");
    // Every parameter is bounded before any arithmetic on it, so to - kDefaultSpanUs stays far
    // from overflow.
    int64_t from = 0, to = 0, columns = kDefaultColumns;
    try {
      const auto to_param = IntegerParam(req, "to", 1, kLatestUs);
      if (to_param) {
        to = *to_param;
      } else if (v.live_) {
        to = UtcMicros();
      } else {
        // A recorded file ends at its tag's latest sample.
        for (const RecordedTag& t : v.history_->Tags())
          if (t.plc == plc && t.tag == tag) to = t.latest.time_us + 1;
      }
      // For example, to = 1'000'000'000'000 gives from = 999'400'000'000. For a tag the recorded
      // file does not hold, to stays 0 and from becomes -600'000'000, so the query itself decides
      // the 404.
      from = IntegerParam(req, "from", 0, kLatestUs).value_or(to - kDefaultSpanUs);
      columns = IntegerParam(req, "columns", 1, kMostColumns).value_or(kDefaultColumns);
    } catch (const std::invalid_argument& e) {
      return Refuse(res, 400, e.what());
    }
    // Rejects an empty or reversed range, and before Query is called.
    if (from >= to) return Refuse(res, 400, "from must be before to");
    const auto h = v.history_->Query(plc, tag, from, to, static_cast<uint32_t>(columns));
    if (!h) return Refuse(res, 404, "no tag " + tag + " of PLC " + plc + " was recorded");
    std::string out = "{\"plc\":" + JsonString(plc) + ",\"tag\":" + JsonString(tag);
    out += ",\"from\":";
    Integer(out, h->from_us);
    out += ",\"to\":";
    Integer(out, h->to_us);
    out += ",\"width\":";
    Integer(out, h->width_us);
    out += ",\"columns\":" + std::to_string(h->columns) + ",\"filled\":[";
    bool first = true;
    // Only filled columns are sent, each as [index, min, max, first, last, good, other], so the
    // client places them by index.
    for (const HistoryColumn& c : h->filled) {
      out += first ? "[" : ",[";
      first = false;
      out += std::to_string(c.index);
      for (double x : {c.min, c.max, c.first, c.last}) {
        out += ',';
        // A column with no good sample has no meaningful min, max, first or last, so all four are
        // null.
        if (c.good == 0)
          out += "null";
        else
          ValueJson(out, x);
      }
      out += "," + std::to_string(c.good) + "," + std::to_string(c.other) + "]";
    }
    SendJson(res, out + "]}");
  }

  // One server-sent event: the values and statuses changed, each value
  // as [tag index, value, quality, time].
  static std::string Event(const char* name, const LiveChanges& c) {
    // An SSE event is an event line, a data line and a blank line, so the whole JSON must fit on
    // one data line.
    std::string out = "event: ";
    out += name;
    out += "\ndata: {\"seq\":" + std::to_string(c.seq) + ",\"values\":[";
    for (size_t i = 0; i < c.values.size(); ++i) {
      const LiveValue& v = c.values[i].second;
      // Each value is [tag index, value, quality name, time], with the index as in /api/tags.
      out += i ? ",[" : "[";
      out += std::to_string(c.values[i].first) + ',';
      ValueJson(out, v.value);
      out += ",\"";
      out += QualityName(v.quality);
      out += "\",";
      Integer(out, v.time_us);
      out += ']';
    }
    out += "],\"plcs\":[";
    for (size_t i = 0; i < c.plcs.size(); ++i) {
      if (i > 0) out += ',';
      out += "[" + std::to_string(c.plcs[i].first) + ',';
      // Each PLC is [index, status]; empty name and host make PlcJson send status alone.
      PlcJson(out, "", "", 0, c.plcs[i].second);
      out += ']';
    }
    return out + "]}\n\n";
  }
};

WebView::WebView(const LiveBoard* live, HistoryReader* history, std::string title)
    : live_(live), history_(history), title_(std::move(title)) {}

void WebView::Stop() {
  {
    // The flag is set under the mutex, so a stream between checking its predicate and waiting
    // cannot miss it; notify_all then wakes every stream.
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  stopping_.notify_all();
}

void WebView::Register(httplib::Server& server) {
  // index.html is served at "/" instead of its own path.
  for (size_t i = 0; i < kWebAssetCount; ++i) {
    const WebAsset& a = kWebAssets[i];
    // a refers into the static kWebAssets array, so capturing it by reference stays valid.
    auto serve = [&a](const httplib::Request&, httplib::Response& res) {
      res.set_header("Cache-Control", "no-cache");
      // The page loads only its own files and asks only this server; no
      // other site may frame it.
      res.set_header("Content-Security-Policy",
                     "default-src 'self'; frame-ancestors 'none'; base-uri 'none'");
      res.set_header("X-Content-Type-Options", "nosniff");
      res.set_content(reinterpret_cast<const char*>(a.data), a.size, a.type);
    };
    server.Get(std::strcmp(a.path, "/index.html") == 0 ? "/" : a.path, serve);
  }
  // A failed read of the file answers 500 with why, never a page that
  // looks empty.
  auto guarded = [](auto handler) {
    return [handler](const httplib::Request& req, httplib::Response& res) {
      try {
        handler(req, res);
      } catch (const std::exception& e) {
        Refuse(res, 500, e.what());
      }
    };
  };
  server.Get("/api/info", guarded([this](const httplib::Request&, httplib::Response& res) {
               SendJson(res, Routes::Info(*this));
             }));
  server.Get("/api/plcs", guarded([this](const httplib::Request&, httplib::Response& res) {
               SendJson(res, Routes::Plcs(*this));
             }));
  server.Get("/api/tags", guarded([this](const httplib::Request&, httplib::Response& res) {
               SendJson(res, Routes::Tags(*this));
             }));
  server.Get("/api/values", guarded([this](const httplib::Request&, httplib::Response& res) {
               SendJson(res, Routes::Values(*this));
             }));
  server.Get("/api/history", guarded([this](const httplib::Request& req, httplib::Response& res) {
               Routes::History(*this, req, res);
             }));
  // This route is not guarded: it only refuses or sets up the provider, which runs later.
  server.Get("/api/events", [this](const httplib::Request&, httplib::Response& res) {
    if (live_ == nullptr) return Refuse(res, 404, "a recorded file has no live events");
    // fetch_add returns the count before this stream. With four open it returns 4, the increment
    // is undone and the answer is 503. The release callback passed last decrements it when a
    // stream ends.
    if (streams_.fetch_add(1) >= kMostStreams) {
      --streams_;
      return Refuse(res, 503, "too many event streams open");
    }
    res.set_header("Cache-Control", "no-store");
    // Per-connection state, held by a shared_ptr because the provider lambda is copied and called
    // again for each chunk.
    struct Stream {
      uint64_t seq = 0;
      bool started = false;
      std::chrono::steady_clock::time_point end =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(kStreamMostMs);
    };
    auto stream = std::make_shared<Stream>();
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, stream](size_t, httplib::DataSink& sink) {
          // The first event is everything; then what changed, at most every
          // kStreamEveryMs, a comment when nothing did (which also finds a
          // client gone).
          const bool first = !stream->started;
          // The first call sends at once; later calls wait up to kStreamEveryMs, or less if Stop
          // is called.
          if (!first) {
            std::unique_lock lock(mutex_);
            stopping_.wait_for(lock, std::chrono::milliseconds(kStreamEveryMs),
                               [this] { return stopped_; });
            // Returning false ends the connection, so Stop ends streams without waiting for their
            // deadlines.
            if (stopped_) return false;
          }
          // The deadline ends the response normally, and EventSource reconnects and gets a new
          // snapshot.
          if (std::chrono::steady_clock::now() >= stream->end) {
            sink.done();  // ended whole: the browser opens another
            return true;
          }
          // Since(seq) gives what changed after seq; keeping c.seq makes the next call send only
          // newer changes.
          const LiveChanges c = live_->Since(stream->seq);
          std::string event;
          if (first || !c.values.empty() || !c.plcs.empty())
            event = Routes::Event(first ? "snapshot" : "update", c);
          else
            event = ":\n\n";
          stream->seq = c.seq;
          stream->started = true;
          // A failed write returns false and closes the stream.
          return sink.write(event.data(), event.size());
        },
        [this](bool) { --streams_; });
  });
}

}  // namespace ravodur::collect
