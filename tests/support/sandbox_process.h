#pragma once
// A paydemo_sandbox started for one test: free loopback port, fresh state folder, stopped
// (SIGTERM) and cleaned up when the object goes.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "core/service_protocol.h"

namespace paydemo::testing {

class SandboxProcess {
 public:
  static constexpr const char* kApprovingCard = "4111111111111111";
  static constexpr const char* kDecliningCard = "4000000000000002";

  // Starts the sandbox that this build made and returns once it serves; nullptr with `error`
  // filled when it does not come up within a few seconds. The sandbox is told to stop when the
  // thread that started it ends (so that a crashed test leaves none behind): start it on the
  // test's own thread, not on a worker that finishes first.
  static std::unique_ptr<SandboxProcess> Start(std::string* error = nullptr);

  struct Options {
    // A state folder of the caller's, used as it is and left in place (e.g. to start a second
    // sandbox on the first one's state); empty for a fresh folder that goes with the object.
    std::string stateDir;
    // Where to listen; a restarted sandbox takes its predecessor's address ("127.0.0.1:PORT").
    std::string listen = "127.0.0.1:0";
    std::vector<std::string> extraArgs = {};  // e.g. {"--reset"}
  };
  static std::unique_ptr<SandboxProcess> Start(const Options& options,
                                               std::string* error = nullptr);
  // The same on a loopback port below the range the kernel hands out for port 0 and for the
  // local end of outgoing connections, so that no other test's sandbox or client lands on it by
  // chance: a sandbox killed and started again on its address (StartAgain) finds it free. A port
  // another program took first is passed over for another one.
  static std::unique_ptr<SandboxProcess> StartOnOwnPort(std::string* error = nullptr);
  // The same with a state folder and arguments of the caller's (`listen` is not looked at).
  static std::unique_ptr<SandboxProcess> StartOnOwnPort(Options options,
                                                        std::string* error = nullptr);
  ~SandboxProcess();
  SandboxProcess(const SandboxProcess&) = delete;
  SandboxProcess& operator=(const SandboxProcess&) = delete;

  const std::string& settingsPath() const { return settingsPath_; }  // DIR/paydemo.ini
  const std::string& baseUrl() const { return baseUrl_; }            // https://127.0.0.1:PORT
  const std::string& caFile() const { return caFile_; }              // DIR/ca.pem
  const std::string& stateDir() const { return stateDir_; }
  pid_t pid() const { return pid_; }
  // The demo account as the settings file gives it, password included.
  const ServiceCredentials& credentials() const { return credentials_; }

  // The payer pays on the session's page as a browser would, by posting the page's card form
  // (POST /soft/showsession.asp with sessionid, card_number, exp_month, exp_year, cvv and
  // name_on_card; a test driving the page in a real browser fills the same fields). The fields
  // other than the number are valid: expiry 12 of three years from now, CVV 123, "Test Payer".
  // Returns the result page (HTML; its <title> says "Payment approved", "Payment declined", or
  // "Pay <amount>" with the reason when the payer may try again), or "" with `error` filled.
  std::string Pay(const std::string& sessionId, const std::string& cardNumber,
                  std::string* error = nullptr) const;

  // The payer pays as a script does, through the control API (POST
  // /control/sessions/ID/pay with {"card": NUMBER}): the same attempt as the page's form, for
  // tests that are not about the page. Returns the JSON answer ({"state", "approved",
  // "attempts", "attempts_left", "declinestr", ...}), or "" with `error` filled when the
  // sandbox did not answer 200.
  std::string PayByScript(const std::string& sessionId, const std::string& cardNumber,
                          std::string* error = nullptr) const;

  // The same with every field of the card form chosen by the caller.
  struct CardDetails {
    std::string number, expMonth, expYear, cvv, name;
  };
  std::string PayWith(const std::string& sessionId, const CardDetails& card,
                      std::string* error = nullptr) const;

  // GET of a path on the sandbox (e.g. the dashboard's JSON view); the body, or "" on failure
  // (a status other than 200 included).
  //
  // "/dashboard.json" gives {"sessions": [...], "outbox": [...], "page", "pages",
  // "total_sessions"}, newest first, 200 sessions to a page ("?page=2" for the next). A session:
  // sessionid, state ("open", "declined", "approved", "failed", "cancelled"), amount ("1.00"),
  // formname, client_transref, MyCustomField, attempts, created_ms and checks_ms (when each
  // checksession request for it arrived; ms since the epoch). An outbox entry: time_ms, channel
  // ("SMS" or "E-mail"), address, message, link (the session page), sessionid.
  std::string Get(const std::string& path, std::string* error = nullptr) const;

  // POST of a JSON body to the control API (e.g. "/control/scenarios"), authorised with the
  // control token of the state folder. The status and body; status 0 when there was no answer.
  struct ControlAnswer {
    int status = 0;
    std::string body;
  };
  ControlAnswer Control(const std::string& path, const std::string& json) const;

  // Arms one failure scenario ({"fault": ..., "operation": ..., ...}); false with `error`
  // filled when the sandbox refused it.
  bool Arm(const std::string& json, std::string* error = nullptr) const;

  // "127.0.0.1:PORT", for starting a successor on the same address.
  std::string listenAddress() const;

  // Sends SIGKILL and waits, as a crash would end it: nothing is flushed or closed. Returns the
  // exit status; the state folder stays.
  int Kill();

  // A new sandbox on this one's state folder and address, once this one has ended (Kill, Stop).
  std::unique_ptr<SandboxProcess> StartAgain(std::string* error = nullptr) const;

  // Sends SIGTERM and waits; the exit status as waitpid gives it. Called by the destructor;
  // once stopped, later calls return the same status.
  int Stop();

 private:
  SandboxProcess() = default;
  pid_t pid_ = -1;
  int stdoutFd_ = -1;
  int exitStatus_ = 0;
  bool ownsStateDir_ = true;
  std::string settingsPath_, baseUrl_, caFile_, stateDir_;
  ServiceCredentials credentials_;
};

}  // namespace paydemo::testing
