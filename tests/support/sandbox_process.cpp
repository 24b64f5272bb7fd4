/*
 * Runs the sandbox program as a child process and talks to it over TLS on the loopback address.
 * Start forks and executes it, takes its address from the first line of its standard output, loads
 * the settings file in the state folder, and hands the object out only once a request has been
 * answered. The request methods then build on the address and CA file stored by Start. Kill and
 * Stop both reap the child and set pid_ to -1, so a later call returns the stored status instead
 * of signalling again. StartAgain runs a successor on the same folder without owning it, so the
 * earlier object must outlive the new one.
 */
#include "tests/support/sandbox_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "core/form_encode.h"
#include "core/post_form.h"
#include "core/service_protocol.h"
#include "core/settings.h"
#include "tests/support/raw_tls_client.h"

#ifndef PAYDEMO_SANDBOX_EXECUTABLE
#error "PAYDEMO_SANDBOX_EXECUTABLE must name the paydemo_sandbox binary"
#endif

namespace paydemo::testing {
namespace {

// One deadline made from this covers both the wait for the printed line and the polling for a
// first answer.
constexpr auto kStartLimit = std::chrono::seconds(15);
constexpr auto kStopLimit = std::chrono::seconds(10);

void SetError(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

// Reads the sandbox's one line from `fd` until `deadline`; "" when none came.
std::string ReadLine(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  while (line.find('\n') == std::string::npos) {
    // Worked out anew on each pass, so interrupted calls and partial reads cannot stretch the
    // deadline. The cast drops fractions, so less than a millisecond left counts as none.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return "";
    char buffer[512];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Zero means end of file: the child has closed its output or ended, and the wait stops at once
    // instead of running to the deadline. This depends on Start closing its own copy of the write
    // end after the fork.
    if (n <= 0) return "";
    line.append(buffer, static_cast<std::size_t>(n));
  }
  // Whatever came after the newline in the same read is dropped.
  return line.substr(0, line.find('\n'));
}

int CurrentYear() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // tm_year counts from 1900, so 126 gives 2026.
  return local.tm_year + 1900;
}

// True when 127.0.0.1:`port` can be bound now, with the option the sandbox binds with.
bool LoopbackPortFree(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The answer holds only for this moment, because the socket is closed again before the sandbox
  // binds. StartOnOwnPort therefore still has to cope with a start that fails.
  const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return free;
}

}  // namespace

std::unique_ptr<SandboxProcess> SandboxProcess::StartOnOwnPort(std::string* error) {
  return StartOnOwnPort(Options{}, error);
}

std::unique_ptr<SandboxProcess> SandboxProcess::StartOnOwnPort(Options options,
                                                               std::string* error) {
  // Stays in force when the file cannot be opened. Otherwise the first number in the file, the low
  // end of the range, replaces it.
  int ephemeralLow = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeralLow;
  // With a low end of 32768 the ports run from 16384 to 32767. With a low end of 1024 they would
  // run from 1024 to 1023, which the check below turns away.
  const int first = std::max(1024, ephemeralLow - 16384);
  const int last = ephemeralLow - 1;
  if (last - first < 1000)
    return Start(options, error);  // no room below the range: the kernel picks
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(first, last);
  // Reported as it stands when no probe finds a free port; a failed Start overwrites it with its
  // own reason.
  std::string why = "no free port below " + std::to_string(ephemeralLow);
  int starts = 0;
  // A busy port uses up a probe but not a start. Starts have their own, lower bound because a
  // failing one can last as long as kStartLimit.
  for (int probe = 0; probe < 50 && starts < 3; ++probe) {
    const int port = pick(random);
    if (!LoopbackPortFree(port)) continue;
    ++starts;
    options.listen = "127.0.0.1:" + std::to_string(port);
    // Taken between the probe and the sandbox's own bind: the sandbox ends at once, and the
    // next port is tried.
    if (auto started = Start(options, &why)) return started;
  }
  SetError(error, why);
  return nullptr;
}

std::unique_ptr<SandboxProcess> SandboxProcess::Start(std::string* error) {
  return Start(Options{}, error);
}

std::unique_ptr<SandboxProcess> SandboxProcess::Start(const Options& options, std::string* error) {
  // Held by the pointer from the beginning, so each early return below runs the destructor, which
  // undoes just what has been set up by then. The constructor is private, which rules out
  // make_unique.
  std::unique_ptr<SandboxProcess> p(new SandboxProcess());
  if (!options.stateDir.empty()) {
    p->stateDir_ = options.stateDir;
    p->ownsStateDir_ = false;
  } else {
    std::string dirTemplate =
        std::filesystem::temp_directory_path().string() + "/paydemo-sandbox-XXXXXX";
    // mkdtemp writes the real name over the X characters in place, so the string afterwards holds
    // the path of the folder.
    if (!::mkdtemp(dirTemplate.data())) {
      SetError(error, std::string("mkdtemp failed: ") + std::strerror(errno));
      return nullptr;
    }
    p->stateDir_ = dirTemplate;
  }

  int out[2];
  // Both ends close on exec. Only the copy that dup2 puts on standard output survives in the
  // sandbox, since dup2 does not carry the flag over.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    SetError(error, std::string("pipe failed: ") + std::strerror(errno));
    return nullptr;
  }
  // Everything the child needs is made before fork: after it only async-signal-safe calls.
  const std::string program = PAYDEMO_SANDBOX_EXECUTABLE;
  std::vector<std::string> args = {program, "--listen", options.listen, "--state-dir",
                                   p->stateDir_};
  args.insert(args.end(), options.extraArgs.begin(), options.extraArgs.end());
  // These pointers lead into the strings of args, so args must not change from here until execv.
  // The closing null marks the end of the list for execv.
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    SetError(error, std::string("fork failed: ") + std::strerror(errno));
    return nullptr;
  }
  if (pid == 0) {
    // A test that dies must not leave its sandbox behind.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, the death signal would never come. A parent id
    // that differs from the one taken before the fork reveals that case.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(out[1], STDOUT_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  p->pid_ = pid;
  // Kept open for the life of the object: with no reader left, a later write by the sandbox to its
  // standard output would raise SIGPIPE.
  p->stdoutFd_ = out[0];

  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  const std::string line = ReadLine(p->stdoutFd_, deadline);
  const auto at = line.find("https://");
  const auto comma = line.find(',', at);
  if (at == std::string::npos || comma == std::string::npos) {
    SetError(error, "the sandbox did not report where it listens" +
                        (line.empty() ? std::string() : ": " + line));
    return nullptr;  // the destructor stops it and removes the folder
  }
  p->baseUrl_ = line.substr(at, comma - at);
  p->settingsPath_ = p->stateDir_ + "/paydemo.ini";
  p->caFile_ = p->stateDir_ + "/ca.pem";

  const auto settings = LoadSettings(p->settingsPath_);
  if (!settings.settings) {
    SetError(error, "the sandbox's settings file does not load: " + settings.error);
    return nullptr;
  }
  p->credentials_ = settings.settings->account;

  // It listens before it prints; one answered request shows that it also serves.
  std::string getError;
  // Get gives "" for a refused connection and for a status other than 200 alike, so both mean
  // another try. The deadline is looked at only after a failed try.
  while (p->Get("/dashboard.json", &getError).empty()) {
    if (std::chrono::steady_clock::now() > deadline) {
      SetError(error, "the sandbox does not answer: " + getError);
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return p;
}

SandboxProcess::~SandboxProcess() {
  // The child must be gone before its folder is removed, or it could still be writing there. After
  // Kill, pid_ is -1 and this is skipped.
  if (pid_ > 0) Stop();
  if (stdoutFd_ >= 0) ::close(stdoutFd_);
  if (ownsStateDir_ && !stateDir_.empty()) {
    std::error_code ec;
    // The error_code form reports failure without throwing, which a destructor must not do.
    std::filesystem::remove_all(stateDir_, ec);
  }
}

std::string SandboxProcess::listenAddress() const {
  return baseUrl_.substr(baseUrl_.find("://") + 3);
}

int SandboxProcess::Kill() {
  if (pid_ <= 0) return exitStatus_;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Once reaped, the number may be given to another process, so it must not be signalled again.
  pid_ = -1;
  exitStatus_ = status;
  return status;
}

std::unique_ptr<SandboxProcess> SandboxProcess::StartAgain(std::string* error) const {
  // Only the folder and address carry over; extra arguments of the first start are not repeated.
  Options options;
  options.stateDir = stateDir_;
  options.listen = listenAddress();
  return Start(options, error);
}

int SandboxProcess::Stop() {
  if (pid_ <= 0) return exitStatus_;
  ::kill(pid_, SIGTERM);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + kStopLimit;
  for (;;) {
    // waitpid has no time limit of its own, so it is polled: 0 means still running. An error other
    // than an interruption also ends the loop, leaving status at 0.
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_ || (done < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
  exitStatus_ = status;
  return status;
}

std::string SandboxProcess::Pay(const std::string& sessionId, const std::string& cardNumber,
                                std::string* error) const {
  return PayWith(sessionId,
                 {cardNumber, "12", std::to_string(CurrentYear() + 3), "123", "Test Payer"}, error);
}

std::string SandboxProcess::PayByScript(const std::string& sessionId, const std::string& cardNumber,
                                        std::string* error) const {
  // Both values go into the path and the JSON unescaped, so they must not contain quotes or
  // backslashes.
  const ControlAnswer answer =
      Control("/control/sessions/" + sessionId + "/pay", "{\"card\": \"" + cardNumber + "\"}");
  if (answer.status != 200) {
    SetError(error, "pay answered " + std::to_string(answer.status) + ": " + answer.body);
    return "";
  }
  return answer.body;
}

std::string SandboxProcess::PayWith(const std::string& sessionId, const CardDetails& card,
                                    std::string* error) const {
  // The card form's fields, posted the way a browser posts the page's form.
  const auto& cp = AnsiCodePage::Default();
  const std::string body =
      "sessionid=" + FormEncode(sessionId, cp) + "&card_number=" + FormEncode(card.number, cp) +
      "&exp_month=" + FormEncode(card.expMonth, cp) + "&exp_year=" + FormEncode(card.expYear, cp) +
      "&cvv=" + FormEncode(card.cvv, cp) + "&name_on_card=" + FormEncode(card.name, cp);
  const PostResult reply = PostForm(baseUrl_ + std::string(kShowSessionPath), body, 30,
                                    CurlTransportFactory(TlsOptions{caFile_}));
  // An empty page counts as a failure too, because "" is what tells the caller that the payment
  // was not answered.
  if (reply.failed || reply.text.empty()) {
    SetError(error, reply.text.empty() ? "empty reply" : reply.text);
    return "";
  }
  return reply.text;
}

std::string SandboxProcess::Get(const std::string& path, std::string* error) const {
  // The last colon is the one before the port; the first belongs to "https:".
  const int port = std::stoi(baseUrl_.substr(baseUrl_.rfind(':') + 1));
  auto client = RawTlsClient::Connect(port, "127.0.0.1", std::chrono::seconds(5), caFile_);
  if (!client) {
    SetError(error, "GET " + path + " failed: no TLS connection trusting " + caFile_);
    return "";
  }
  client->Send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  const std::string answer = client->ReadAnswer(std::chrono::seconds(30));
  const auto status = RawTlsClient::Status(answer);
  // An empty optional also differs from 200, so this one test catches a missing answer as well as
  // a wrong status.
  if (status != 200) {
    SetError(error, "GET " + path +
                        (status ? " answered " + std::to_string(*status)
                                : std::string(" failed: no answer")));
    return "";
  }
  return RawTlsClient::Body(answer);
}

SandboxProcess::ControlAnswer SandboxProcess::Control(const std::string& path,
                                                      const std::string& json) const {
  // Read afresh on each call. If the file cannot be opened the token is empty and the request is
  // still sent.
  std::ifstream file(stateDir_ + "/control-token");
  std::string token;
  std::getline(file, token);
  const int port = std::stoi(baseUrl_.substr(baseUrl_.rfind(':') + 1));
  auto client = RawTlsClient::Connect(port, "127.0.0.1", std::chrono::seconds(5), caFile_);
  if (!client) return {};
  client->Send("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
               "Content-Type: application/json\r\nAuthorization: Bearer " + token +
               "\r\nContent-Length: " + std::to_string(json.size()) + "\r\n\r\n" + json);
  const std::string answer = client->ReadAnswer(std::chrono::seconds(30));
  const auto status = RawTlsClient::Status(answer);
  // An answer without a readable status gives 0, the same as a connection that was never made.
  return {status.value_or(0), RawTlsClient::Body(answer)};
}

bool SandboxProcess::Arm(const std::string& json, std::string* error) const {
  const ControlAnswer answer = Control("/control/scenarios", json);
  // Only 201 counts as armed; even a 200 is reported as an error.
  if (answer.status == 201) return true;
  SetError(error,
           "arming " + json + " answered " + std::to_string(answer.status) + ": " + answer.body);
  return false;
}

}  // namespace paydemo::testing
