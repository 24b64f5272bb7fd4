/*
 * Turns the program's arguments into a CommandLine in two passes. The first walks the arguments in
 * order, splits each into a name and a value, checks the value by itself and stores it; the
 * second, once all are read, refuses options that don't go together. Both report through the error
 * field, and the first problem found ends the work, so a later step may rely on what the earlier
 * ones accepted.
 */
#include "sandbox/command_line.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include "sandbox/service/scenarios.h"
#include "sandbox/upstream/upstream_client.h"

namespace paydemo::sandbox {
namespace {

// The address is bound as given, never looked up: a name could stand for several addresses, or
// for one beyond loopback.
bool IsIpAddress(const std::string& host) {
  // Sized for the larger of the two families, so either result fits. The bytes are thrown away:
  // only the return value matters, and inet_pton gives 1 just for a well-formed address.
  unsigned char bytes[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), bytes) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), bytes) == 1;
}

// Splits the text into host and port and writes both to cl only when the whole of it is good.
// Whether the host is an address is left to the caller.
bool ParseListen(const std::string& text, CommandLine& cl) {
  std::string host, port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // The bracket must be followed by a colon. "[::1]:8443" has it at index 5, so the host is
    // "::1" and the port "8443"; "[::1]" alone ends too early and is refused.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return false;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // Searching from the right makes "::1:8443" split into "::1" and "8443", and the colon left in
    // the host then gives it away as IPv6 without brackets.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string::npos) return false;  // IPv6 needs brackets
  }
  int value = -1;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first character that is no digit, so the end must be compared too:
  // "80x" would otherwise pass as 80.
  if (host.empty() || port.empty() || ec != std::errc() || end != port.data() + port.size() ||
      value < 0 || value > 65535) {
    return false;
  }
  cl.host = host;
  cl.port = value;
  return true;
}

}  // namespace

