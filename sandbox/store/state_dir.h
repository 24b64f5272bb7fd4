#pragma once
// The sandbox's state folder: its TLS identity, the demo account's password and the settings
// file that clients are pointed at.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/file_io.h"
#include "core/service_protocol.h"

namespace paydemo::sandbox {

// The demo merchant account; the password is drawn at the first start.
inline constexpr std::int32_t kDemoClientId = 1032;
inline constexpr std::int32_t kDemoSiteId = 228226448;
inline constexpr std::int32_t kDemoPriceId = 74;

struct SandboxState {
  std::string dir;
  std::string caFile, caKeyFile, certFile, keyFile, settingsPath;
  // What the server certificate is for; the certificates of the connection faults copy it.
  std::vector<std::string> dnsNames, ipAddresses;
  std::string faultCertificatesDir;  // DIR/fault-certificates
  ServiceCredentials account;
  int ansiCodepage = 1252;
};

struct SandboxStateOrError {
  std::optional<SandboxState> state;
  std::string error;  // one line; never holds the password
};

// $XDG_STATE_HOME/paydemo-sandbox, else ~/.local/state/paydemo-sandbox; "" when neither is
// known.
std::string DefaultStateDir();

// Creates `dir` (mode 0700) when it is missing, makes only what is missing of the TLS identity
// (a CA and a server certificate for 127.0.0.1, ::1 and localhost when there is no CA; a server
// certificate from the existing CA when only it or its key is gone), and takes the password and
// code page from an earlier paydemo.ini, drawing a new six-digit password when there is none.
SandboxStateOrError PrepareStateDir(const std::string& dir);

// The code page that DIR/paydemo.ini names (1252 without the file), read without making or
// changing anything, for what must be done before the folder is prepared. nullopt with `error`
// set, in PrepareStateDir's words, when the file is there but cannot be used.
std::optional<int> ReadStateDirCodePage(const std::string& dir, std::string* error);

// (Re)writes DIR/paydemo.ini, mode 0600, for a sandbox reached at `baseUrl`. "" on success,
// else the reason.
[[nodiscard]] std::string WriteSettingsFile(const SandboxState& state, const std::string& baseUrl);

// One sandbox per state folder, whether it keeps its state in the database or in memory only: a
// second one would take over the first one's settings file, or split its state in two.
class StateFolderLock {
 public:
  // Takes an exclusive lock on `lockPath` (made 0600 when missing) for as long as the object
  // lives. nullptr with `error` set when another process holds it ("in use by another sandbox
  // on the same state folder") or the file cannot be made.
  static std::unique_ptr<StateFolderLock> Take(const std::string& lockPath, std::string* error);
  ~StateFolderLock();
  StateFolderLock(const StateFolderLock&) = delete;
  StateFolderLock& operator=(const StateFolderLock&) = delete;

 private:
  explicit StateFolderLock(FileDescriptor fd) : fd_(std::move(fd)) {}
  FileDescriptor fd_;
};

// The control API's and the dashboard's secret: DIR/control-token (mode 0600), drawn at the
// first start and kept. One that others could read, or too short or too long to be one, is
// replaced; a link, a folder or a FIFO at that name is refused, never followed or waited on. The
// token, or nullopt with `error` filled.
std::optional<std::string> LoadOrMakeControlToken(const std::string& dir, std::string* error);

// The lock file of the state folder that holds the database at `dbPath`.
inline std::string StateLockPath(const std::string& dbPath) { return dbPath + ".lock"; }

}  // namespace paydemo::sandbox
