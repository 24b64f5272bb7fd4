#include "core/settings.h"

#include <curl/curl.h>
#include <ini.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "core/ansi_code_page.h"

namespace paydemo {

namespace {

// inih cuts a value at " ;", taking the rest for a comment, but a password may hold ";". Lines
// reach inih with ";" swapped for this byte, and values get it back, so they stay verbatim.
constexpr char kSemicolonStandIn = '\x1F';

struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFreeString {
  void operator()(char* s) const { curl_free(s); }
};

struct Reader {
  std::FILE* file = nullptr;
  int line = 0;
  int badLine = 0;  // first line that could not be passed on as it stands
  std::string badLineReason;
};

// Hands inih one line at a time. Leading blanks go (so no line reads as the continuation of the
// one before), and whole-line comments pass untouched.
char* ReadLine(char* buffer, int size, void* stream) {
  auto* reader = static_cast<Reader*>(stream);
  if (!std::fgets(buffer, size, reader->file)) return nullptr;
  ++reader->line;
  std::size_t length = std::strlen(buffer);
  const auto flag = [&](const char* reason) {
    if (reader->badLine == 0) {
      reader->badLine = reader->line;
      reader->badLineReason = reason;
    }
  };
  if (length > 0 && buffer[length - 1] != '\n' && !std::feof(reader->file)) {
    flag("is too long");
    int c;
    while ((c = std::fgetc(reader->file)) != EOF && c != '\n') {
    }
  }
  std::size_t start = 0;
  while (start < length && (buffer[start] == ' ' || buffer[start] == '\t')) ++start;
  std::memmove(buffer, buffer + start, length - start + 1);
  length -= start;
  if (buffer[0] == ';' || buffer[0] == '#') return buffer;
  for (std::size_t i = 0; i < length; ++i) {
    if (buffer[i] == kSemicolonStandIn) flag("holds a control character");
    if (buffer[i] == ';') buffer[i] = kSemicolonStandIn;
  }
  return buffer;
}

struct Collected {
  std::map<std::string, std::string> values;  // "section.name" -> value
  std::string duplicate;                      // first key given twice
};

int KeepValue(void* user, const char* section, const char* name, const char* value) {
  auto* collected = static_cast<Collected*>(user);
  std::string text = value;
  for (char& c : text) {
    if (c == kSemicolonStandIn) c = ';';
  }
  const std::string key = std::string(section) + "." + name;
  if (!collected->values.emplace(key, std::move(text)).second && collected->duplicate.empty()) {
    collected->duplicate = key;
  }
  return 1;
}

// "[section] name", as the operator finds it in the file.
std::string KeyName(const std::string& key) {
  const std::size_t dot = key.find('.');
  std::string name = "[";
  name.append(key, 0, dot).append("] ").append(key, dot + 1);
  return name;
}

bool ParseInt32(const std::string& text, std::int32_t& out) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(first, last, out);
  return ec == std::errc() && ptr == last && !text.empty();
}

// https, a host, nothing after the path: the service paths are appended to it.
bool IsServiceBaseUrl(const std::string& url) {
  if (url.rfind("https://", 0) != 0 || url.back() == '/') return false;
  std::unique_ptr<CURLU, CurlUrlFree> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return false;
  }
  const auto part = [&](CURLUPart which) {
    char* raw = nullptr;
    const bool present = curl_url_get(parsed.get(), which, &raw, 0) == CURLUE_OK;
    std::unique_ptr<char, CurlFreeString> owned(raw);
    return present ? std::string(raw) : std::string();
  };
  return !part(CURLUPART_HOST).empty() && part(CURLUPART_QUERY).empty() &&
         part(CURLUPART_FRAGMENT).empty() && part(CURLUPART_USER).empty() &&
         url.find_first_of(" \t?#") == std::string::npos;
}

}  // namespace

std::string SettingsPath() {
  const auto env = [](const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
  };
  if (std::string path = env("PAYDEMO_CONFIG"); !path.empty()) return path;
  std::string base = env("XDG_CONFIG_HOME");
  if (base.empty() || base.front() != '/') {
    std::string home = env("HOME");
    if (home.empty()) {
      if (const passwd* user = getpwuid(getuid()); user && user->pw_dir) home = user->pw_dir;
    }
    base = home + "/.config";
  }
  return base + "/paydemo/paydemo.ini";
}

