// The CPU's remote commands, through the client: run, stop, pause, reset,
// model.
#include <cstdio>

#include "tools/cli/client_session.h"
#include "tools/cli/plc_commands.h"

namespace ravodur::cli {

namespace {

int Remote(const Invocation& in, const std::string& done, void (*call)(Client&, bool force)) {
  ClientSession session(in);
  const bool force = in.Has("force");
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
  char code[8];
  std::snprintf(code, sizeof(code), "%04X", model.code);
  JsonObject json;
  json.String("model", model.name).String("code", code);
  // 1E gives the model code alone.
  return session.Succeed((model.name.empty() ? "" : model.name + "\t") + "code " + code + "\n",
                         json);
}

}  // namespace ravodur::cli
