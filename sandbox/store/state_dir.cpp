#include "sandbox/store/state_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <tuple>
#include <vector>

#include "core/certificates.h"
#include "core/file_io.h"
#include "core/random_text.h"
#include "core/settings.h"

namespace paydemo::sandbox {
namespace {

std::string Errno(int error) { return std::strerror(error); }

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

const std::vector<std::string> kServerNames{"localhost"};
const std::vector<std::string> kServerAddresses{"127.0.0.1", "::1"};

// A certificate or key of ours is a few KiB.
constexpr std::size_t kMaxPemFileBytes = 1024 * 1024;

std::optional<std::string> ReadPemFile(const std::string& path) {
  SmallFile file = ReadSmallFile(path, kMaxPemFileBytes);
  if (!file.error.empty()) return std::nullopt;
  return std::move(file.text);
}

// The control token: long enough that guessing it is hopeless, short enough to paste.
constexpr std::size_t kControlTokenLength = 32;
// A shorter one was not written by this program, nor a file longer than this.
constexpr std::size_t kShortestControlToken = 16;
constexpr std::size_t kMaxControlTokenFileBytes = 128;

std::string WriteAll(const std::vector<std::tuple<std::string, std::string, int>>& files) {
  for (const auto& [path, content, mode] : files) {
    if (auto e = WriteFileAtomically(path, content, static_cast<mode_t>(mode)); !e.empty()) {
      return e;
    }
  }
  return "";
}

std::string MakeIdentity(const SandboxState& s) {
  std::string error;
  const auto identity =
      MakeTlsIdentity("paydemo sandbox local CA", kServerNames, kServerAddresses, &error);
  if (!identity) return "cannot make the TLS certificates: " + error;
  // Keys first: a folder with certificates but without their keys would look complete.
  return WriteAll({{s.caKeyFile, identity->caKeyPem, 0600},
                   {s.keyFile, identity->serverKeyPem, 0600},
                   {s.certFile, identity->serverCertificatePem, 0644},
                   {s.caFile, identity->caCertificatePem, 0644}});
}

// Every client that was pointed at this sandbox trusts its CA, so a lost server certificate or
// key is issued again by that CA rather than replaced together with it.
std::string ReissueServerCertificate(const SandboxState& s) {
  const auto caPem = ReadPemFile(s.caFile);
  const auto caKeyPem = ReadPemFile(s.caKeyFile);
  if (!caPem || !caKeyPem) return "cannot read " + s.caFile + " or " + s.caKeyFile;
  std::string error;
  const auto server =
      IssueServerCertificate(*caPem, *caKeyPem, kServerNames, kServerAddresses, &error);
  if (!server) return "cannot issue a server certificate from " + s.caFile + ": " + error;
  return WriteAll({{s.keyFile, server->keyPem, 0600}, {s.certFile, server->certificatePem, 0644}});
}

}  // namespace

std::string DefaultStateDir() {
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg == '/') {
    return std::string(xdg) + "/paydemo-sandbox";
  }
  if (const char* home = std::getenv("HOME"); home && *home) {
    return std::string(home) + "/.local/state/paydemo-sandbox";
  }
  return "";
}

SandboxStateOrError PrepareStateDir(const std::string& dir) {
  SandboxStateOrError result;
  const auto fail = [&](const std::string& why) {
    result.error = "cannot use the state folder " + dir + ": " + why;
    return result;
  };
  if (dir.empty()) return fail("no folder given");
  std::error_code ec;
  const std::filesystem::path parent = std::filesystem::path(dir).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  if (ec) return fail(ec.message());
  // Only the leaf is ours to keep private; the folders above it belong to the user.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(Errno(errno));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return fail(Errno(errno));
  if (!S_ISDIR(st.st_mode)) return fail("not a folder");
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return fail(Errno(errno));

  SandboxState s;
  s.dir = std::filesystem::absolute(dir, ec).lexically_normal().string();
  if (ec) return fail(ec.message());
  while (s.dir.size() > 1 && s.dir.back() == '/') s.dir.pop_back();
  s.caFile = s.dir + "/ca.pem";
  s.caKeyFile = s.dir + "/ca.key";
  s.certFile = s.dir + "/server.pem";
  s.keyFile = s.dir + "/server.key";
  s.settingsPath = s.dir + "/paydemo.ini";
  s.faultCertificatesDir = s.dir + "/fault-certificates";
  s.dnsNames = kServerNames;
  s.ipAddresses = kServerAddresses;
  s.account = {kDemoClientId, kDemoSiteId, kDemoPriceId, ""};

  const bool hasCa = IsRegularFile(s.caFile), hasCaKey = IsRegularFile(s.caKeyFile);
  const bool hasServer = IsRegularFile(s.certFile) && IsRegularFile(s.keyFile);
  if (!hasCa) {
    if (auto e = MakeIdentity(s); !e.empty()) return fail(e);
  } else if (!hasServer) {
    // Without its key the CA can sign nothing; a new CA would silently break every client
    // that trusts this one, so that is left to whoever removes ca.pem.
    if (!hasCaKey) {
      return fail(s.keyFile + " or " + s.certFile + " is missing and so is " + s.caKeyFile +
                  ", which a new server certificate needs; remove " + s.caFile +
                  " to start with a new CA");
    }
    if (auto e = ReissueServerCertificate(s); !e.empty()) return fail(e);
  }

  if (::access(s.settingsPath.c_str(), F_OK) == 0) {
    // Keep the password that clients already have and the code page someone may have chosen.
    auto loaded = LoadSettings(s.settingsPath);
    if (!loaded.settings) return fail(loaded.error);
    s.account.password = loaded.settings->account.password;
    s.ansiCodepage = loaded.settings->code_page.number();
  }
  if (s.account.password.empty()) {
    auto password = RandomText(6, kDigits);
    if (!password) return fail("cannot draw a password: the random generator failed");
    s.account.password = *password;
  }
  result.state = std::move(s);
  return result;
}

