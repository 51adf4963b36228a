// The CPU's remote commands, through the client: run, stop, pause, reset,
// model; the loopback test, the remote password and error clear.
#include <chrono>
#include <cstdio>

#include "tools/cli/client_session.h"
#include "tools/cli/plc_commands.h"

namespace ravodur::cli {

namespace {

// Shared body of the remote RUN, STOP, PAUSE and RESET commands: the call gets the --force flag
// even when it ignores it, so one function-pointer signature fits all four, and the JSON names the
// command as invoked.
int Remote(const Invocation& in, const std::string& done, void (*call)(Client&, bool force)) {
  ClientSession session(in);
  const bool force = in.Has("force");
  // On failure the exit status is whatever session.Fail returns; nothing of the success output is
  // printed.
  if (!session.Run([&](Client& c) { call(c, force); })) return session.Fail();
  JsonObject json;
  json.String("command", std::string(in.command().name));
  return session.Succeed(done + "\n", json);
}

}  // namespace

int RunRemoteRun(const Invocation& in) {
  return Remote(in, "remote RUN done", [](Client& c, bool force) { c.RemoteRun(force); });
}

int RunRemoteStop(const Invocation& in) {
  return Remote(in, "remote STOP done", [](Client& c, bool) { c.RemoteStop(); });
}

int RunRemotePause(const Invocation& in) {
  return Remote(in, "remote PAUSE done", [](Client& c, bool force) { c.RemotePause(force); });
}

int RunRemoteReset(const Invocation& in) {
  return Remote(in, "remote RESET done", [](Client& c, bool) { c.RemoteReset(); });
}

int RunModel(const Invocation& in) {
  ClientSession session(in);
  CpuModel model;
  if (!session.Run([&](Client& c) { model = c.ReadCpuModel(); })) return session.Fail();
  // The model code as at least four upper-case hex digits, so 0x4A1 prints "04A1"; snprintf cuts
  // anything longer than seven characters.
  char code[8];
  std::snprintf(code, sizeof(code), "%04X", model.code);
  JsonObject json;
  json.String("model", model.name).String("code", code);
  // 1E gives the model code alone.
  return session.Succeed((model.name.empty() ? "" : model.name + "\t") + "code " + code + "\n",
                         json);
}

int RunPing(const Invocation& in) {
  ClientSession session(in);
  // The echo data is the first argument when it is given and non-empty; otherwise the 16-character
  // default is sent.
  const std::string data =
      in.ArgCount() > 0 && !in.Arg(0).text.empty() ? in.Arg(0).text : "0123456789ABCDEF";
  // The clock spans the whole session.Run call, so the time reported covers everything Run does,
  // not only the echo on the wire.
  const auto start = std::chrono::steady_clock::now();
  if (!session.Run([&](Client& c) { c.Ping(data); })) return session.Fail();
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  char took[32];
  std::snprintf(took, sizeof(took), "%.1f", ms);
  JsonObject json;
  // ms goes in raw as a JSON number, the same one-decimal text the message prints, e.g. 12.34 ms
  // gives 12.3.
  json.String("data", data).Raw("ms", took);
  return session.Succeed(
      "echoed " + std::to_string(data.size()) + " characters in " + took + " ms\n", json);
}

int RunUnlock(const Invocation& in) {
  // Made with PasswordUse::kCommand; the password the session then holds is what Unlock is given.
  ClientSession session(in, {}, PasswordUse::kCommand);
  if (!session.Run([&](Client& c) { c.Unlock(session.password()); })) return session.Fail();
  JsonObject json;
  json.String("command", "unlock");
  return session.Succeed("unlocked\n", json);
}

int RunLock(const Invocation& in) {
  // Same shape as RunUnlock, passing the session's password to Lock instead.
  ClientSession session(in, {}, PasswordUse::kCommand);
  if (!session.Run([&](Client& c) { c.Lock(session.password()); })) return session.Fail();
  JsonObject json;
  json.String("command", "lock");
  return session.Succeed("locked\n", json);
}

int RunClearError(const Invocation& in) {
  ClientSession session(in);
  // The lambda captures nothing: clearing the error needs no input beyond the session itself.
  if (!session.Run([](Client& c) { c.ClearError(); })) return session.Fail();
  JsonObject json;
  json.String("command", "clear-error");
  return session.Succeed("error cleared\n", json);
}

}  // namespace ravodur::cli
