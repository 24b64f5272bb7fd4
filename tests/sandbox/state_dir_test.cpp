// What the state folder holds at start: only what is missing is made.

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "sandbox/store/state_dir.h"
#include "tests/support/scratch_folder.h"

namespace paydemo::sandbox {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The certificate is signed by the CA and `key` is its own.
bool SignedBy(const std::string& certPem, const std::string& keyPem, const std::string& caPem) {
  // BIO_new_mem_buf reads the string in place without copying it, so the PEM strings must outlive
  // these BIOs; as the caller's arguments, they do.
  const auto load = [](const std::string& pem) {
    return std::unique_ptr<BIO, decltype(&BIO_free)>(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  };
  const auto certBio = load(certPem), keyBio = load(keyPem), caBio = load(caPem);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr), &X509_free);
  std::unique_ptr<X509, decltype(&X509_free)> ca(
      PEM_read_bio_X509(caBio.get(), nullptr, nullptr, nullptr), &X509_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  // Text that holds no PEM block, such as the empty string `read` gives for a missing file, parses
  // to null and counts as not signed.
  if (!cert || !ca || !key) return false;
  // X509_verify checks only the signature against the CA's public key, not dates or names. It can
  // also return a negative value on error, hence the comparison with 1.
  return X509_verify(cert.get(), X509_get0_pubkey(ca.get())) == 1 &&
         X509_check_private_key(cert.get(), key.get()) == 1;
}

// A state folder that lost only its server certificate keeps its CA: clients that trust it
// go on working. Only a folder without a CA gets a new one.
TEST(StateDirTest, OnlyWhatIsMissingIsMade) {
  const paydemo::testing::ScratchFolder scratchMade("paydemo-state-test");
  ASSERT_NE(scratchMade.path(), "");
  const std::string& made = scratchMade.path();
  const std::string& dir = made;
  // A file that can't be opened reads as an empty string, so a missing file shows up as a failed
  // comparison.
  const auto read = [](const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  const auto first = PrepareStateDir(dir);
  ASSERT_TRUE(first.state) << first.error;
  const SandboxState& s = *first.state;
  const std::string ca = read(s.caFile), caKey = read(s.caKeyFile), server = read(s.certFile);

  // The first element names the vector type, which lets the bare brace lists after it convert.
  // Each round starts from the complete folder that the round before restored.
  for (const auto& lost : {std::vector{s.certFile}, {s.keyFile}, {s.certFile, s.keyFile}}) {
    for (const auto& f : lost) std::filesystem::remove(f);
    const auto again = PrepareStateDir(dir);
    ASSERT_TRUE(again.state) << again.error;
    EXPECT_EQ(read(s.caFile), ca);
    EXPECT_EQ(read(s.caKeyFile), caKey);
    // This must hold even when only the key was lost: the old certificate belongs to the lost key,
    // so a new key needs a new certificate.
    EXPECT_NE(read(s.certFile), server);
    EXPECT_TRUE(SignedBy(read(s.certFile), read(s.keyFile), ca));
  }

  // Without the CA key nothing can be issued: a clear refusal rather than a new CA.
  std::filesystem::remove(s.caKeyFile);
  // With the server certificate gone too, the call has something to issue and so needs the CA key.
  std::filesystem::remove(s.certFile);
  const auto stuck = PrepareStateDir(dir);
  EXPECT_FALSE(stuck.state);
  EXPECT_NE(stuck.error.find("ca.key"), std::string::npos) << stuck.error;
  EXPECT_EQ(read(s.caFile), ca);

  // Now neither half of the CA is left, which is the case where a new one may be made.
  std::filesystem::remove(s.caFile);
  const auto fresh = PrepareStateDir(dir);
  ASSERT_TRUE(fresh.state) << fresh.error;
  EXPECT_NE(read(s.caFile), ca);
}

TEST(ControlToken, IsPrivateKeptAndReplacedWhenOthersCouldReadIt) {
  const paydemo::testing::ScratchFolder scratchDir("paydemo-token-test");
  ASSERT_NE(scratchDir.path(), "");
  const std::string& dir = scratchDir.path();
  const std::string path = std::string(dir) + "/control-token";
  std::string error;
  const auto first = LoadOrMakeControlToken(dir, &error);
  ASSERT_TRUE(first) << error;
  EXPECT_EQ(first->size(), 32u);
  // Masking with `all` leaves just the permission bits, and comparing for equality rules out any
  // group or other access: the mode is exactly 0600.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(LoadOrMakeControlToken(dir, &error), first);
  // Adding group read to 0600 gives 0640, the mode the warning below must quote.
  std::filesystem::permissions(path, std::filesystem::perms::group_read,
                               std::filesystem::perm_options::add);
  ::testing::internal::CaptureStderr();
  const auto replaced = LoadOrMakeControlToken(dir, &error);
  // Capture ends before the assertion below, which could otherwise leave the test with stderr
  // still redirected.
  const std::string told = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(replaced) << error;
  EXPECT_NE(replaced, first);
  EXPECT_NE(told.find(path + " could be read by others (mode 0640)"), std::string::npos) << told;
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::group_read,
            std::filesystem::perms::none);
}

// What stands at DIR/control-token without this program having written it: never waited on, never
// followed to another file, replaced when it is merely too long to be a token.
TEST(ControlToken, AFileNotWrittenByTheSandboxIsRefusedOrReplaced) {
  const paydemo::testing::ScratchFolder scratchMade("paydemo-token-test");
  ASSERT_NE(scratchMade.path(), "");
  const std::string& made = scratchMade.path();
  const std::string& dir = made;
  // The link's target has the shape of a real token, 32 characters and mode 0600, so a refusal
  // can't be put down to its content or permissions.
  const std::string path = dir + "/control-token", elsewhere = dir + "/elsewhere";
  { std::ofstream(elsewhere) << std::string(32, 'k') << "\n"; }
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::function<void()> make;
    // True when the call must succeed with a new token, false when it must fail with an error that
    // names the path.
    bool replaced;
  };
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
  // call that waited would hang the test.
  const Case cases[] = {
      {.name = "a FIFO",
       .make = [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       .replaced = false},
      {.name = "a link to a private file",
       .make = [&] { std::filesystem::create_symlink(elsewhere, path); },
       .replaced = false},
      {.name = "a file longer than any token",
       .make =
           [&] {
             // The temporary stream closes at the end of this statement, so the content is written
             // out before the mode is set.
             std::ofstream(path) << std::string(4096, 'k');
             // Mode 0600 rules out the permission check as the cause, leaving length as the reason
             // for replacement.
             ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
           },
       .replaced = true},
  };
  for (const Case& c : cases) {
    // Removes a link itself, not its target, and does nothing when the path is absent, as in the
    // first round. A leftover link would send the next case's write into `elsewhere`.
    std::filesystem::remove(path);
    c.make();
    std::string error;
    const auto token = LoadOrMakeControlToken(dir, &error);
    EXPECT_EQ(token.has_value(), c.replaced) << c.name << ": " << error;
    if (c.replaced) {
      // A size of 32 shows that the 4096 characters on disk were not handed back as the token.
      EXPECT_EQ(token->size(), 32u) << c.name;
    } else {
      EXPECT_NE(error.find(path), std::string::npos) << c.name << ": " << error;
    }
  }
}

}  // namespace
}  // namespace paydemo::sandbox
