#include "core/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

namespace paydemo {
namespace {

constexpr const char* kPassword = "S3cr;et";

class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/paydemo-settings-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/paydemo.ini";
    caFile_ = dir_ + "/ca.pem";
    std::ofstream(caFile_) << "not checked here\n";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string GoodText() const {
    return "; written for a test\n"
           "# both comment styles\n"
           "[service]\n"
           "base_url = https://127.0.0.1:8443\n"
           "ca_file = " +
           caFile_ +
           "\n"
           "[account]\n"
           "client_id = 1032\n"
           "  site_id=228226448\n"
           "price_id = -74\n"
           "password = " +
           kPassword +
           "\n"
           "[text]\n"
           "ansi_codepage = 932\n";
  }

  void Write(const std::string& text, mode_t mode = 0600) const {
    std::ofstream(path_, std::ios::trunc) << text;
    ASSERT_EQ(chmod(path_.c_str(), mode), 0);
  }

  static std::string Replace(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  }

  std::string dir_, path_, caFile_;
};

TEST_F(SettingsFile, ReadsEveryValue) {
  Write(GoodText());
  const auto loaded = LoadSettings(path_);
  ASSERT_TRUE(loaded.settings) << loaded.error;
  const Settings& s = *loaded.settings;
  EXPECT_EQ(s.path, path_);
  EXPECT_EQ(s.base_url, "https://127.0.0.1:8443");
  EXPECT_EQ(s.ca_file, caFile_);
  EXPECT_EQ(s.account.clientid, 1032);
  EXPECT_EQ(s.account.siteid, 228226448);
  EXPECT_EQ(s.account.priceid, -74);
  EXPECT_EQ(s.account.password, kPassword);
  EXPECT_EQ(s.ansi_codepage, 932);
}

TEST_F(SettingsFile, OptionalValuesHaveTheirDefaults) {
  std::string text = Replace(GoodText(), "ca_file = " + caFile_ + "\n", "");
  text = Replace(text, "ansi_codepage = 932\n", "");
  Write(text);
  const auto loaded = LoadSettings(path_);
  ASSERT_TRUE(loaded.settings) << loaded.error;
  EXPECT_EQ(loaded.settings->ca_file, "");
  EXPECT_EQ(loaded.settings->ansi_codepage, 1252);
}

TEST_F(SettingsFile, PasswordIsTakenVerbatim) {
  const std::string passwords[] = {"a, b ;c #d =e", "x;y", "#hash", ";lead", "p = q", "tab\there"};
  for (const auto& password : passwords) {
    Write(Replace(GoodText(), std::string("password = ") + kPassword,
                  "password =   " + password + "  "));
    const auto loaded = LoadSettings(path_);
    ASSERT_TRUE(loaded.settings) << password << ": " << loaded.error;
    EXPECT_EQ(loaded.settings->account.password, password);
  }
}

TEST_F(SettingsFile, EachFaultIsNamedWithoutShowingThePassword) {
  struct Case {
    const char* name;
    std::string from, to;
    std::string expected;  // a part of the message besides the file's path
    mode_t mode = 0600;
  };
  const Case cases[] = {
      {"missing base_url", "base_url = https://127.0.0.1:8443\n", "",
       "[service] base_url is missing"},
      {"missing client_id", "client_id = 1032\n", "", "[account] client_id is missing"},
      {"missing password", std::string("password = ") + kPassword + "\n", "",
       "[account] password is missing"},
      {"not a number", "client_id = 1032", "client_id = 10x2",
       "[account] client_id must be a whole number"},
      {"above 32 bits", "site_id=228226448", "site_id=2147483648",
       "[account] site_id must be a whole number"},
      {"below 32 bits", "price_id = -74", "price_id = -2147483649",
       "[account] price_id must be a whole number"},
      {"empty number", "price_id = -74", "price_id =", "[account] price_id must be a whole number"},
      {"plain http", "https://127.0.0.1:8443", "http://127.0.0.1:8443", "[service] base_url"},
      {"trailing slash", "https://127.0.0.1:8443", "https://127.0.0.1:8443/", "[service] base_url"},
      {"no host", "https://127.0.0.1:8443", "https://", "[service] base_url"},
      {"a query", "https://127.0.0.1:8443", "https://127.0.0.1:8443?x=1", "[service] base_url"},
      {"unknown code page", "ansi_codepage = 932", "ansi_codepage = 99999",
       "[text] ansi_codepage 99999"},
      {"code page not a number", "ansi_codepage = 932", "ansi_codepage = latin1",
       "[text] ansi_codepage"},
      {"unreadable ca_file", "ca_file = " + caFile_, "ca_file = " + dir_ + "/none.pem",
       "[service] ca_file"},
      {"given twice", "price_id = -74\n", "price_id = -74\nclient_id = 7\n",
       "[account] client_id is given more than once"},
      {"not a key line", "[text]\n", "[text]\nthis line is no setting\n", "line 12 "},
      {"readable by others", "", "", "group or others", 0644},
      {"readable by group", "", "", "chmod 600", 0640},
  };
  for (const auto& c : cases) {
    Write(c.from.empty() ? GoodText() : Replace(GoodText(), c.from, c.to), c.mode);
    const auto loaded = LoadSettings(path_);
    EXPECT_FALSE(loaded.settings) << c.name;
    EXPECT_NE(loaded.error.find(path_), std::string::npos) << c.name << ": " << loaded.error;
    EXPECT_NE(loaded.error.find(c.expected), std::string::npos) << c.name << ": " << loaded.error;
    EXPECT_EQ(loaded.error.find(kPassword), std::string::npos) << c.name << ": " << loaded.error;
    EXPECT_EQ(loaded.error.find('\n'), std::string::npos) << c.name << ": " << loaded.error;
  }
}

TEST_F(SettingsFile, KeysCountOnlyInTheirSection) {
  Write(Replace(GoodText(), "[text]\nansi_codepage = 932", "[other]\nansi_codepage = 99999"));
  const auto loaded = LoadSettings(path_);
  ASSERT_TRUE(loaded.settings) << loaded.error;
  EXPECT_EQ(loaded.settings->ansi_codepage, 1252);
}

TEST_F(SettingsFile, MissingFileIsNamed) {
  const auto loaded = LoadSettings(dir_ + "/absent.ini");
  EXPECT_FALSE(loaded.settings);
  EXPECT_NE(loaded.error.find(dir_ + "/absent.ini"), std::string::npos) << loaded.error;
  EXPECT_NE(loaded.error.find("No such file"), std::string::npos) << loaded.error;
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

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
