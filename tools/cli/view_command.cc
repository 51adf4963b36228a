// ravodur view FILE.sqlite: the collector's web view over a file it
// recorded, polling nothing and writing nothing.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <thread>

#include "collect/history.h"
#include "collect/http_endpoint.h"
#include "collect/web_view.h"
#include "tools/cli/args.h"
#include "tools/cli/collect_command.h"

namespace ravodur::cli {

const char kViewHelp[] =
    "usage: ravodur view FILE.sqlite [--http [ADDR]:PORT] [--seconds N]\n"
    "Serves the collector's web view over a file it recorded: every PLC and\n"
    "tag with its last recorded value, and trends of any tag over minutes,\n"
    "hours or days, at http://ADDR:PORT/ until interrupted (SIGINT, SIGTERM).\n"
    "The file is opened read-only: a collector may go on writing to it.\n"
    "\n"
    "Options:\n"
    "  --http [ADDR]:PORT where to listen (default 127.0.0.1:8080; ADDR\n"
    "                     127.0.0.1 when only :PORT; port 0: one the kernel\n"
    "                     picks, said on standard error)\n"
    "  --seconds N        stop after N seconds\n"
    "The view is read-only, and has no login: bound to an address other than\n"
    "loopback, put it behind a reverse proxy with authentication (README).\n";

namespace {

// Set only by OnViewSignal and read by the wait loop below, so a SIGINT or SIGTERM ends the view
// within one 100 ms sleep.
std::atomic<bool> view_stop{false};

void OnViewSignal(int) {
  view_stop.store(true);
}

}  // namespace

int RunView(const std::vector<std::string>& argv) {
  // No flags are accepted, and --http and --seconds each take a value; any other option is left to
  // Args to reject.
  const Args args(argv, {}, {"http", "seconds"}, "view");
  if (args.positional().size() > 1) throw UsageError("view takes one file");
  if (args.positional().empty())
    throw UsageError("usage: ravodur view FILE.sqlite [--http [ADDR]:PORT]");
  const std::string file = args.positional()[0];
  std::string host = "127.0.0.1";
  int port = 8080;
  if (auto v = args.Value("http")) SplitHttp(*v, host, port);
  // Without --seconds the view runs until a signal: 1e18 is cut to 1e9 seconds when the deadline
  // is built, so the deadline stays within steady_clock's range.
  const double seconds = args.Value("seconds") ? ParseSecondsAbove0(*args.Value("seconds")) : 1e18;
  std::unique_ptr<collect::HistoryReader> history;
  std::unique_ptr<collect::WebView> web;
  std::unique_ptr<collect::HttpEndpoint> http;
  // The order matters: the web view is given the reader's pointer and the endpoint the web view. A
  // failure at any step prints the error and exits with 2, and the objects already made are
  // destroyed.
  try {
    history = std::make_unique<collect::HistoryReader>(file);
    web = std::make_unique<collect::WebView>(nullptr, history.get(), file);
    http = std::make_unique<collect::HttpEndpoint>(*web, host, port);
  } catch (const std::exception& e) {
    std::cerr << "ravodur: view: " << e.what() << std::endl;
    return 2;
  }
  const bool v6 = host.find(':') != std::string::npos;
  // The port is asked of the endpoint, not taken from the option, so that with port 0 the one the
  // kernel picked is shown.
  std::cerr << "ravodur view: serving " << file << " at http://" << (v6 ? "[" + host + "]" : host)
            << ":" << http->port() << "/" << std::endl;
  if (!collect::LoopbackOnly(host))
    std::cerr << "ravodur view: warning: " << host
              << " is open to the network: " << collect::kOpenToTheNetwork << std::endl;
  // The handler only stores to an atomic flag; sa_flags stays zero.
  struct sigaction action {};
  action.sa_handler = &OnViewSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  const auto end =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(std::min(seconds, 1e9));
  // This thread does nothing but wait here; on return the endpoint, the web view and the reader
  // are destroyed, in that order.
  while (!view_stop.load() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return 0;
}

}  // namespace ravodur::cli
