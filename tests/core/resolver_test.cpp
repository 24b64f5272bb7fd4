// Exchanges whose name lookup never answers: through tests/support/hanging_resolver.cpp, linked
// in, and through the C library's own resolver in a private network namespace whose nameserver
// takes every query and answers none. The connect limit and the abandon flag still end them on
// time, and what is recorded of them is the time they took.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/post_form.h"
#include "tests/support/hanging_resolver.h"

namespace paydemo {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kUrl =
    std::string("https://service") + testing::kNeverAnswersSuffix + ":8443/soft/createsession.asp";

struct Outcome {
  std::optional<TransportError> error;
  std::optional<ExchangeDetails> details;
  Clock::time_point started{};  // when send began
  Clock::duration took{};
};

Outcome SendOnce(std::int32_t resolveMs, std::int32_t connectMs,
                 std::shared_ptr<const std::atomic<bool>> abandon = nullptr) {
  auto made = CurlTransportFactory({}, true, std::move(abandon))();
  Outcome outcome;
  if (!made.transport) {
    outcome.error = made.error;
    return outcome;
  }
  const auto start = Clock::now();
  EXPECT_FALSE(made.transport->setTimeouts(resolveMs, connectMs, 30000, 30000));
  EXPECT_FALSE(made.transport->open("POST", kUrl, false));
  outcome.started = Clock::now();
  outcome.error = made.transport->send("a=1");
  outcome.details = made.transport->details();
  made.transport.reset();  // releasing the client must not wait for the lookup either
  outcome.took = Clock::now() - start;
  return outcome;
}

std::chrono::milliseconds Ms(std::int64_t us) { return std::chrono::milliseconds(us / 1000); }

// The resolve and connect limits together bound the lookup, though getaddrinfo never returns.
TEST(NameLookupThatNeverAnswers, EndsAtTheResolveAndConnectLimit) {
  const Outcome outcome = SendOnce(400, 300);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->number, 28) << outcome.error->description;
  EXPECT_NE(outcome.error->description.find("Resolving timed out"), std::string::npos)
      << outcome.error->description;
  EXPECT_GE(outcome.took, std::chrono::milliseconds(650));
  EXPECT_LT(outcome.took, std::chrono::milliseconds(1700));
  ASSERT_TRUE(outcome.details);
  EXPECT_GE(Ms(outcome.details->totalUs), std::chrono::milliseconds(650));
  EXPECT_LE(std::chrono::milliseconds(Ms(outcome.details->totalUs)),
            std::chrono::duration_cast<std::chrono::milliseconds>(outcome.took));
}

// A window closed during the lookup turns the flag; the call is over well within a second.
TEST(NameLookupThatNeverAnswers, EndsSoonAfterTheAbandonFlagTurns) {
  auto abandon = std::make_shared<std::atomic<bool>>(false);
  const auto closerStarted = Clock::now();
  std::thread closer([abandon] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    abandon->store(true);
  });
  const Outcome outcome = SendOnce(20000, 20000, abandon);
  closer.join();
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->number, 42) << outcome.error->description;
  EXPECT_LT(outcome.took, std::chrono::milliseconds(1000));
  ASSERT_TRUE(outcome.details);
  // What the record says is the time the call took, not a figure of libcurl's that stopped short.
  // The call starts a little after the closer's clock (making the transport comes first), so it
  // lasts at least until the flag turns, counted from its own start.
  const auto untilTheFlag = std::chrono::duration_cast<std::chrono::microseconds>(
      closerStarted + std::chrono::milliseconds(300) - outcome.started);
  EXPECT_GE(outcome.details->totalUs, untilTheFlag.count());
}

// Several calls in a row, as a monitor loop makes them: none waits for an earlier lookup.
TEST(NameLookupThatNeverAnswers, EachCallStandsAlone) {
  for (int i = 0; i < 3; ++i) {
    const Outcome outcome = SendOnce(100, 100);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->number, 28) << i;
    EXPECT_LT(outcome.took, std::chrono::milliseconds(1200)) << i;
  }
}

// What the child below reports: 0 when the exchanges ended as they should, kSkip when this
// machine cannot make the namespace, anything else for a fault; the text says which.
constexpr int kSkip = 77;

