// The collector's web view: a page at / and the JSON API under /api/ it is
// one client of, served on the collector's HTTP endpoint (or by 'ravodur
// view' over a recorded file). Read-only: nothing here writes to a PLC or
// to the file.
//
//   GET /                   the page (HTML, CSS and script built into the program)
//   GET /api/info           what is shown: live or a recorded file
//   GET /api/plcs           every PLC and its status
//   GET /api/tags           every tag (its index names it in /api/events)
//   GET /api/values         every tag's latest value, quality, unit and time
//   GET /api/history?plc=P&tag=T&from=US&to=US&columns=N
//                           a tag's samples reduced to N columns (min/max)
//   GET /api/events         server-sent events: the values and statuses
//                           that changed, at most twice a second (live only)
//
// docs/collect-web.md describes every answer.
#ifndef RAVODUR_COLLECT_WEB_VIEW_H_
#define RAVODUR_COLLECT_WEB_VIEW_H_

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

namespace httplib {
class Server;
}

namespace ravodur::collect {

class LiveBoard;
class HistoryReader;

class WebView {
 public:
  // live: the running collector's board, or null for a recorded file;
  // history: the SQLite file, or null without one. Both outlive the view.
  WebView(const LiveBoard* live, HistoryReader* history, std::string title);
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  // Adds the routes; before the server listens.
  void Register(httplib::Server& server);
  // Ends the event streams at once, so that the server's threads can stop.
  void Stop();

  // At most this many event streams at once (each holds a server thread).
  static constexpr int kMostStreams = 4;
  // How often a stream sends what changed, in ms.
  static constexpr int kStreamEveryMs = 500;
  // How long a stream lasts, in ms: then it ends and a browser's
  // EventSource opens another (from a snapshot). A client that stopped
  // reading thus holds a slot at most this long (a write it does not take
  // within 5 s ends the stream sooner), and a page refused a stream while
  // all are taken gets one within this time.
  static constexpr int kStreamMostMs = 20'000;

 private:
  struct Routes;
  const LiveBoard* live_;
  HistoryReader* history_;
  std::string title_;
  std::atomic<int> streams_{0};
  std::mutex mutex_;
  std::condition_variable stopping_;
  bool stopped_ = false;
};

}  // namespace ravodur::collect

#endif  // RAVODUR_COLLECT_WEB_VIEW_H_
