// The sandbox's command line.

#include <gtest/gtest.h>

#include "sandbox/command_line.h"
#include "sandbox/upstream/upstream_client.h"

namespace paydemo::sandbox {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A refused command line says what is wrong; each refusal below must be the one expected, so a
// line refused for another reason fails.
std::string Joined(const std::vector<std::string>& args) {
  std::string joined;
  for (const auto& a : args) joined += a + " ";
  return joined;
}

TEST(CommandLineTest, SeedIsAWholeNumberOrRefused) {
  const struct {
    std::vector<std::string> args;
    std::optional<std::uint64_t> seed{};
    std::string refused{};  // the error; "" when the line is taken
  } cases[] = {
      {.args = {}, .seed = std::nullopt},
      {.args = {"--seed", "42"}, .seed = 42},
      {.args = {"--seed=18446744073709551615"}, .seed = 18446744073709551615ULL},
      {.args = {"--seed", "18446744073709551616"},
       .refused =
           "--seed wants a whole number from 0 to 18446744073709551615, not 18446744073709551616"},
      {.args = {"--seed", "-1"},
       .refused = "--seed wants a whole number from 0 to 18446744073709551615, not -1"},
      {.args = {"--seed", "4x"},
       .refused = "--seed wants a whole number from 0 to 18446744073709551615, not 4x"},
      {.args = {"--seed="},
       .refused = "--seed wants a whole number from 0 to 18446744073709551615, not "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    const CommandLine cl = ParseCommandLine(c.args);
    if (c.refused.empty()) {
      EXPECT_EQ(cl.error, "");
      EXPECT_EQ(cl.seed, c.seed);
    } else {
      EXPECT_EQ(cl.error, c.refused);
    }
  }
}

TEST(CommandLineTest, Arguments) {
  struct Case {
    std::vector<std::string> args;
    std::string host = "127.0.0.1";
    int port = 8443;
    std::string stateDir{};
    std::string refused{};  // the error; "" when the line is taken
  };
  const Case cases[] = {
      {.args = {}},
      {.args = {"--listen", "127.0.0.1:0", "--state-dir", "/tmp/x"},
       .port = 0,
       .stateDir = "/tmp/x"},
      {.args = {"--listen=[::1]:9443"}, .host = "::1", .port = 9443},
      {.args = {"--state-dir=/a b"}, .stateDir = "/a b"},
      {.args = {"--listen", "0.0.0.0:65535"}, .host = "0.0.0.0", .port = 65535},
      // A name is refused with what to give instead, not with the socket's "Invalid argument".
      {.args = {"--listen", "localhost:0"},
       .refused = "--listen wants an IP address such as 127.0.0.1 or [::1], not the name localhost "
                  "(in localhost:0)"},
      {.args = {"--listen", "[localhost]:0"},
       .refused = "--listen wants an IP address such as 127.0.0.1 or [::1], not the name localhost "
                  "(in [localhost]:0)"},
      {.args = {"--listen", "127.0.0.1:65536"},
       .refused = "--listen wants HOST:PORT, not 127.0.0.1:65536"},
      {.args = {"--listen", "127.0.0.1"}, .refused = "--listen wants HOST:PORT, not 127.0.0.1"},
      {.args = {"--listen", "::1:8443"}, .refused = "--listen wants HOST:PORT, not ::1:8443"},
      {.args = {"--listen", ":8443"}, .refused = "--listen wants HOST:PORT, not :8443"},
      {.args = {"--listen", "127.0.0.1:84x"},
       .refused = "--listen wants HOST:PORT, not 127.0.0.1:84x"},
      {.args = {"--listen"}, .refused = "--listen needs a value"},
      {.args = {"--state-dir", ""}, .refused = "--state-dir needs a folder"},
      {.args = {"--port", "1"}, .refused = "unknown argument: --port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    const auto cl = ParseCommandLine(c.args);
    if (c.refused.empty()) {
      EXPECT_EQ(cl.error, "");
      EXPECT_EQ(cl.host, c.host);
      EXPECT_EQ(cl.port, c.port);
      EXPECT_EQ(cl.stateDir, c.stateDir);
    } else {
      EXPECT_EQ(cl.error, c.refused);
    }
  }
  EXPECT_TRUE(ParseCommandLine({"--help"}).help);
}

TEST(CommandLineTest, StoreOptions) {
  struct Case {
    std::vector<std::string> args;
    bool reset = false, memoryOnly = false;
    int minutes = 0;
    std::string refused{};  // the error; "" when the line is taken
  };
  const Case cases[] = {
      {.args = {}},
      {.args = {"--reset", "--advance-clock", "61"}, .reset = true, .minutes = 61},
      {.args = {"--memory-only", "--advance-clock=0"}, .memoryOnly = true},
      {.args = {"--advance-clock", "525600"}, .minutes = 525600},
      {.args = {"--advance-clock", "525601"},
       .refused = "--advance-clock wants a whole number of minutes from 0 to 525600, not 525601"},
      {.args = {"--advance-clock", "-5"},
       .refused = "--advance-clock wants a whole number of minutes from 0 to 525600, not -5"},
      {.args = {"--advance-clock", "1.5"},
       .refused = "--advance-clock wants a whole number of minutes from 0 to 525600, not 1.5"},
      {.args = {"--advance-clock"}, .refused = "--advance-clock needs a value"},
      {.args = {"--reset=yes"}, .refused = "--reset takes no value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    const auto cl = ParseCommandLine(c.args);
    if (c.refused.empty()) {
      EXPECT_EQ(cl.error, "");
      EXPECT_EQ(cl.reset, c.reset);
      EXPECT_EQ(cl.memoryOnly, c.memoryOnly);
      EXPECT_EQ(cl.advanceClockMinutes, c.minutes);
    } else {
      EXPECT_EQ(cl.error, c.refused);
    }
  }
}

// A replay answers from its file alone: options that act on the store are refused with it, and
// its timing means nothing without it.
TEST(CommandLineTest, ReplayOptions) {
  struct Case {
    std::vector<std::string> args;
    std::string file{};
    bool instant = false;
    std::vector<std::string> ignored{};
    std::string refused{};  // the error; "" when the line is taken
  };
  const Case cases[] = {
      {.args = {"--replay", "a.har"}, .file = "a.har"},
      {.args = {"--replay", "a.har", "--replay-ignore", "nonce,ts", "--replay-ignore=order_id"},
       .file = "a.har",
       .ignored = {"nonce", "ts", "order_id"}},
      {.args = {"--replay", "a.har", "--replay-ignore", "nonce,"},
       .refused = "--replay-ignore wants KEY[,KEY...] with no empty name, not \"nonce,\""},
      {.args = {"--replay", "a.har", "--replay-ignore="},
       .refused = "--replay-ignore wants KEY[,KEY...] with no empty name, not \"\""},
      {.args = {"--replay-ignore", "nonce"}, .refused = "--replay-ignore needs --replay FILE.har"},
      {.args = {"--replay=a b.har", "--replay-timing", "instant"},
       .file = "a b.har",
       .instant = true},
      {.args = {"--replay-timing=recorded", "--replay", "a.har", "--memory-only"}, .file = "a.har"},
      {.args = {"--replay"}, .refused = "--replay needs a value"},
      {.args = {"--replay="}, .refused = "--replay needs a HAR file"},
      {.args = {"--replay", "a.har", "--replay-timing", "fast"},
       .refused = "--replay-timing wants recorded or instant, not fast"},
      {.args = {"--replay-timing", "instant"},
       .refused = "--replay-timing needs --replay FILE.har"},
      {.args = {"--replay", "a.har", "--reset"},
       .refused = "--reset does not go with --replay, which answers from the recording"},
      {.args = {"--advance-clock", "5", "--replay", "a.har"},
       .refused = "--advance-clock does not go with --replay, which answers from the recording"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    const auto cl = ParseCommandLine(c.args);
    EXPECT_EQ(cl.error, c.refused);
    if (c.refused.empty()) {
      EXPECT_EQ(cl.replayFile, c.file);
      EXPECT_EQ(cl.replayInstant, c.instant);
      EXPECT_EQ(cl.replayIgnore, c.ignored);
    }
  }
}

// A recording sandbox keeps no sessions, so nothing that acts on a store goes with it; the
// service is named by its https origin alone, and its options mean nothing without it.
TEST(CommandLineTest, RecordOptions) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // "" when the arguments are fine
  };
  const std::string want = "--record-from wants https://HOST[:PORT], not ";
  const Case cases[] = {
      {{"--record-from", "https://pay.example.com", "--record-ca", "ca.pem", "--settings", "a.ini"},
       ""},
      {{"--record-from=https://[::1]:8443/"}, ""},
      {{"--record-from", "https://10.0.0.1:1"}, ""},
      {{"--record-from", "http://pay.example.com"},
       want + "http://pay.example.com: the service is reached over https only"},
      {{"--record-from", "https://pay.example.com/soft"},
       want + "https://pay.example.com/soft: give the service's origin alone, without a path, "
              "query or user name"},
      {{"--record-from", "https://u@pay.example.com"},
       want + "https://u@pay.example.com: give the service's origin alone, without a path, "
              "query or user name"},
      {{"--record-from", "https://pay.example.com:0"},
       want + "https://pay.example.com:0: the port is a number from 1 to 65535"},
      {{"--record-from", "https://:443"}, want + "https://:443: no host"},
      {{"--record-ca", "ca.pem"}, "--record-ca needs --record-from https://HOST[:PORT]"},
      {{"--settings", "a.ini"}, "--settings needs --record-from https://HOST[:PORT]"},
      {{"--record-from", "https://h", "--replay", "a.har"},
       "--replay does not go with --record-from, which keeps no sessions"},
      {{"--record-from", "https://h", "--memory-only"},
       "--memory-only does not go with --record-from, which keeps no sessions"},
      {{"--record-from", "https://h", "--reset"},
       "--reset does not go with --record-from, which keeps no sessions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + (c.args.size() > 1 ? c.args[1] : ""));
    EXPECT_EQ(ParseCommandLine(c.args).error, c.error);
  }
  const auto origin = ParseUpstreamOrigin("https://[::1]:8443", nullptr);
  ASSERT_TRUE(origin);
  EXPECT_EQ(origin->host, "::1");
  EXPECT_EQ(origin->port, 8443);
  EXPECT_EQ(ParseUpstreamOrigin("https://pay.example.com", nullptr)->port, 443);
}

}  // namespace
}  // namespace paydemo::sandbox
