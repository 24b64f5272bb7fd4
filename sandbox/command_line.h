/*
 * Declares what the sandbox can be told on its command line: the help text, the struct that
 * carries the parsed options, and the function that fills it. An option that is not given leaves
 * its field at the initial value below, so those values are the program's defaults. Bad input is
 * reported in the struct itself, which a caller must look at before using the other fields.
 */
#pragma once
// paydemo_sandbox [--listen HOST:PORT] [--state-dir DIR] [--reset] [--memory-only]
//                 [--advance-clock MINUTES] [--seed N]
//                 [--replay FILE.har [--replay-timing recorded|instant]
//                 [--replay-ignore KEY[,KEY...]]]
//                 [--record-from https://HOST[:PORT] [--record-ca FILE] [--settings FILE]]
//                 [--help] [--version]

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace paydemo::sandbox {

// Written by hand beside the code it describes: the option names are compared in ParseCommandLine
// and the default address, port and replay timing are initial values of CommandLine, so a change
// to one has to be made in the other. The literals join into one string, and each needs its own
// line end.
inline constexpr const char* kUsage =
    "Usage: paydemo_sandbox [--listen HOST:PORT] [--state-dir DIR] [--reset] [--memory-only]\n"
    "                       [--advance-clock MINUTES] [--seed N]\n"
    "       paydemo_sandbox --replay FILE.har [--replay-timing recorded|instant]\n"
    "                       [--replay-ignore KEY[,KEY...]]\n"
    "                       [--listen HOST:PORT] [--state-dir DIR]\n"
    "       paydemo_sandbox --record-from https://HOST[:PORT] [--record-ca FILE]\n"
    "                       [--settings FILE] [--listen HOST:PORT] [--state-dir DIR]\n"
    "\n"
    "A local HTTPS stand-in for the payment-session service, for development and tests.\n"
    "It moves no money. It prints where it listens and where its settings file is, then\n"
    "serves until SIGINT or SIGTERM. Sessions, payment attempts and the outbox are kept in\n"
    "DIR/sandbox.db, so a restart (also after a crash) finds everything it answered.\n"
    "\n"
    "  --listen HOST:PORT  IP address to listen on (default 127.0.0.1:8443; [::1]:8443 for IPv6;\n"
    "                      port 0 takes any free port, and the printed line gives it)\n"
    "  --state-dir DIR     where the certificates, the demo password, the control token and\n"
    "                      paydemo.ini are kept\n"
    "                      (default $XDG_STATE_HOME/paydemo-sandbox, else\n"
    "                      ~/.local/state/paydemo-sandbox)\n"
    "  --reset             start from an empty store (the certificates and password stay)\n"
    "  --memory-only       keep sessions in memory only: nothing survives a restart\n"
    "  --advance-clock MINUTES\n"
    "                      move the sandbox's clock forward before serving, so that sessions\n"
    "                      age (and expire after 60 minutes) without waiting; the offset is kept\n"
    "                      with the state and adds up over restarts\n"
    "  --seed N            draw the failure scenarios' chances and times from seed N, so that\n"
    "                      the same requests are hit in the same way from run to run\n"
    "  --replay FILE.har   answer the four operations and the payer's page from a recording\n"
    "                      (either program's HAR file, or the sandbox's /requests.har) instead\n"
    "                      of the store; a request the recording does not hold is answered\n"
    "                      FAIL with what differs, and /requests shows it too\n"
    "  --replay-timing recorded|instant\n"
    "                      send each recorded reply after the time it took then (recorded, the\n"
    "                      default), or at once\n"
    "  --replay-ignore KEY[,KEY...]\n"
    "                      leave these request fields out of the comparison, for a client\n"
    "                      that draws other values for them on every run (the password and\n"
    "                      client_transref are never compared)\n"
    "  --record-from https://HOST[:PORT]\n"
    "                      stand in front of the real service (or its staging copy): the four\n"
    "                      operations go there as they come, its answers come back as they\n"
    "                      were, the payer is sent to its page, and every exchange is in the\n"
    "                      request log and /requests.har (masked) to --replay later; no\n"
    "                      sessions are kept\n"
    "  --record-ca FILE    a CA (PEM) the service's certificate may lead to, besides the\n"
    "                      system's\n"
    "  --settings FILE     while recording: the merchant account that DIR/paydemo.ini hands\n"
    "                      out, from this settings file (else this sandbox's own, to be put\n"
    "                      right by hand)\n"
    "  --help              show this text\n"
    "  --version           show the version and exit\n"
    "\n"
    "Programs started with PAYDEMO_CONFIG=DIR/paydemo.ini talk to it. The dashboard of sessions\n"
    "and sent links is at the base URL's root; the requests it answered at /requests.\n"
    "\n"
    "The TLS key exchange is X25519, or P-256 for a client without it; with\n"
    "PAYDEMO_KEY_EXCHANGE=system in the environment (of the sandbox and of the programs alike)\n"
    "it is what the machine's OpenSSL settings choose.\n";

// After an error the fields set by earlier arguments keep their values, so a filled field alone
// doesn't mean that the command line was accepted.
struct CommandLine {
  // IPv6 is held without brackets: "[::1]:8443" leaves "::1" here, and a URL made from it needs
  // them again.
  std::string host = "127.0.0.1";
  // From 0 to 65535 after a successful parse.
  int port = 8443;
  std::string stateDir;  // "" for the default
  // Refused together with a replay or a recording, neither of which has sessions to empty.
  bool reset = false;
  // Refused with a recording but accepted beside a replay.
  bool memoryOnly = false;
  // Not in the usage text: for the benchmark that weighs what the integration report's checks
  // cost, against the same build with them off.
  bool withoutChecks = false;
  // 0 stands both for no option and for an explicit 0, so "--advance-clock 0" passes even beside
  // --replay, where 5 is refused.
  int advanceClockMinutes = 0;
  // Optional because 0 is a valid seed and must differ from none given.
  std::optional<std::uint64_t> seed;
  std::string replayFile;  // "" when not replaying
  // Means something only when replayFile is set; the parser refuses a timing without it.
  bool replayInstant = false;
  // Holds no empty names. Lists from repeated options are appended in order, and a name given
  // twice is kept twice.
  std::vector<std::string> replayIgnore;  // fields a replay does not compare
  std::string recordFrom;                 // "" when not recording; checked by ParseUpstreamOrigin
  // Like settingsFile, accepted only when recordFrom is set.
  std::string recordCa;                   // an extra CA for the service's certificate
  std::string settingsFile;               // the account the settings file hands out
  // Best acted on before the other options, because their combinations are not checked when it is
  // set.
  bool help = false;
  // Doesn't lift the checks as help does: "--version --replay-timing instant" still ends in an
  // error.
  bool version = false;
  // Holds the first problem only; empty means that every check that applied was passed.
  std::string error;  // set when the arguments cannot be used
};

// Reports bad arguments through the result's error field and prints nothing itself, so showing the
// message or the usage text is up to the caller.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

}  // namespace paydemo::sandbox
