#include "core/settings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>

#include "core/certificates.h"
#include "core/plain_text.h"
#include "tests/support/scratch_folder.h"

namespace paydemo {
namespace {

using namespace std::string_literals;

constexpr const char* kPassword = "S3cr;et";

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class SettingsFile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    const auto identity = MakeTlsIdentity("settings test CA", {}, {"127.0.0.1"}, &error);
    ASSERT_TRUE(identity) << error;
    caPem_ = identity->caCertificatePem;
    keyPem_ = identity->caKeyPem;
  }

  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    path_ = dir_ + "/paydemo.ini";
    caFile_ = dir_ + "/ca.pem";
    std::ofstream(caFile_) << caPem_;
  }

  // Line numbers are named in the expected messages below.
  // clang-format off
  std::string GoodText() const {
    return "; written for a test\n"                 // 1
           "# both comment styles\n"                // 2
           "[service]\n"                            // 3
           "base_url = https://127.0.0.1:8443\n"    // 4
           "ca_file = " + caFile_ + "\n"            // 5
           "[account]\n"                            // 6
           "client_id = 1032\n"                     // 7
           "  site_id=228226448\n"                  // 8
           "price_id = -74\n"                       // 9
           "password = " + kPassword + "\n"         // 10
           "[text]\n"                               // 11
           "ansi_codepage = 932\n";                 // 12
  }
  // clang-format on

  void Write(const std::string& text, mode_t mode = 0600) const { WriteAt(path_, text, mode); }
  static void WriteAt(const std::string& path, const std::string& text, mode_t mode = 0600) {
    std::ofstream(path, std::ios::trunc | std::ios::binary) << text;
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }

  static std::string Replace(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  }

  // A value that must not leak from the environment of whoever runs the tests.
  ScopedEnv noHarFromEnv_{"PAYDEMO_HAR_FILE", nullptr};
  static inline std::string caPem_, keyPem_;
  testing::ScratchFolder scratch_{"paydemo-settings"};
  const std::string dir_ = scratch_.path();
  std::string path_, caFile_;
};

TEST_F(SettingsFile, ReadsEveryValue) {
  Write(GoodText() + "[log]\nhar_file = " + dir_ + "/exchanges.har\nhar_max_mb = 0\n");
  const auto loaded = LoadSettings(path_);
  ASSERT_TRUE(loaded.settings) << loaded.error;
  EXPECT_TRUE(loaded.problems.empty());
  const Settings& s = *loaded.settings;
  EXPECT_EQ(s.path, path_);
  EXPECT_EQ(s.base_url, "https://127.0.0.1:8443");
  EXPECT_EQ(s.ca_file, caFile_);
  EXPECT_EQ(s.account.clientid, 1032);
  EXPECT_EQ(s.account.siteid, 228226448);
  EXPECT_EQ(s.account.priceid, -74);
  EXPECT_EQ(s.account.password, kPassword);
  EXPECT_EQ(s.code_page.number(), 932);
  EXPECT_EQ(s.code_page.Code(u'\u3042'), 0x82A0);  // opened, not only numbered: Hiragana "a"
  EXPECT_EQ(s.har_file, dir_ + "/exchanges.har");
  EXPECT_EQ(s.har_max_mb, 0);
}

TEST_F(SettingsFile, OptionalValuesHaveTheirDefaults) {
  std::string text = Replace(GoodText(), "ca_file = " + caFile_ + "\n", "");
  text = Replace(text, "ansi_codepage = 932\n", "");
  Write(text);
  const auto loaded = LoadSettings(path_);
  ASSERT_TRUE(loaded.settings) << loaded.error;
  EXPECT_EQ(loaded.settings->ca_file, "");
  EXPECT_EQ(loaded.settings->code_page.number(), 1252);
  EXPECT_EQ(loaded.settings->har_file, "");
  EXPECT_EQ(loaded.settings->har_max_mb, 64);
}

TEST_F(SettingsFile, PasswordIsTakenVerbatim) {
  const std::string passwords[] = {
      "a, b ;c #d =e", "x;y", "#hash", ";lead", "p = q", "tab\there", "p\xC3\xA4ss \xE2\x82\xAC"};
  for (const auto& password : passwords) {
    // 1252, which has every character of them.
    Write(Replace(Replace(GoodText(), std::string("password = ") + kPassword,
                          "password =   " + password + "  "),
                  "ansi_codepage = 932", "ansi_codepage = 1252"));
    const auto loaded = LoadSettings(path_);
    ASSERT_TRUE(loaded.settings) << password << ": " << loaded.error;
    EXPECT_EQ(loaded.settings->account.password, password);
  }
}

