#pragma once
// The settings file shared by the programs, the sandbox and the scripts.

#include <optional>
#include <string>

#include "core/service_protocol.h"

namespace paydemo {

struct Settings {
  std::string path;      // the file they were read from
  std::string base_url;  // https only, no trailing "/"
  std::string ca_file;   // optional extra trust anchor; "" when not given
  ServiceCredentials account;
  int ansi_codepage = 1252;
  std::string har_file;  // [log] har_file, PAYDEMO_HAR_FILE winning; "" records nothing
};

struct SettingsOrError {
  std::optional<Settings> settings;
  std::string error;  // one line naming the file and the key; never holds the password
};

// PAYDEMO_CONFIG, else $XDG_CONFIG_HOME/paydemo/paydemo.ini, else ~/.config/paydemo/paydemo.ini.
std::string SettingsPath();

SettingsOrError LoadSettings(const std::string& path);

}  // namespace paydemo
