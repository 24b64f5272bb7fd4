#pragma once
// paydemo_sandbox [--listen HOST:PORT] [--state-dir DIR] [--help]

#include <string>
#include <vector>

namespace paydemo::sandbox {

inline constexpr const char* kUsage =
    "Usage: paydemo_sandbox [--listen HOST:PORT] [--state-dir DIR]\n"
    "\n"
    "A local HTTPS stand-in for the payment-session service, for development and tests.\n"
    "It moves no money. It prints where it listens and where its settings file is, then\n"
    "serves until SIGINT or SIGTERM.\n"
    "\n"
    "  --listen HOST:PORT  address to listen on (default 127.0.0.1:8443; [::1]:8443 for IPv6;\n"
    "                      port 0 takes any free port, and the printed line gives it)\n"
    "  --state-dir DIR     where the certificates, the demo password and paydemo.ini are kept\n"
    "                      (default $XDG_STATE_HOME/paydemo-sandbox, else\n"
    "                      ~/.local/state/paydemo-sandbox)\n"
    "  --help              show this text\n"
    "\n"
    "Programs started with PAYDEMO_CONFIG=DIR/paydemo.ini talk to it. The dashboard of sessions\n"
    "and sent links is at the base URL's root.\n";

struct CommandLine {
  std::string host = "127.0.0.1";
  int port = 8443;
  std::string stateDir;  // "" for the default
  bool help = false;
  std::string error;  // set when the arguments cannot be used
};

CommandLine ParseCommandLine(const std::vector<std::string>& args);

}  // namespace paydemo::sandbox
