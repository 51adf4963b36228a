// A headless Chromium for tests, driven over its DevTools protocol: a small
// WebSocket client (RFC 6455, text frames) that evaluates script in the
// page, presses keys and takes screenshots.
//
// The browser is started with a profile in a scratch folder and its own
// process group, stopped by its process id (then its group, for helpers it
// left), and its debugging port is the one it chose and printed.
#ifndef RAVODUR_TESTS_COLLECT_HEADLESS_BROWSER_H_
#define RAVODUR_TESTS_COLLECT_HEADLESS_BROWSER_H_

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ravodur::testing {

class HeadlessBrowser {
 public:
  // Starts Chromium on url with a window of width x height; profile is an
  // empty folder of the test's. Throws std::runtime_error when it does not
  // come up within a minute (a loaded machine is slow, not broken).
  HeadlessBrowser(const std::string& url, const std::string& profile, int width, int height) {
    const std::string err = profile + "/browser.err";
    pid_ = fork();
    if (pid_ == 0) {
      // A test that crashes takes its browser with it.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      setpgid(0, 0);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
      const std::string size =
          "--window-size=" + std::to_string(width) + "," + std::to_string(height);
      const std::string dir = "--user-data-dir=" + profile;
      // As root the sandbox cannot start; the page is our own.
      execl("/usr/bin/chromium", "chromium", "--headless=new", "--no-sandbox", "--disable-gpu",
            "--no-first-run", "--no-default-browser-check", "--disable-extensions",
            "--disable-crash-reporter", "--disable-breakpad", "--remote-debugging-port=0",
            "--remote-debugging-address=127.0.0.1", dir.c_str(), size.c_str(), url.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    try {
      Attach(err);
    } catch (...) {
      Stop();  // a browser that came up wrong is still a process of ours
      throw;
    }
  }

  ~HeadlessBrowser() { Stop(); }
  HeadlessBrowser(const HeadlessBrowser&) = delete;
  HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

  void Stop() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // What is left of it (a helper, or itself when it did not stop).
    kill(-pid_, SIGKILL);
    waitpid(pid_, &status, WNOHANG);
    pid_ = -1;
  }

  // The raw JSON answer of a DevTools method.
  std::string Call(const std::string& method, const std::string& params = "{}") {
    const int id = ++id_;
    Send("{\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\",\"params\":" + params +
         "}");
    const std::string mark = "\"id\":" + std::to_string(id) + ",";
    for (;;) {
      std::string message = Receive();
      if (message.find(mark) != std::string::npos) return message;
    }
  }

  // The value of a script expression, as JSON text ("\"text\"", "3", "true";
  // "undefined" for none, or when it threw).
  std::string Evaluate(const std::string& expression) {
    const std::string answer = Call(
        "Runtime.evaluate", "{\"expression\":" + Quote(expression) + ",\"returnByValue\":true}");
    const size_t at = answer.find("\"value\":");
    if (at == std::string::npos || answer.find("\"exceptionDetails\"") != std::string::npos)
      return "undefined";
    size_t end = at + 8;
    if (answer[end] == '"') {
      for (++end; end < answer.size() && answer[end] != '"'; ++end)
        if (answer[end] == '\\') ++end;
      ++end;
    } else {
      while (end < answer.size() && answer[end] != ',' && answer[end] != '}') ++end;
    }
    return answer.substr(at + 8, end - at - 8);
  }

  // A key pressed and let go on whatever has the focus ("Enter", "Tab").
  void Press(const std::string& key, int code, const std::string& text = "") {
    for (const char* type : {"keyDown", "keyUp"}) {
      std::string p = std::string("{\"type\":\"") + type + "\",\"key\":\"" + key +
                      "\",\"code\":\"" + key +
                      "\",\"windowsVirtualKeyCode\":" + std::to_string(code);
      if (!text.empty() && std::string(type) == "keyDown") p += ",\"text\":" + Quote(text);
      Call("Input.dispatchKeyEvent", p + "}");
    }
  }

  void Resize(int width, int height) {
    Call("Emulation.setDeviceMetricsOverride", "{\"width\":" + std::to_string(width) +
                                                   ",\"height\":" + std::to_string(height) +
                                                   ",\"deviceScaleFactor\":1,\"mobile\":false}");
  }

  // The page as a PNG file.
  void Screenshot(const std::string& path) {
    const std::string answer = Call("Page.captureScreenshot", "{\"format\":\"png\"}");
    // No std::regex over megabytes: it recurses per character.
    const size_t start = answer.find("\"data\":\"");
    const size_t end = start == std::string::npos ? start : answer.find('"', start + 8);
    if (end == std::string::npos)
      throw std::runtime_error("no screenshot: " + answer.substr(0, 200));
    std::ofstream(path, std::ios::binary)
        << Base64Decode(answer.substr(start + 8, end - start - 8));
  }

  static std::string Quote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      if (c == '\n') {
        out += "\\n";
        continue;
      }
      out += c;
    }
    return out + "\"";
  }

 private:
  // Finds the debugging port the browser printed and its tab, and connects.
  void Attach(const std::string& err) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const std::regex listening(R"(DevTools listening on ws://127\.0\.0\.1:(\d+)/)");
    for (;;) {
      std::stringstream text;
      text << std::ifstream(err).rdbuf();
      const std::string said = text.str();
      // The match points into said: its port is taken while said lives.
      if (std::smatch m; std::regex_search(said, m, listening)) {
        port_ = std::stoi(m[1]);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("chromium did not start: " + said);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The page's target: the browser lists it once it made it.
    std::string path;
    while (path.empty()) {
      const std::string list = HttpGet("/json/list");
      // The tab's target (the browser's own pages are listed too).
      std::smatch page;
      const std::regex target(
          R"(\{[^{}]*"type":\s*"page"[^{}]*"webSocketDebuggerUrl":\s*"ws://[^/]+(/devtools/page/[^"]+))");
      if (std::regex_search(list, page, target))
        path = page[1];
      else if (std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("chromium shows no page: " + list);
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    Connect(path);
  }

  int Dial() const {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      close(fd);
      throw std::runtime_error("cannot reach chromium's debugging port");
    }
    timeval limit{60, 0};  // an answer of a loaded machine, not a hang
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    return fd;
  }

  static void WriteAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) throw std::runtime_error("write to chromium failed");
      done += static_cast<size_t>(n);
    }
  }

  void ReadExactly(char* out, size_t n) {
    while (n > 0) {
      if (!buffer_.empty()) {
        const size_t take = std::min(n, buffer_.size());
        std::memcpy(out, buffer_.data(), take);
        buffer_.erase(0, take);
        out += take;
        n -= take;
        continue;
      }
      char chunk[65536];
      const ssize_t got = read(fd_, chunk, sizeof(chunk));
      if (got <= 0) throw std::runtime_error("chromium closed the connection or went silent");
      buffer_.append(chunk, static_cast<size_t>(got));
    }
  }

  // GET over HTTP/1.1 (the browser's server answers nothing to 1.0, and
  // keeps the connection open): read to the length it says.
  std::string HttpGet(const std::string& path) const {
    const int fd = Dial();
    WriteAll(fd, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    std::string reply;
    char chunk[4096];
    std::smatch m;
    for (ssize_t n; (n = read(fd, chunk, sizeof(chunk))) > 0;) {
      reply.append(chunk, static_cast<size_t>(n));
      const size_t body = reply.find("\r\n\r\n");
      const std::string head = reply.substr(0, body);
      if (body != std::string::npos &&
          std::regex_search(head, m, std::regex("Content-Length: *(\\d+)", std::regex::icase)) &&
          reply.size() >= body + 4 + std::stoul(m[1]))
        break;
    }
    close(fd);
    return reply;
  }

  void Connect(const std::string& path) {
    fd_ = Dial();
    WriteAll(fd_, "GET " + path +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: "
                      "Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      "Sec-WebSocket-Version: 13\r\n\r\n");
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      char c;
      ReadExactly(&c, 1);
      head += c;
    }
    if (head.find(" 101 ") == std::string::npos) throw std::runtime_error("no WebSocket: " + head);
  }

  // One text frame, masked as a client's must be.
  void Send(const std::string& text) {
    std::string frame(1, static_cast<char>(0x81));
    const size_t n = text.size();
    if (n < 126) {
      frame += static_cast<char>(0x80 | n);
    } else if (n < 65536) {
      frame += static_cast<char>(0x80 | 126);
      frame += static_cast<char>(n >> 8);
      frame += static_cast<char>(n & 0xFF);
    } else {
      frame += static_cast<char>(0x80 | 127);
      for (int i = 7; i >= 0; --i) frame += static_cast<char>((uint64_t(n) >> (8 * i)) & 0xFF);
    }
    const uint32_t key = static_cast<uint32_t>(rng_());
    char mask[4];
    std::memcpy(mask, &key, 4);
    frame.append(mask, 4);
    for (size_t i = 0; i < n; ++i) frame += static_cast<char>(text[i] ^ mask[i % 4]);
    WriteAll(fd_, frame);
  }

  // One message (its frames joined); pings and the like are skipped.
  std::string Receive() {
    std::string message;
    for (;;) {
      unsigned char head[2];
      ReadExactly(reinterpret_cast<char*>(head), 2);
      uint64_t n = head[1] & 0x7F;
      if (n >= 126) {
        unsigned char ext[8];
        const int bytes = n == 126 ? 2 : 8;
        ReadExactly(reinterpret_cast<char*>(ext), static_cast<size_t>(bytes));
        n = 0;
        for (int i = 0; i < bytes; ++i) n = (n << 8) | ext[i];
      }
      std::string payload(n, '\0');
      ReadExactly(payload.data(), n);
      const int opcode = head[0] & 0x0F;
      if (opcode == 0x8) throw std::runtime_error("chromium closed the page's connection");
      if (opcode == 0x1 || opcode == 0x0) message += payload;
      if ((head[0] & 0x80) && (opcode == 0x1 || opcode == 0x0)) return message;
    }
  }

  static std::string Base64Decode(const std::string& in) {
    std::string out;
    int bits = 0;
    uint32_t acc = 0;
    for (char c : in) {
      int v;
      if (c >= 'A' && c <= 'Z')
        v = c - 'A';
      else if (c >= 'a' && c <= 'z')
        v = c - 'a' + 26;
      else if (c >= '0' && c <= '9')
        v = c - '0' + 52;
      else if (c == '+')
        v = 62;
      else if (c == '/')
        v = 63;
      else
        continue;  // '=' and line breaks
      acc = (acc << 6) | static_cast<uint32_t>(v);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        out += static_cast<char>((acc >> bits) & 0xFF);
      }
    }
    return out;
  }

  pid_t pid_ = -1;
  int port_ = 0;
  int fd_ = -1;
  int id_ = 0;
  std::string buffer_;
  std::mt19937 rng_{std::random_device{}()};
};

}  // namespace ravodur::testing

#endif  // RAVODUR_TESTS_COLLECT_HEADLESS_BROWSER_H_