// Shapes that editors and other systems produce, all read as the plain file is.
TEST_F(SettingsFile, AcceptsTheShapesEditorsWrite) {
  const std::string longComment = ";" + std::string(kMaxSettingsLineBytes - 1, 'c') + "\n";
  const auto crlf = [](std::string text) {
    ReplaceAll(text, "\n", "\r\n");
    return text;
  };
  const std::string padding(kMaxSettingsFileBytes - GoodText().size(), '\n');
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"CRLF line ends", crlf(GoodText())},
      {"a byte order mark", "\xEF\xBB\xBF" + GoodText()},
      {"a line of the longest length", longComment + GoodText()},
      {"a file of the largest size", GoodText() + padding},
      {"blanks in headings and around =",
       Replace(Replace(GoodText(), "[service]", " [ service ]\t"),
               "base_url = ", "\tbase_url\t=\t")},
      {"no newline at the end", GoodText().substr(0, GoodText().size() - 1)},
  };
  for (const auto& c : cases) {
    Write(c.text);
    const auto loaded = LoadSettings(path_);
    ASSERT_TRUE(loaded.settings) << c.name << ": " << loaded.error;
    EXPECT_EQ(loaded.settings->base_url, "https://127.0.0.1:8443") << c.name;
    EXPECT_EQ(loaded.settings->account.password, kPassword) << c.name;
    EXPECT_EQ(loaded.settings->code_page.number(), 932) << c.name;
  }
}