std::optional<int> ReadStateDirCodePage(const std::string& dir, std::string* error) {
  const std::string path = dir + "/paydemo.ini";
  if (::access(path.c_str(), F_OK) != 0) return 1252;
  auto loaded = LoadSettings(path);
  if (!loaded.settings) {
    if (error) *error = "cannot use the state folder " + dir + ": " + loaded.error;
    return std::nullopt;
  }
  return loaded.settings->code_page.number();
}

std::string WriteSettingsFile(const SandboxState& s, const std::string& baseUrl) {
  const std::string content =
      "; Written by paydemo_sandbox each time it starts. Point a program at it with\n"
      ";   PAYDEMO_CONFIG=" +
      s.settingsPath +
      "\n"
      "; ansi_codepage is also the code page the sandbox decodes requests with.\n"
      "[service]\n"
      "base_url = " +
      baseUrl +
      "\n"
      "ca_file = " +
      s.caFile +
      "\n"
      "[account]\n"
      "client_id = " +
      std::to_string(s.account.clientid) +
      "\n"
      "site_id = " +
      std::to_string(s.account.siteid) +
      "\n"
      "price_id = " +
      std::to_string(s.account.priceid) +
      "\n"
      "password = " +
      s.account.password +
      "\n"
      "[text]\n"
      "ansi_codepage = " +
      std::to_string(s.ansiCodepage) + "\n";
  return WriteFileAtomically(s.settingsPath, content, 0600);
}

std::unique_ptr<StateFolderLock> StateFolderLock::Take(const std::string& lockPath,
                                                       std::string* error) {
  // A file beside the database rather than the database itself: closing any other descriptor of
  // that file would drop the locks SQLite holds on it.
  FileDescriptor fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    *error = lockPath + ": " + Errno(errno);
    return nullptr;
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    *error = errno == EWOULDBLOCK ? "in use by another sandbox on the same state folder"
                                  : lockPath + ": " + Errno(errno);
    return nullptr;
  }
  return std::unique_ptr<StateFolderLock>(new StateFolderLock(std::move(fd)));
}

StateFolderLock::~StateFolderLock() = default;

std::optional<std::string> LoadOrMakeControlToken(const std::string& dir, std::string* error) {
  const std::string path = dir + "/control-token";
  // Never through a link: the folder is private, a link in it was not put there by the sandbox.
  const SmallFile file = ReadSmallFile(path, kMaxControlTokenFileBytes, Symlinks::kRefuse);
  if (file.status == SmallFile::Status::kRead) {
    std::string token = file.text;
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    // A token that others may read is no secret: it is replaced, not used, and whoever pasted
    // it somewhere is told why it stopped working.
    if ((file.mode & 077) == 0 && token.size() >= kShortestControlToken) return token;
    if ((file.mode & 077) != 0) {
      std::fprintf(stderr,
                   "paydemo_sandbox: %s could be read by others (mode %04o), so it is no secret: "
                   "a new control token replaces it\n",
                   path.c_str(), static_cast<unsigned>(file.mode & 07777));
    }
  } else if (file.status != SmallFile::Status::kMissing &&
             file.status != SmallFile::Status::kTooLarge) {
    if (error) *error = path + " " + file.error;
    return std::nullopt;
  }
  auto token = RandomText(kControlTokenLength, kLettersAndDigits);
  if (!token) {
    if (error) *error = "cannot draw a control token: the random generator failed";
    return std::nullopt;
  }
  if (std::string why = WriteFileAtomically(path, *token + "\n", 0600); !why.empty()) {
    if (error) *error = std::move(why);
    return std::nullopt;
  }
  return token;
}

}  // namespace paydemo::sandbox