SettingsOrError LoadSettings(const std::string& path) {
  SettingsOrError result;
  const std::string where = "settings file " + path;
  const auto fail = [&](const std::string& message) {
    result.error = message;
    return result;
  };

  std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    return fail(where + " cannot be read (" + std::strerror(errno) +
                "); PAYDEMO_CONFIG names another file");
  }
  struct stat info {};
  if (fstat(fileno(file.get()), &info) != 0 || !S_ISREG(info.st_mode)) {
    return fail(where + " is not a regular file");
  }

  Reader reader;
  reader.file = file.get();
  Collected collected;
  const int parsed = ini_parse_stream(ReadLine, &reader, KeepValue, &collected);
  if (reader.badLine != 0) {
    return fail(where + ", line " + std::to_string(reader.badLine) + " " + reader.badLineReason);
  }
  if (parsed < 0) return fail(where + " cannot be read");
  if (parsed > 0) {
    return fail(where + ", line " + std::to_string(parsed) +
                " is neither a [section] nor a \"key = value\" line");
  }
  if (!collected.duplicate.empty()) {
    return fail(where + ": " + KeyName(collected.duplicate) + " is given more than once");
  }

  const auto missing = [&](const char* key) {
    return fail(where + ": " + KeyName(key) + " is missing");
  };
  const auto value = [&](const char* key) -> const std::string* {
    const auto found = collected.values.find(key);
    return found == collected.values.end() ? nullptr : &found->second;
  };

  Settings settings;
  settings.path = path;

  const std::string* baseUrl = value("service.base_url");
  if (!baseUrl) return missing("service.base_url");
  if (!IsServiceBaseUrl(*baseUrl)) {
    return fail(where +
                ": [service] base_url must be an https:// address of a host, with no "
                "\"/\" at the end (such as https://127.0.0.1:8443)");
  }
  settings.base_url = *baseUrl;

  if (const std::string* caFile = value("service.ca_file"); caFile && !caFile->empty()) {
    if (access(caFile->c_str(), R_OK) != 0) {
      return fail(where + ": [service] ca_file " + *caFile + " cannot be read (" +
                  std::strerror(errno) + ")");
    }
    settings.ca_file = *caFile;
  }

  const std::pair<const char*, std::int32_t*> ids[] = {
      {"account.client_id", &settings.account.clientid},
      {"account.site_id", &settings.account.siteid},
      {"account.price_id", &settings.account.priceid},
  };
  for (const auto& [key, target] : ids) {
    const std::string* text = value(key);
    if (!text) return missing(key);
    if (!ParseInt32(*text, *target)) {
      return fail(where + ": " + KeyName(key) +
                  " must be a whole number from -2147483648 to 2147483647");
    }
  }

  const std::string* password = value("account.password");
  if (!password) return missing("account.password");
  // Like ~/.pgpass: a password that others can read is no longer the merchant's alone.
  if (info.st_mode & (S_IRGRP | S_IROTH)) {
    return fail(where +
                " holds [account] password but can be read by group or others; "
                "make it private with: chmod 600 " +
                path);
  }
  settings.account.password = *password;

  if (const std::string* codePage = value("text.ansi_codepage")) {
    if (!ParseInt32(*codePage, settings.ansi_codepage)) {
      return fail(where + ": [text] ansi_codepage must be a whole number, such as 1252");
    }
    if (!AnsiCodePage::Open(settings.ansi_codepage)) {
      return fail(where + ": [text] ansi_codepage " + *codePage +
                  " is not a code page this system can convert (iconv has no CP" + *codePage + ")");
    }
  }

  if (const std::string* harFile = value("log.har_file")) settings.har_file = *harFile;
  if (const char* harFile = std::getenv("PAYDEMO_HAR_FILE"); harFile && *harFile) {
    settings.har_file = harFile;
  }

  result.settings = std::move(settings);
  return result;
}

}  // namespace paydemo