TEST_F(SettingsFile, EachFaultIsNamedOnceWithItsLineAndWithoutThePassword) {
  struct Case {
    const char* name;
    std::string from, to;
    std::string expected;  // a part of the message besides the file's path
    mode_t mode = 0600;
  };
  const std::string pw = std::string("password = ") + kPassword;
  const Case cases[] = {
      {"missing base_url", "base_url = https://127.0.0.1:8443\n", "",
       ": [service] base_url is missing"},
      {"missing client_id", "client_id = 1032\n", "", ": [account] client_id is missing"},
      {"missing password", pw + "\n", "", ": [account] password is missing"},
      {"not a number", "client_id = 1032", "client_id = 10x2",
       "line 7: [account] client_id must be a whole number"},
      {"above 32 bits", "site_id=228226448", "site_id=2147483648",
       "line 8: [account] site_id must be a whole number"},
      {"below 32 bits", "price_id = -74", "price_id = -2147483649",
       "line 9: [account] price_id must be a whole number"},
      {"empty number", "price_id = -74", "price_id =", "[account] price_id must be a whole number"},
      {"plain http", "https://127.0.0.1:8443", "http://127.0.0.1:8443",
       "line 4: [service] base_url"},
      {"trailing slash", "https://127.0.0.1:8443", "https://127.0.0.1:8443/", "[service] base_url"},
      {"no host", "https://127.0.0.1:8443", "https://", "[service] base_url"},
      {"a query", "https://127.0.0.1:8443", "https://127.0.0.1:8443?x=1", "[service] base_url"},
      {"user and password", "https://127.0.0.1", "https://merchant:hunter2@127.0.0.1",
       "[service] base_url"},
      {"password only", "https://127.0.0.1", "https://:hunter2@127.0.0.1", "[service] base_url"},
      {"empty user", "https://127.0.0.1", "https://@127.0.0.1", "[service] base_url"},
      {"unknown code page", "ansi_codepage = 932", "ansi_codepage = 99999",
       "line 12: [text] ansi_codepage 99999"},
      {"code page not a number", "ansi_codepage = 932", "ansi_codepage = latin1",
       "[text] ansi_codepage"},
      {"ca_file absent", "ca_file = " + caFile_, "ca_file = " + caFile_ + ".none",
       "line 5: [service] ca_file " + caFile_ + ".none cannot be read (No such file"},
      {"ca_file a folder", "ca_file = " + caFile_, "ca_file = " + dir_,
       "[service] ca_file " + dir_ + " is a folder"},
      {"ca_file without a certificate", "ca_file = " + caFile_, "ca_file = " + path_,
       "[service] ca_file " + path_ + " holds no PEM certificate"},
      {"har_file ending in /", "[text]\n", "[log]\nhar_file = " + caFile_ + "/\n[text]\n",
       "line 12: [log] har_file " + caFile_ + "/ names a folder"},
      {"har_file a folder", "[text]\n", "[log]\nhar_file = /tmp\n[text]\n",
       "[log] har_file /tmp is a folder"},
      {"har_max_mb negative", "[text]\n", "[log]\nhar_max_mb = -1\n[text]\n",
       "line 12: [log] har_max_mb must be a whole number of MiB from 0"},
      {"har_max_mb not a number", "[text]\n", "[log]\nhar_max_mb = 64MB\n[text]\n",
       "[log] har_max_mb must be"},
      {"given twice", "price_id = -74\n", "price_id = -74\nclient_id = 7\n",
       "line 10 gives [account] client_id again (first on line 7)"},
      {"not a key line", "[text]\n", "[text]\nthis line is no setting\n", "line 12 is neither"},
      {"not a heading", "[text]", "[text", "line 11 is not a [section] heading"},
      {"over-long line", "price_id = -74", "price_id = -74" + std::string(4096, ' '),
       "line 9 is longer than 4096 bytes"},
      {"over-long comment", "# both comment styles", "#" + std::string(4096, '#'),
       "line 2 is longer than 4096 bytes"},
      {"a NUL byte", pw, "password = S3cr\0et"s, "line 10 holds a control character"},
      {"a control byte", pw, "password = S3cr\x01\x02", "line 10 holds a control character"},
      {"an escape", pw, "password = \x1B[2JS3cr", "line 10 holds a control character"},
      {"DEL", pw, "password = S3cr\x7F", "line 10 holds a control character"},
      {"a lone CR", "client_id = 1032", "client_id = 10\r32", "line 7 holds a control character"},
      {"a lone continuation byte", pw, "password = \x80", "line 10 is not valid UTF-8 text"},
      {"an overlong form", pw, "password = \xC0\xAF", "line 10 is not valid UTF-8 text"},
      {"a surrogate", pw, "password = \xED\xA0\x80", "line 10 is not valid UTF-8 text"},
      {"above U+10FFFF", pw, "password = \xF4\x90\x80\x80", "line 10 is not valid UTF-8 text"},
      {"a 5-byte form", pw, "password = \xF8\x88\x80\x80\x80", "line 10 is not valid UTF-8 text"},
      {"a cut sequence", pw, "password = ab\xE2\x82", "line 10 is not valid UTF-8 text"},
      {"Latin-1 in a comment", "; written", "; caf\xE9 written", "line 1 is not valid UTF-8"},
      {"readable by others", "", "", "group or others", 0644},
      {"readable by group", "", "", "chmod 600", 0640},
      {"writable by group", "", "", "read or changed by group or others", 0620},
      {"empty password", pw, "password =", "line 10: [account] password is empty"},
      {"port 0", "https://127.0.0.1:8443", "https://127.0.0.1:0", "line 4: [service] base_url"},
      {"empty port", "https://127.0.0.1:8443", "https://127.0.0.1:", "[service] base_url"},
      {"empty IPv6 port", "https://127.0.0.1:8443", "https://[::1]:", "[service] base_url"},
      {"port past 65535", "https://127.0.0.1:8443", "https://127.0.0.1:65536",
       "[service] base_url"},
      {"a misspelt key",
       "ca_file = ", "ca_fiel = ", "line 5: unknown key [service] ca_fiel; did you mean ca_file?"},
      {"a key in the wrong section", "ca_file = " + caFile_, "password = x",
       "line 5: unknown key [service] password; did you mean [account] password?"},
      {"a key nothing is like", "ca_file = ", "proxy = ", "line 5: unknown key [service] proxy"},
      {"a key before any section", "; written for a test", "client_id = 7",
       "line 1: client_id comes before any [section]"},
      // Its key is not named again: the section it is in is the fault.
      {"a misspelt section", "[text]\n", "[lgo]\nhar_file = a.har\n[text]\n",
       "line 11: unknown section [lgo]; did you mean [log]?"},
      {"a misspelt section alone", "[text]", "[txt]",
       "line 11: unknown section [txt]; did you mean [text]?"},
      {"a section nothing is like", "[text]", "[proxies]", "line 11: unknown section [proxies]"},
      {"a section given twice", "ansi_codepage = 932\n", "ansi_codepage = 932\n[account]\n",
       "line 13 gives [account] again (first on line 6)"},
      {"keys under a broken heading", "[text]\nansi", "[text\nhar_file = x\nansi",
       "line 11 is not a [section] heading"},
      {"a path", "https://127.0.0.1:8443", "https://127.0.0.1:8443/api",
       "line 4: [service] base_url must be https://HOST or https://HOST:PORT"},
      {"a NEL", pw, "password = S3cr\xC2\x85", "line 10 holds a control character"},
      {"a C1 control", "# both", "# both \xC2\x9B", "line 2 holds a control character"},
      {"a line separator", pw, "password = S3\xE2\x80\xA8", "line 10 holds a control character"},
      {"a paragraph separator", pw, "password = S3\xE2\x80\xA9", "line 10 holds a control"},
      {"a character the code page lacks", pw, "password = S3cr\xC3\xA9t",
       "line 10: [account] password holds \"\xC3\xA9\", which code page 932 (ansi_codepage) "
       "cannot carry"},
      {"an EBCDIC code page", "ansi_codepage = 932", "ansi_codepage = 500",
       "line 12: [text] ansi_codepage 500 does not keep ASCII's letters and digits"},
      {"text after the last certificate", "ca_file = " + caFile_, "ca_file = " + dir_ + "/cut.pem",
       "line 5: [service] ca_file " + dir_ + "/cut.pem has text after its last certificate"},
  };
  // A bundle whose last certificate was cut short.
  WriteAt(dir_ + "/cut.pem", caPem_ + "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.from.empty() ? GoodText() : Replace(GoodText(), c.from, c.to), c.mode);
    const auto loaded = LoadSettings(path_);
    EXPECT_FALSE(loaded.settings);
    ASSERT_EQ(loaded.problems.size(), 1u) << loaded.error;
    EXPECT_EQ(loaded.error, loaded.problems[0]);
    EXPECT_EQ(loaded.error.rfind("settings file " + path_, 0), 0u) << loaded.error;
    EXPECT_NE(loaded.error.find(c.expected), std::string::npos) << loaded.error;
    EXPECT_EQ(loaded.error.find(kPassword), std::string::npos) << loaded.error;
    EXPECT_EQ(loaded.error.find("hunter2"), std::string::npos) << loaded.error;
    EXPECT_FALSE(loaded.file_missing);
  }
}

