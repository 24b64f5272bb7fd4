#pragma once
// A paydemo_sandbox started for one test: free loopback port, fresh state folder, stopped
// (SIGTERM) and cleaned up when the object goes.

#include <sys/types.h>

#include <memory>
#include <string>

namespace paydemo::testing {

class SandboxProcess {
 public:
  static constexpr const char* kApprovingCard = "4111111111111111";
  static constexpr const char* kDecliningCard = "4000000000000002";

  // Starts the sandbox that this build made and returns once it serves; nullptr with `error`
  // filled when it does not come up within a few seconds.
  static std::unique_ptr<SandboxProcess> Start(std::string* error = nullptr);
  ~SandboxProcess();
  SandboxProcess(const SandboxProcess&) = delete;
  SandboxProcess& operator=(const SandboxProcess&) = delete;

  const std::string& settingsPath() const { return settingsPath_; }  // DIR/paydemo.ini
  const std::string& baseUrl() const { return baseUrl_; }            // https://127.0.0.1:PORT
  const std::string& caFile() const { return caFile_; }              // DIR/ca.pem
  const std::string& stateDir() const { return stateDir_; }
  pid_t pid() const { return pid_; }

  // The payer pays on the session's page as a browser would, by posting the page's card form.
  // Returns the result page (HTML), or "" with `error` filled.
  std::string Pay(const std::string& sessionId, const std::string& cardNumber,
                  std::string* error = nullptr) const;

  // GET of a path on the sandbox (e.g. the dashboard's JSON view); the body, or "" on failure.
  std::string Get(const std::string& path, std::string* error = nullptr) const;

  // Sends SIGTERM and waits; the exit status as waitpid gives it. Called by the destructor.
  int Stop();

 private:
  SandboxProcess() = default;
  pid_t pid_ = -1;
  std::string settingsPath_, baseUrl_, caFile_, stateDir_;
};

}  // namespace paydemo::testing
