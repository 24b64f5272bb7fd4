#pragma once
// The settings file shared by the programs, the sandbox and the scripts.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/ansi_code_page.h"
#include "core/service_protocol.h"

namespace paydemo {

struct Settings {
  std::string path;      // the file they were read from
  std::string base_url;  // https only, no trailing "/", no user name or password
  std::string ca_file;   // optional extra trust anchor holding at least one certificate; ""
                         // when not given
  ServiceCredentials account;
  // [text] ansi_codepage, opened once here so that nothing downstream can meet a code page that
  // fails to open.
  AnsiCodePage code_page = AnsiCodePage::Default();
  // Where exchanges are recorded as HAR; "" when recording is off. PAYDEMO_HAR_FILE wins over
  // [log] har_file. Only checked as a path: opening it is up to the recorder.
  std::string har_file;
  // [log] har_max_mb: past this many MiB the HAR file is renamed with its start time and a new
  // one begins; 0: it grows without end.
  std::int32_t har_max_mb = 64;
};

struct SettingsOrError {
  std::optional<Settings> settings;
  // Every problem found, one line each, each naming the file (and the line and key where there
  // is one); never holds the password.
  std::vector<std::string> problems;
  // `problems` joined by "\n": what the operator is shown.
  std::string error;
  // The file does not exist: the operator may never have made one.
  bool file_missing = false;
  // The file could not be opened or read at all (missing included).
  bool file_unreadable = false;
};

// PAYDEMO_CONFIG, else $XDG_CONFIG_HOME/paydemo/paydemo.ini, else ~/.config/paydemo/paydemo.ini.
std::string SettingsPath();

// Reads and checks the whole file. Relative paths in it (ca_file, har_file) are taken relative to
// the folder of the settings file, so that a file means the same whatever folder a program was
// started from; a relative PAYDEMO_HAR_FILE is relative to the current folder, as any path given
// on a command line is.
SettingsOrError LoadSettings(const std::string& path);

// Limits of the file's shape, named in its error messages.
inline constexpr std::size_t kMaxSettingsFileBytes = 64 * 1024;
inline constexpr std::size_t kMaxSettingsLineBytes = 4096;
inline constexpr std::int32_t kMaxHarMaxMb = 1024 * 1024;  // 1 TiB

}  // namespace paydemo