// Expects the arguments without the program's name, since the first element is parsed like the
// others and would be refused as unknown.
CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  bool timingGiven = false;
  for (std::size_t i = 0; i < args.size() && cl.error.empty(); ++i) {
    std::string name = args[i];
    std::string value;
    bool hasValue = false;
    // Only the first "=" splits, so "--state-dir=/a=b" keeps "/a=b" as its value. An argument
    // without leading dashes stays whole.
    if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "--help" || name == "-h" || name == "--reset" || name == "--memory-only" ||
        name == "--version" || name == "--without-checks") {
      if (hasValue) {
        cl.error = name + " takes no value";
        break;
      }
      // Each flag is or-ed with its former value, because every flag passes through all five lines
      // and a plain assignment would clear those set earlier.
      cl.help = cl.help || name == "--help" || name == "-h";
      cl.version = cl.version || name == "--version";
      cl.reset = cl.reset || name == "--reset";
      cl.memoryOnly = cl.memoryOnly || name == "--memory-only";
      cl.withoutChecks = cl.withoutChecks || name == "--without-checks";
      continue;
    }
    // Unknown names are refused before a value is looked for, so the message is about the name and
    // not about a missing value.
    if (name != "--listen" && name != "--state-dir" && name != "--advance-clock" &&
        name != "--seed" && name != "--replay" && name != "--replay-timing" &&
        name != "--replay-ignore" && name != "--record-from" && name != "--record-ca" &&
        name != "--settings") {
      cl.error = "unknown argument: " + args[i];
      break;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        cl.error = name + " needs a value";
        break;
      }
      // Takes the next argument as it stands, even one that begins with dashes, and moves i past
      // it so that the loop doesn't read it as an option.
      value = args[++i];
    }
    if (name == "--listen") {
      if (!ParseListen(value, cl)) {
        cl.error = "--listen wants HOST:PORT, not " + value;
      } else if (!IsIpAddress(cl.host)) {
        // cl.host already holds the refused name here, which the message quotes.
        cl.error = "--listen wants an IP address such as 127.0.0.1 or [::1], not the name " +
                   cl.host + " (in " + value + ")";
      }
    } else if (name == "--advance-clock") {
      int minutes = -1;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), minutes);
      if (ec != std::errc() || end != value.data() + value.size() || minutes < 0 ||
          minutes > kMaxClockMinutes) {
        cl.error = "--advance-clock wants a whole number of minutes from 0 to " +
                   std::to_string(kMaxClockMinutes) + ", not " + value;
      } else {
        // Given twice, the last value replaces the first; the minutes are not summed.
        cl.advanceClockMinutes = minutes;
      }
    } else if (name == "--seed") {
      std::uint64_t seed = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seed);
      // Parsing into an unsigned type refuses a minus sign, and a number above the 64-bit range
      // comes back as an error in ec.
      if (ec != std::errc() || end != value.data() + value.size() || value.empty()) {
        cl.error = "--seed wants a whole number from 0 to 18446744073709551615, not " + value;
      } else {
        cl.seed = seed;
      }
    } else if (name == "--replay") {
      if (value.empty()) cl.error = "--replay needs a HAR file";
      cl.replayFile = value;
    } else if (name == "--replay-timing") {
      if (value != "recorded" && value != "instant") {
        cl.error = "--replay-timing wants recorded or instant, not " + value;
      }
      cl.replayInstant = value == "instant";
      // Remembered apart from replayInstant, which is false both for "recorded" and when the
      // option is absent.
      timingGiven = true;
    } else if (name == "--record-from" || name == "--record-ca" || name == "--settings") {
      if (value.empty()) cl.error = name + " needs a value";
      (name == "--record-from" ? cl.recordFrom
       : name == "--record-ca" ? cl.recordCa
                               : cl.settingsFile) = value;
    } else if (name == "--replay-ignore") {
      // Repeated, the lists add up.
      std::size_t from = 0;
      while (cl.error.empty()) {
        // Without a further comma, find gives npos, which min turns into the end of the text. For
        // "a,b" the keys are [0,1) and [2,3); for "a," the second is empty and refused.
        const std::size_t comma = std::min(value.find(',', from), value.size());
        const std::string key = value.substr(from, comma - from);
        if (key.empty()) {
          cl.error = "--replay-ignore wants KEY[,KEY...] with no empty name, not \"" + value + "\"";
        } else {
          cl.replayIgnore.push_back(key);
        }
        if (comma == value.size()) break;
        from = comma + 1;
      }
    } else if (value.empty()) {
      cl.error = "--state-dir needs a folder";
    } else {
      cl.stateDir = value;
    }
  }
  // Checked after the loop so that the order of the options doesn't matter. A request for help
  // skips these checks, but not the errors found in single arguments.
  if (cl.error.empty() && !cl.help) {
    if (timingGiven && cl.replayFile.empty()) {
      cl.error = "--replay-timing needs --replay FILE.har";
    } else if (!cl.replayIgnore.empty() && cl.replayFile.empty()) {
      cl.error = "--replay-ignore needs --replay FILE.har";
    } else if (cl.recordFrom.empty() && (!cl.recordCa.empty() || !cl.settingsFile.empty())) {
      cl.error = std::string(cl.recordCa.empty() ? "--settings" : "--record-ca") +
                 " needs --record-from https://HOST[:PORT]";
    } else if (!cl.recordFrom.empty() && (!cl.replayFile.empty() || cl.memoryOnly || cl.reset ||
                                          cl.advanceClockMinutes > 0)) {
      // A recording sandbox keeps no sessions: nothing to replay beside it, nor a store to keep
      // in memory, empty or age.
      cl.error = std::string(!cl.replayFile.empty() ? "--replay"
                             : cl.memoryOnly        ? "--memory-only"
                             : cl.reset             ? "--reset"
                                                    : "--advance-clock") +
                 " does not go with --record-from, which keeps no sessions";
    } else if (!cl.replayFile.empty() && (cl.reset || cl.advanceClockMinutes > 0)) {
      // A replay keeps no store of its own, so there is nothing to empty or to age.
      cl.error = std::string(cl.reset ? "--reset" : "--advance-clock") +
                 " does not go with --replay, which answers from the recording";
    }
  }
  // Run only to check the text, whose parsed form is dropped: recordFrom stays as it was typed.
  if (cl.error.empty() && !cl.help && !cl.recordFrom.empty()) {
    std::string why;
    if (!ParseUpstreamOrigin(cl.recordFrom, &why)) cl.error = why;
  }
  return cl;
}

}  // namespace paydemo::sandbox