TEST_F(SettingsFile, EveryProblemIsReportedAtOnceOneALine) {
  std::string text = Replace(GoodText(), "https://127.0.0.1:8443", "https://127.0.0.1:8443/");
  text = Replace(text, "price_id = -74", "price_id = x");
  text = Replace(text, "# both comment styles", "# \x01");
  text = Replace(text, "ca_file = " + caFile_ + "\n", "");
  // Refused as a line, yet still a password that others can read.
  text = Replace(text, std::string("password = ") + kPassword, "password = \x1B");
  Write(text, 0644);
  const auto loaded = LoadSettings(path_);
  EXPECT_FALSE(loaded.settings);
  const std::string expected[] = {
      "line 2 holds a control character",
      "line 9 holds a control character",
      "line 4: [service] base_url",
      "line 8: [account] price_id",
      "group or others",
  };
  ASSERT_EQ(loaded.problems.size(), std::size(expected)) << loaded.error;
  std::string joined;
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(loaded.problems[i].rfind("settings file " + path_, 0), 0u) << loaded.problems[i];
    EXPECT_NE(loaded.problems[i].find(expected[i]), std::string::npos) << loaded.problems[i];
    EXPECT_EQ(loaded.problems[i].find('\n'), std::string::npos) << loaded.problems[i];
    joined += (i ? "\n" : "") + loaded.problems[i];
  }
  EXPECT_EQ(loaded.error, joined);
}

// What is refused before a byte of it is read, and that nothing there can make the reader wait.
TEST_F(SettingsFile, RefusesAnythingButASmallRegularFile) {
  const std::string fifo = dir_ + "/fifo.ini";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string large = dir_ + "/large.ini";
  WriteAt(large, GoodText() + std::string(kMaxSettingsFileBytes + 1 - GoodText().size(), '\n'));
  struct Case {
    std::string path, expected;
  };
  const Case cases[] = {
      {fifo, "is not a regular file"},
      {"/dev/zero", "is not a regular file"},
      {dir_, "is a folder, not a file"},
      {large, "is larger than 64 KiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto pending = std::async(std::launch::async, [&] { return LoadSettings(c.path); });
    if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Hand a waiting reader its end of file so that the test can end.
      ::close(::open(c.path.c_str(), O_WRONLY | O_NONBLOCK));
      ADD_FAILURE() << "the reader waited on " << c.path;
    }
    const auto loaded = pending.get();
    EXPECT_FALSE(loaded.settings);
    EXPECT_EQ(loaded.error, "settings file " + c.path + " " + c.expected);
    EXPECT_FALSE(loaded.file_missing);
  }
}