// In a child of its own (a mount namespace needs a process with one thread): a private network
// namespace with only loopback, a resolv.conf naming a nameserver on 127.0.0.1 that receives
// every query and never answers ("timeout:30 attempts:3", minutes of waiting in getaddrinfo),
// and the exchanges against a name that only it could resolve.
int InPrivateNetwork(int report) {
  const auto say = [report](const std::string& text) {
    [[maybe_unused]] const ssize_t n = ::write(report, text.data(), text.size());
  };
  const auto skip = [&](const std::string& what) {
    say(what + ": " + std::strerror(errno));
    return kSkip;
  };
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return skip("unshare");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return skip("mount");
  const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq loopback{};
  std::strcpy(loopback.ifr_name, "lo");
  if (control < 0 || ::ioctl(control, SIOCGIFFLAGS, &loopback) != 0) return skip("lo");
  loopback.ifr_flags |= IFF_UP;
  if (::ioctl(control, SIOCSIFFLAGS, &loopback) != 0) return skip("lo up");
  const int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (silent < 0 || ::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return skip("nameserver");
  }
  char resolv[] = "/tmp/paydemo-resolv-XXXXXX";
  const int fd = ::mkstemp(resolv);
  if (fd < 0) return skip("resolv.conf");
  const std::string conf = "nameserver 127.0.0.1\noptions timeout:30 attempts:3\n";
  [[maybe_unused]] const ssize_t written = ::write(fd, conf.data(), conf.size());
  ::close(fd);
  const int mounted = ::mount(resolv, "/etc/resolv.conf", nullptr, MS_BIND, nullptr);
  ::unlink(resolv);
  if (mounted != 0) return skip("bind resolv.conf");

  const std::string host = "paydemo-service.test";
  // Only a lookup that really waits on the nameserver makes the case. It outlives this function,
  // so it holds its own copy of the name.
  auto lookup = std::async(std::launch::async, [host] {
    addrinfo* found = nullptr;
    const int code = ::getaddrinfo(host.c_str(), "443", nullptr, &found);
    if (code == 0) ::freeaddrinfo(found);
    return code;
  });
  if (lookup.wait_for(std::chrono::seconds(1)) == std::future_status::ready) {
    errno = 0;
    return skip("the lookup did not wait on the nameserver (" +
                std::string(gai_strerror(lookup.get())) + ")");
  }
  // The waiting lookup stays behind, as libcurl's do; the child ends with _exit.
  new auto(std::move(lookup));

  std::string faults;
  for (const bool abandoned : {false, true}) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto made = CurlTransportFactory({}, true, flag)();
    if (!made.transport) return skip("transport");
    const auto start = Clock::now();
    made.transport->setTimeouts(abandoned ? 20000 : 600, abandoned ? 20000 : 400, 30000, 30000);
    made.transport->open("POST", "https://" + host + ":8443/soft/createsession.asp", false);
    std::thread closer;
    if (abandoned) {
      closer = std::thread([flag] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        flag->store(true);
      });
    }
    const auto error = made.transport->send("a=1");
    made.transport.reset();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    if (closer.joinable()) closer.join();
    const int expected = abandoned ? 42 : 28;
    if (!error || error->number != expected || took > std::chrono::milliseconds(2500)) {
      faults += std::string(abandoned ? "abandoned" : "limited") + ": " +
                (error ? std::to_string(error->number) + " " + error->description : "no error") +
                " after " + std::to_string(took.count()) + " ms; ";
    }
  }
  say(faults);
  return faults.empty() ? 0 : 1;
}

TEST(NameLookupThatNeverAnswers, BehindARealNameserverThatNeverAnswers) {
  if (::geteuid() != 0) GTEST_SKIP() << "a private network namespace needs root";
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe[0]);
    ::_exit(InPrivateNetwork(pipe[1]));
  }
  ::close(pipe[1]);
  std::string said;
  pollfd readable{pipe[0], POLLIN, 0};
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline && ::poll(&readable, 1, 100) >= 0) {
    if (!(readable.revents & (POLLIN | POLLHUP))) continue;
    char buffer[512];
    const ssize_t n = ::read(pipe[0], buffer, sizeof buffer);
    if (n <= 0) break;
    said.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe[0]);
  int status = 0;
  // The pipe closes as the child exits; it is reaped a moment later.
  pid_t reaped = 0;
  for (int i = 0; i < 100 && (reaped = ::waitpid(child, &status, WNOHANG)) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (reaped != child) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the exchanges did not end: " << said;
  }
  ASSERT_TRUE(WIFEXITED(status)) << said;
  if (WEXITSTATUS(status) == kSkip) GTEST_SKIP() << "no private network namespace here: " << said;
  EXPECT_EQ(WEXITSTATUS(status), 0) << said;
}

}  // namespace
}  // namespace paydemo
