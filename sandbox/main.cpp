// paydemo_sandbox: a local HTTPS stand-in for the payment-session service.

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/ansi_code_page.h"
#include "sandbox/http/sandbox_server.h"
#include "sandbox/service/command_line.h"
#include "sandbox/service/replay.h"
#include "sandbox/service/scenarios.h"
#include "sandbox/store/state_db.h"
#include "sandbox/store/state_dir.h"

using namespace paydemo;
using namespace paydemo::sandbox;

namespace {

int Fail(const std::string& message) {
  std::fprintf(stderr, "paydemo_sandbox: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const CommandLine cl = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (!cl.error.empty()) {
    std::fprintf(stderr, "paydemo_sandbox: %s\n\n%s", cl.error.c_str(), kUsage);
    return 2;
  }
  if (cl.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }

  // A large answer (the request log's HAR) is its own mapping, given back to the system when it
  // has gone, rather than a hole in the heap that the allocator's growing threshold would keep.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);

  // Signals are taken by sigwait below, never by a handler: every thread started from here on
  // inherits the mask. A client that hangs up early must not kill the server. A closed terminal
  // (SIGHUP) stops it as SIGTERM does. SIGQUIT keeps its usual meaning, an immediate end with a
  // core dump for debugging: like a kill, it loses nothing that was answered.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  sigaddset(&stopSignals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // Every held check is a connection; the usual soft limit of 1024 descriptors would cap them
  // far below the connections the server takes.
  const ServerLimits limits;
  if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, limits.maxConnections + 1024);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }

  const std::string dir = cl.stateDir.empty() ? DefaultStateDir() : cl.stateDir;
  if (dir.empty()) return Fail("no state folder: give --state-dir, or set HOME or XDG_STATE_HOME");
  auto prepared = PrepareStateDir(dir);
  if (!prepared.state) return Fail(prepared.error);
  SandboxState& state = *prepared.state;

  std::string error;
  auto codePage = AnsiCodePage::Open(state.ansiCodepage, &error);
  if (!codePage) {
    return Fail(state.settingsPath + ": ansi_codepage " + std::to_string(state.ansiCodepage) +
                " cannot be used: " + error);
  }
  ServiceConfig config;
  if (!cl.replayFile.empty()) {
    config.replay = Replay::Load(
        cl.replayFile, cl.replayInstant ? ReplayTiming::kInstant : ReplayTiming::kRecorded,
        *codePage, &error);
    if (!config.replay) return Fail(error);
    // The recorded requests carry the merchant's IDs, which a replayed request must repeat:
    // the settings file written below gives them to the programs, with this sandbox's password.
    const auto& ids = config.replay->recordedIds();
    state.account.clientid = ids.clientid.value_or(state.account.clientid);
    state.account.siteid = ids.siteid.value_or(state.account.siteid);
    state.account.priceid = ids.priceid.value_or(state.account.priceid);
  }
  config.account = state.account;
  auto token = LoadOrMakeControlToken(state.dir, &error);
  if (!token) return Fail(error);
  config.controlToken = std::move(*token);
  config.codePage = *codePage;
  // Taken before anything is bound or written, so that a second sandbox on the same folder, with
  // its state in memory, replaying or not, stops here instead of taking over its settings file.
  // A replay keeps no sessions: it neither needs the database nor may it change it.
  const std::string dbPath = state.dir + "/sandbox.db";
  std::unique_ptr<StateFolderLock> folderLock;
  if (cl.memoryOnly || config.replay) {
    folderLock = StateFolderLock::Take(StateLockPath(dbPath), &error);
    if (!folderLock) return Fail("cannot use the state folder " + state.dir + ": " + error);
  } else {
    auto opened = StateDb::Open(dbPath, cl.reset);
    if (!opened.db) return Fail("cannot use the state database " + opened.error);
    config.store.db = std::move(opened.db);
  }

  auto server =
      SandboxServer::Create(state.certFile, state.keyFile, std::move(config), &error, limits);
  if (!server) return Fail(error);
  SessionStore& store = server->service().store();
  if (auto e = store.Load(); !e.empty()) {
    return Fail("cannot read the state database " + dbPath + ": " + e +
                " (--reset starts from an empty store)");
  }
  if (auto e = server->service().requestLog().Load(); !e.empty()) {
    return Fail("cannot read the request log in " + dbPath + ": " + e +
                " (--reset starts from an empty store)");
  }
  if (cl.advanceClockMinutes > 0) {
    if (auto e = store.AdvanceClock(std::chrono::minutes(cl.advanceClockMinutes)); !e.empty()) {
      return Fail("cannot move the clock: " + e);
    }
  }
  const int port = server->Bind(cl.host, cl.port, &error);
  if (port < 0) return Fail(error);
  const std::string baseUrl = BaseUrlFor(cl.host, port);
  server->SetBaseUrl(baseUrl);
  if (auto e = WriteSettingsFile(state, baseUrl); !e.empty()) {
    return Fail("cannot use the state folder " + state.dir + ": " + e);
  }

  std::printf("paydemo_sandbox: listening on %s, settings in %s\n", baseUrl.c_str(),
              state.settingsPath.c_str());
  if (const auto& replay = server->service().config().replay) {
    std::size_t replies = 0;
    for (const auto& q : replay->progress()) replies += q.recorded;
    std::printf("paydemo_sandbox: replaying %s (%zu recorded %s, %s timing)\n",
                replay->name().c_str(), replies, replies == 1 ? "reply" : "replies",
                replay->timing() == ReplayTiming::kInstant ? "instant" : "recorded");
  }
  std::fflush(stdout);

  const pthread_t mainThread = pthread_self();
  std::thread serving([&] {
    server->Run();
    pthread_kill(mainThread, SIGUSR1);  // wakes sigwait if serving ended on its own
  });
  int signal = 0;
  sigwait(&stopSignals, &signal);
  server->Stop();
  serving.join();
  return signal == SIGUSR1 ? 1 : 0;
}