TEST_F(SettingsFile, MissingFileIsNamedAndTold) {
  const auto loaded = LoadSettings(dir_ + "/absent.ini");
  EXPECT_FALSE(loaded.settings);
  EXPECT_TRUE(loaded.file_missing);
  EXPECT_NE(loaded.error.find(dir_ + "/absent.ini"), std::string::npos) << loaded.error;
  EXPECT_NE(loaded.error.find("No such file"), std::string::npos) << loaded.error;
}

// The mode that counts is that of the file holding the password, not of a link to it.
TEST_F(SettingsFile, ALinkIsJudgedByItsTarget) {
  const std::string link = dir_ + "/link.ini";
  ASSERT_EQ(symlink(path_.c_str(), link.c_str()), 0);
  for (const mode_t mode : {0600, 0644}) {
    SCOPED_TRACE(mode);
    Write(GoodText(), mode);
    const auto loaded = LoadSettings(link);
    EXPECT_EQ(loaded.settings.has_value(), mode == 0600) << loaded.error;
  }
}

TEST_F(SettingsFile, RelativePathsAreTakenFromTheSettingsFolderAndTheEnvironmentWins) {
  const std::string cwd = std::filesystem::current_path().string();
  struct Case {
    const char* name;
    const char* env;      // PAYDEMO_HAR_FILE
    std::string harLine;  // in [log], "" for none
    std::string expected;
  };
  const Case cases[] = {
      {"relative in the file", nullptr, "har_file = logs/../run.har", dir_ + "/run.har"},
      {"absolute in the file", nullptr, "har_file = /var/tmp/a.har", "/var/tmp/a.har"},
      {"empty in the file", nullptr, "har_file =", ""},
      {"the environment wins", "/var/tmp/env.har", "har_file = run.har", "/var/tmp/env.har"},
      {"relative in the environment", "env.har", "har_file = run.har", cwd + "/env.har"},
      {"empty environment", "", "har_file = run.har", dir_ + "/run.har"},
      {"environment alone", "/var/tmp/env.har", "", "/var/tmp/env.har"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("PAYDEMO_HAR_FILE", c.env);
    Write(Replace(GoodText(), "ca_file = " + caFile_, "ca_file = ./ca.pem") +
          (c.harLine.empty() ? "" : "[log]\n" + c.harLine + "\n"));
    const auto loaded = LoadSettings(path_);
    ASSERT_TRUE(loaded.settings) << loaded.error;
    EXPECT_EQ(loaded.settings->ca_file, caFile_);
    EXPECT_EQ(loaded.settings->har_file, c.expected);
  }
  ScopedEnv env("PAYDEMO_HAR_FILE", "/tmp/");
  Write(GoodText());
  EXPECT_EQ(LoadSettings(path_).error, "PAYDEMO_HAR_FILE /tmp/ names a folder, not a file");
}

// A key is read where it belongs and nowhere else, also with the environment naming the HAR file.
TEST_F(SettingsFile, KeysCountOnlyInTheirSection) {
  Write(Replace(GoodText(), "[text]\nansi_codepage = 932", "[log]\nansi_codepage = 99999"));
  const auto loaded = LoadSettings(path_);
  EXPECT_FALSE(loaded.settings);
  EXPECT_NE(loaded.error.find("line 12: unknown key [log] ansi_codepage; did you mean [text] "
                              "ansi_codepage?"),
            std::string::npos)
      << loaded.error;
  ScopedEnv env("PAYDEMO_HAR_FILE", "/var/tmp/env.har");
  Write(GoodText() + "[log]\nhar_file = run.har\n");
  EXPECT_TRUE(LoadSettings(path_).settings);
}

TEST(SettingsPath, FollowsTheEnvironment) {
  struct Case {
    const char* config;
    const char* xdg;
    std::string expected;
  };
  const Case cases[] = {
      {"/etc/pay.ini", "/xdg", "/etc/pay.ini"},
      {nullptr, "/xdg", "/xdg/paydemo/paydemo.ini"},
      {"", "/xdg", "/xdg/paydemo/paydemo.ini"},
      {nullptr, nullptr, "/home/op/.config/paydemo/paydemo.ini"},
      {nullptr, "relative/dir", "/home/op/.config/paydemo/paydemo.ini"},  // not absolute: ignored
  };
  ScopedEnv home("HOME", "/home/op");
  for (const auto& c : cases) {
    ScopedEnv config("PAYDEMO_CONFIG", c.config);
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    EXPECT_EQ(SettingsPath(), c.expected);
  }
}

}  // namespace
}  // namespace paydemo
