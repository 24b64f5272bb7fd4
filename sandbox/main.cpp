// paydemo_sandbox: a local HTTPS stand-in for the payment-session service.

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/ansi_code_page.h"
#include "core/file_io.h"
#include "core/key_exchange.h"
#include "core/secret_mask.h"
#include "core/settings.h"
#include "sandbox/command_line.h"
#include "sandbox/http/sandbox_server.h"
#include "sandbox/service/replay.h"
#include "sandbox/service/scenarios.h"
#include "sandbox/store/state_db.h"
#include "sandbox/store/state_dir.h"
#include "sandbox/upstream/upstream_client.h"

using namespace paydemo;
using namespace paydemo::sandbox;

namespace {

std::string StateDbPath(const SandboxState& state) { return state.dir + "/sandbox.db"; }

int Fail(const std::string& message) {
  std::fprintf(stderr, "paydemo_sandbox: %s\n", message.c_str());
  return 1;
}

// Signals are taken by sigwait in main, never by a handler: every thread started after this
// inherits the mask. A client that hangs up early must not kill the server. A closed terminal
// (SIGHUP) stops it as SIGTERM does. SIGQUIT keeps its usual meaning, an immediate end with a
// core dump for debugging: like a kill, it loses nothing that was answered.
sigset_t BlockStopSignals() {
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  sigaddset(&stopSignals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  return stopSignals;
}

// Every held check is a connection; the usual soft limit of 1024 descriptors would cap them
// far below the connections the server takes.
void RaiseDescriptorLimit(const ServerLimits& limits) {
  if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, limits.maxConnections + 1024);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
}

// The service's setup from the command line and the state folder, with the database open or,
// without one, the folder's lock held in `folderLock`. "" on success, else why not.
std::string OpenCodePage(int number, const std::string& settingsPath,
                         std::optional<AnsiCodePage>& codePage) {
  std::string error;
  codePage = AnsiCodePage::Open(number, &error);
  if (codePage) return "";
  return settingsPath + ": ansi_codepage " + std::to_string(number) + " cannot be used: " + error;
}

// The recording, read whole before a signal is blocked or anything is written to the state
// folder: a file that cannot be replayed then stops the start with the folder as it was, and a
// slow one can still be interrupted.
std::string LoadReplay(const CommandLine& cl, const std::string& dir,
                       std::unique_ptr<Replay>& replay) {
  std::string error;
  const auto number = ReadStateDirCodePage(dir, &error);
  if (!number) return error;
  std::optional<AnsiCodePage> codePage;
  if (auto e = OpenCodePage(*number, dir + "/paydemo.ini", codePage); !e.empty()) return e;
  replay = Replay::Load(cl.replayFile,
                        cl.replayInstant ? ReplayTiming::kInstant : ReplayTiming::kRecorded,
                        *codePage, &error);
  if (!replay) return error;
  replay->Ignore(cl.replayIgnore);
  return "";
}

std::string Configure(const CommandLine& cl, SandboxState& state, ServiceConfig& config,
                      std::unique_ptr<StateFolderLock>& folderLock,
                      std::unique_ptr<Replay> replay) {
  std::string error;
  std::optional<AnsiCodePage> codePage;
  if (auto e = OpenCodePage(state.ansiCodepage, state.settingsPath, codePage); !e.empty()) {
    return e;
  }
  if (replay) {
    config.replay = std::move(replay);
    // The recorded requests carry the merchant's IDs, which a replayed request must repeat:
    // the settings file written later gives them to the programs, with this sandbox's password.
    const auto& ids = config.replay->recordedIds();
    state.account.clientid = ids.clientid.value_or(state.account.clientid);
    state.account.siteid = ids.siteid.value_or(state.account.siteid);
    state.account.priceid = ids.priceid.value_or(state.account.priceid);
  }
  config.account = state.account;
  config.seed = cl.seed;
  auto token = LoadOrMakeControlToken(state.dir, &error);
  if (!token) return error;
  config.controlToken = std::move(*token);
  // Served at /ca.pem for clients that reach the sandbox from another container.
  SmallFile ca = ReadSmallFile(state.caFile, 1024 * 1024);
  if (!ca.error.empty()) return state.caFile + " " + ca.error;
  config.caCertificatePem = std::move(ca.text);
  config.codePage = *codePage;
  config.checks = !cl.withoutChecks;
  // Taken before anything is bound or written, so that a second sandbox on the same folder, with
  // its state in memory, replaying or not, stops here instead of taking over its settings file.
  // A replay or a recording keeps no sessions: it neither needs the database nor may it change
  // it.
  const std::string dbPath = StateDbPath(state);
  if (cl.memoryOnly || config.replay || config.upstream) {
    folderLock = StateFolderLock::Take(StateLockPath(dbPath), &error);
    if (!folderLock) return "cannot use the state folder " + state.dir + ": " + error;
  } else {
    auto opened = StateDb::Open(dbPath, cl.reset);
    if (!opened.db) {
      return "cannot use the state database " + opened.error + StateDb::Advice(opened.error);
    }
    if (!opened.notice.empty()) {
      std::fprintf(stderr, "paydemo_sandbox: the state database %s\n", opened.notice.c_str());
    }
    config.store.db = std::move(opened.db);
  }
  return "";
}

// The client to the service recorded from, and the account the settings file hands out: the
// one of --settings, whose password the request log then masks, or this sandbox's own.
std::string StartRecording(const CommandLine& cl, SandboxState& state, ServiceConfig& config) {
  std::string error;
  UpstreamClient::Options options;
  options.origin = *ParseUpstreamOrigin(cl.recordFrom, &error);
  options.caFile = cl.recordCa;
  options.connectLimit = kUpstreamConnectLimit;
  auto client = UpstreamClient::Create(std::move(options), &error);
  if (!client) return error;
  config.upstream = std::move(client);
  if (!cl.settingsFile.empty()) {
    const SettingsOrError read = LoadSettings(cl.settingsFile);
    if (!read.settings) return "--settings: " + read.error;
    state.account = read.settings->account;
    state.ansiCodepage = read.settings->code_page.number();
  }
  return "";
}

// What an earlier run left (sessions, the request log), and the clock moved as asked.
std::string LoadState(SandboxService& service, const CommandLine& cl, const std::string& dbPath) {
  if (auto e = service.store().Load(); !e.empty()) {
    return "cannot read the state database " + dbPath + ": " + e + StateDb::Advice(e);
  }
  if (auto e = service.requestLog().Load(); !e.empty()) {
    return "cannot read the request log in " + dbPath + ": " + e + StateDb::Advice(e);
  }
  if (auto e = service.findings().Load(); !e.empty()) {
    return "cannot read the integration report in " + dbPath + ": " + e +
           " (--reset starts from an empty store)";
  }
  if (cl.advanceClockMinutes > 0) {
    if (auto e = service.store().AdvanceClock(std::chrono::minutes(cl.advanceClockMinutes));
        !e.empty()) {
      return "cannot move the clock: " + e;
    }
  }
  return "";
}

void Announce(const SandboxService& service, const std::string& baseUrl,
              const SandboxState& state) {
  std::printf("paydemo_sandbox: listening on %s, settings in %s\n", baseUrl.c_str(),
              state.settingsPath.c_str());
  // A client on another machine or in another container needs the CA, not the settings file,
  // whose password and paths are this folder's.
  std::printf("paydemo_sandbox: clients trust its CA certificate %s\n", state.caFile.c_str());
  if (const auto& replay = service.config().replay) {
    std::size_t replies = 0;
    for (const auto& q : replay->progress()) replies += q.recorded;
    std::printf("paydemo_sandbox: replaying %s (%zu recorded %s, %s timing)\n",
                replay->name().c_str(), replies, replies == 1 ? "reply" : "replies",
                replay->timing() == ReplayTiming::kInstant ? "instant" : "recorded");
  }
  if (const auto& upstream = service.config().upstream) {
    std::printf("paydemo_sandbox: recording from %s\n", upstream->origin().origin.c_str());
  }
  std::fflush(stdout);
}

// Serves until a stop signal, or until serving ends on its own (exit status 1).
int Serve(SandboxServer& server, const sigset_t& stopSignals) {
  const pthread_t mainThread = pthread_self();
  std::thread serving([&] {
    server.Run();
    pthread_kill(mainThread, SIGUSR1);  // wakes sigwait if serving ended on its own
  });
  int signal = 0;
  sigwait(&stopSignals, &signal);
  server.Stop();
  serving.join();
  return signal == SIGUSR1 ? 1 : 0;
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
  if (cl.version) {
    std::printf("paydemo_sandbox %s\n", PAYDEMO_VERSION);
    return 0;
  }

  // A large answer (the request log's HAR) is its own mapping, given back to the system when it
  // has gone, rather than a hole in the heap that the allocator's growing threshold would keep.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  const std::string dir = cl.stateDir.empty() ? DefaultStateDir() : cl.stateDir;
  if (dir.empty()) return Fail("no state folder: give --state-dir, or set HOME or XDG_STATE_HOME");
  std::unique_ptr<Replay> replay;
  if (!cl.replayFile.empty()) {
    if (auto e = LoadReplay(cl, dir, replay); !e.empty()) return Fail(e);
  }

  const sigset_t stopSignals = BlockStopSignals();
  ServerLimits limits;
  if (const auto keyExchange = KeyExchangeSetting(); !keyExchange.empty()) {
    if (keyExchange != "system") {
      return Fail(std::string(kKeyExchangeVariable) +
                  " wants system (the machine's OpenSSL settings choose the key exchange), not " +
                  std::string(keyExchange));
    }
    limits.systemKeyExchange = true;
    std::fprintf(stderr,
                 "paydemo_sandbox: the key exchange is the machine's OpenSSL settings' choice "
                 "(%s=system)\n",
                 kKeyExchangeVariable);
  }
  RaiseDescriptorLimit(limits);
  auto prepared = PrepareStateDir(dir);
  if (!prepared.state) return Fail(prepared.error);
  SandboxState& state = *prepared.state;

  ServiceConfig config;
  if (!cl.recordFrom.empty()) {
    if (auto e = StartRecording(cl, state, config); !e.empty()) return Fail(e);
  }
  std::unique_ptr<StateFolderLock> folderLock;
  if (auto e = Configure(cl, state, config, folderLock, std::move(replay)); !e.empty()) {
    return Fail(e);
  }
  if (const std::string weak =
          WeakMaskWarning("paydemo_sandbox", config.account.password, "the request log");
      !weak.empty()) {
    std::fprintf(stderr, "%s\n", weak.c_str());
  }
  std::string error;
  auto server =
      SandboxServer::Create(state.certFile, state.keyFile, std::move(config), &error, limits);
  if (!server) return Fail(error);
  // A fault whose certificate cannot be made is refused when armed; the sandbox serves anyway.
  for (const auto& [fault, why] : server->UseFaultCertificates(
           PrepareFaultCertificates({state.faultCertificatesDir, state.caFile, state.caKeyFile,
                                     state.dnsNames, state.ipAddresses}))) {
    std::fprintf(stderr, "paydemo_sandbox: no %s scenario: %s\n",
                 std::string(FaultName(fault)).c_str(), why.c_str());
  }
  if (auto e = LoadState(server->service(), cl, StateDbPath(state)); !e.empty()) return Fail(e);
  const int port = server->Bind(cl.host, cl.port, &error);
  if (port < 0) return Fail(error);
  const std::string baseUrl = BaseUrlFor(cl.host, port);
  server->SetBaseUrl(baseUrl);
  if (auto e = WriteSettingsFile(state, baseUrl); !e.empty()) {
    return Fail("cannot use the state folder " + state.dir + ": " + e);
  }
  Announce(server->service(), baseUrl, state);
  return Serve(*server, stopSignals);
}
