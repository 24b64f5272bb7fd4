// The settings file is read by a small reader of our own rather than an INI library. The rules
// are few and strict: comments are whole lines starting with ";" or "#", a value is everything
// after "=" without its surrounding blanks (a password may hold ";", "#" and "="), a key given
// twice is refused, and so are a section given twice, a key or section that nothing reads (a
// typing slip would otherwise pass unnoticed until the first call failed), over-long lines,
// control bytes and text that is not UTF-8, each with its line number, all of them reported in
// one pass. INI libraries differ on exactly
// these points (inline comments, continuation lines, silent truncation at a build-time line
// length, stopping at the first fault), so using one would mean working around it; the reader
// below is shorter than those workarounds and its rules are the ones the README states.

#include "core/settings.h"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string_view>

#include "core/c_handle.h"
#include "core/file_io.h"
#include "core/form_encode.h"
#include "core/openssl_handles.h"
#include "core/plain_text.h"
#include "core/text_convert.h"

namespace paydemo {

namespace {

using CurlUrlPtr = Owned<CURLU, curl_url_cleanup>;
using CurlStringPtr = Owned<char, curl_free>;

// A CA bundle such as the system's (about 200 KiB) must fit.
constexpr std::size_t kMaxCaFileBytes = 4 * 1024 * 1024;

// Strict UTF-8: glibc's decoder refuses overlong forms, surrogates, 5- and 6-byte forms and code
// points above U+10FFFF.
class Utf8Check {
 public:
  bool Valid(std::string_view bytes) {
    if (!cd_.valid()) return true;  // UTF-32LE is always there; never refuse a file for its lack
    cd_.Reset();
    char* in = const_cast<char*>(bytes.data());  // iconv's signature; the input is not written
    std::size_t inLeft = bytes.size();
    while (inLeft > 0) {
      char buffer[1024];
      char* out = buffer;
      std::size_t outLeft = sizeof buffer;
      if (iconv(cd_.get(), &in, &inLeft, &out, &outLeft) == static_cast<std::size_t>(-1) &&
          errno != E2BIG) {
        return false;
      }
    }
    return true;
  }

 private:
  detail::IconvHandle cd_{"UTF-32LE", "UTF-8"};
};

constexpr std::string_view kBlanks = " \t";
// The section of keys under a heading that could not be read; no heading can have this name.
constexpr const char* kNoSection = "[]";

std::string_view Trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

struct Entry {
  std::string value;
  int line = 0;
  bool refused = false;  // the line itself was refused; its key is not "missing" as well
};

// What is wrong with a line as bytes; "" when nothing.
std::string LineProblem(std::string_view line, Utf8Check& utf8) {
  if (line.size() > kMaxSettingsLineBytes) {
    return "is longer than " + std::to_string(kMaxSettingsLineBytes) + " bytes";
  }
  for (const char c : line) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return "holds a control character";
  }
  if (!utf8.Valid(line)) return "is not valid UTF-8 text";
  // The C1 controls (U+0080 to U+009F, NEL among them) and the line and paragraph separators
  // end a line for some readers of the file and not for others.
  for (std::size_t at = line.find('\xC2'); at != std::string_view::npos && at + 1 < line.size();
       at = line.find('\xC2', at + 1)) {
    const auto next = static_cast<unsigned char>(line[at + 1]);
    if (next >= 0x80 && next <= 0x9F) return "holds a control character (a C1 control)";
  }
  if (line.find("\xE2\x80\xA8") != std::string_view::npos ||
      line.find("\xE2\x80\xA9") != std::string_view::npos) {
    return "holds a control character (a line or paragraph separator)";
  }
  return "";
}

struct Heading {
  std::string name;
  int line = 0;
};

struct ParsedLines {
  std::map<std::string, Entry> entries;  // "section.name" -> its value and line
  std::vector<Heading> headings;         // each section once, where it was first given
};

// Problems of the file's shape go to `problems`.
ParsedLines ParseLines(std::string_view text, const std::string& where,
                       std::vector<std::string>& problems) {
  ParsedLines parsed;
  std::map<std::string, Entry>& entries = parsed.entries;
  const auto problem = [&](int line, const std::string& what) {
    problems.push_back(where + ", line " + std::to_string(line) + " " + what);
  };
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // a BOM some editors write
  Utf8Check utf8;
  std::string section;
  int number = 0;
  while (!text.empty()) {
    ++number;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    const std::string refusal = LineProblem(line, utf8);
    if (!refusal.empty()) problem(number, refusal);
    line = Trim(line);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      const std::string_view name = line.back() == ']' && line.size() > 2
                                        ? Trim(line.substr(1, line.size() - 2))
                                        : std::string_view();
      if (!refusal.empty()) {
        section = kNoSection;
        continue;
      }
      if (name.empty() || name.find_first_of("[]") != std::string_view::npos) {
        problem(number, "is not a [section] heading");
        // The keys that follow belong to a section of unknown name: nothing more to say of them.
        section = kNoSection;
        continue;
      }
      section = name;
      const auto first = std::find_if(parsed.headings.begin(), parsed.headings.end(),
                                      [&](const Heading& h) { return h.name == section; });
      if (first != parsed.headings.end()) {
        // Two halves of one section are easily edited as if each were the whole.
        problem(number, "gives [" + section + "] again (first on line " +
                            std::to_string(first->line) + ")");
      } else {
        parsed.headings.push_back({section, number});
      }
      continue;
    }
    const std::size_t equals = line.find('=');
    const std::string_view name =
        equals == std::string_view::npos ? std::string_view() : Trim(line.substr(0, equals));
    if (name.empty()) {
      if (refusal.empty()) problem(number, "is neither a [section] nor a \"key = value\" line");
      continue;
    }
    const std::string key = section + "." + std::string(name);
    const auto [at, added] = entries.emplace(
        key, Entry{std::string(Trim(line.substr(equals + 1))), number, !refusal.empty()});
    if (!added) {
      problem(number, "gives [" + section + "] " + std::string(name) + " again (first on line " +
                          std::to_string(at->second.line) + ")");
      at->second.refused = true;
    }
  }
  return parsed;
}

bool ParseInt32(const std::string& text, std::int32_t& out) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(first, last, out);
  return ec == std::errc() && ptr == last && !text.empty();
}

// https, a host, nothing after the path: the service paths are appended to it. No user name or
// password either: libcurl would send them as Basic credentials with every request.
bool IsServiceBaseUrl(const std::string& url) {
  constexpr std::string_view kScheme = "https://";
  if (url.rfind(kScheme, 0) != 0 || url.back() == '/') return false;
  const std::string_view authority =
      std::string_view(url).substr(kScheme.size()).substr(0, url.find('/', kScheme.size()));
  if (authority.find('@') != std::string_view::npos) return false;
  // "host:" would be taken as the default port, silently; port 0 reaches no service.
  if (authority.ends_with(':')) return false;
  CurlUrlPtr parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return false;
  }
  const auto part = [&](CURLUPart which) {
    char* raw = nullptr;
    const bool present = curl_url_get(parsed.get(), which, &raw, 0) == CURLUE_OK;
    CurlStringPtr owned(raw);
    return present && raw ? std::string(raw) : std::string();
  };
  // The service's paths are absolute: a path here would be dropped by some callers and kept by
  // others, so none is taken.
  const std::string path = part(CURLUPART_PATH);
  return !part(CURLUPART_HOST).empty() && part(CURLUPART_PORT) != "0" &&
         (path.empty() || path == "/") && part(CURLUPART_QUERY).empty() &&
         part(CURLUPART_FRAGMENT).empty() && part(CURLUPART_USER).empty() &&
         part(CURLUPART_PASSWORD).empty() && part(CURLUPART_OPTIONS).empty() &&
         url.find_first_of(" \t?#") == std::string::npos;
}

// Whether `text` holds a PEM certificate. Reading stops at the first: parsing the whole of a
// system bundle would add tens of milliseconds to every start, and libcurl reads the file again
// for each exchange anyway.
bool HoldsCertificate(const std::string& text) {
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  const X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();  // text without a certificate reads as an error; leave none for later callers
  return cert != nullptr;
}

// Whether anything but blanks follows the last PEM block's END line: OpenSSL skips it, so a
// certificate cut short at the end of a bundle would be dropped without a word.
bool HasTextAfterLastPem(std::string_view text) {
  const std::size_t end = text.rfind("-----END ");
  if (end == std::string_view::npos) return false;
  const std::size_t close = text.find("-----", end + 9);
  if (close == std::string_view::npos) return true;
  return text.find_first_not_of(" \t\r\n", close + 5) != std::string_view::npos;
}

// The first character of `password` (UTF-8) that `codePage` cannot carry, "" when it carries
// all: FormEncode would send such a character as "?", and the service would never see the
// password that was set.
std::string FirstCharacterNotIn(std::string_view password, const AnsiCodePage& codePage) {
  for (std::size_t at = 0; at < password.size();) {
    std::size_t length = 1;
    while (at + length < password.size() &&
           (static_cast<unsigned char>(password[at + length]) & 0xC0) == 0x80) {
      ++length;
    }
    const std::string_view character = password.substr(at, length);
    if (FormDecode(FormEncode(character, codePage), codePage) != character) {
      return std::string(character);
    }
    at += length;
  }
  return "";
}

// Relative paths in the settings file are relative to its folder.
std::string Resolve(const std::string& path, const std::string& settingsPath) {
  const std::filesystem::path value(path);
  if (value.is_absolute()) return path;
  std::filesystem::path folder = std::filesystem::path(settingsPath).parent_path();
  std::error_code ec;
  folder = std::filesystem::absolute(folder.empty() ? "." : folder, ec);
  return (folder / value).lexically_normal().string();
}

// "" when `path` can name a file to record into; else why not. The recorder opens it.
std::string HarFileProblem(const std::string& path) {
  const std::filesystem::path value(path);
  const std::string last = value.filename().string();
  if (path.back() == '/' || last == "." || last == "..") return "names a folder, not a file";
  std::error_code ec;
  if (std::filesystem::is_directory(value, ec)) return "is a folder, not a file";
  return "";
}

// Sections and keys that no part of the loader asked for: each a line of its own, with the known
// name it is most likely a slip for. Keys in an unknown section go with their heading.
void RefuseUnknown(const ParsedLines& parsed, const std::set<std::string>& known,
                   const std::string& where, std::vector<std::string>& problems) {
  std::set<std::string> sections;
  std::map<std::string, std::set<std::string>> keysOf;
  for (const std::string& name : known) {
    const std::size_t dot = name.find('.');
    sections.insert(name.substr(0, dot));
    keysOf[name.substr(0, dot)].insert(name.substr(dot + 1));
  }
  const auto at = [&](int line) { return where + ", line " + std::to_string(line) + ": "; };
  for (const Heading& heading : parsed.headings) {
    if (sections.count(heading.name) != 0) continue;
    const std::string guess = Closest(heading.name, sections);
    problems.push_back(at(heading.line) + "unknown section [" + heading.name + "]" +
                       (guess.empty() ? "" : "; did you mean [" + guess + "]?"));
  }
  for (const auto& [name, entry] : parsed.entries) {
    if (entry.refused || known.count(name) != 0) continue;
    const std::size_t dot = name.find('.');
    const std::string section = name.substr(0, dot);
    const std::string key = name.substr(dot + 1);
    if (section.empty()) {
      problems.push_back(at(entry.line) + key + " comes before any [section]");
      continue;
    }
    if (sections.count(section) == 0) continue;
    std::string line = at(entry.line) + "unknown key [" + section;
    line += "] ";
    line += key;
    if (const std::string guess = Closest(key, keysOf[section]); !guess.empty()) {
      line += "; did you mean " + guess + "?";
    } else {
      // The right key in the wrong section.
      const std::string* home = nullptr;
      for (const auto& [other, keys] : keysOf) {
        if (keys.count(key) != 0) home = &other;
      }
      if (home) line += "; did you mean [" + *home + "] " + key + "?";
    }
    problems.push_back(std::move(line));
  }
}

// The keys of one file as the loader asks for them. Every key asked for is known; what the file
// holds beyond them is refused at the end.
class KeyReader {
 public:
  KeyReader(const ParsedLines& parsed, std::string where, std::vector<std::string>& problems)
      : parsed_(parsed), where_(std::move(where)), problems_(problems) {}

  // Whether the file gives `name` at all, its line refused or not.
  bool Given(const std::string& name) {
    known_.insert(name);
    return parsed_.entries.count(name) != 0;
  }
  // A key whose line was refused, or that was given twice, has been reported already: it is
  // taken as neither given nor missing.
  const Entry* Key(const std::string& name) {
    known_.insert(name);
    const auto found = parsed_.entries.find(name);
    return found == parsed_.entries.end() || found->second.refused ? nullptr : &found->second;
  }
  void Missing(const char* section, const char* name) {
    if (Given(std::string(section) + "." + name)) return;
    problems_.push_back(where_ + ": [" + section + "] " + name + " is missing");
  }
  void Wrong(const Entry& entry, const std::string& what) {
    problems_.push_back(where_ + ", line " + std::to_string(entry.line) + ": " + what);
  }
  // A problem of the file as a whole, or of what stands outside it.
  void Problem(std::string what) { problems_.push_back(std::move(what)); }
  const std::string& where() const { return where_; }

  void RefuseTheRest() { RefuseUnknown(parsed_, known_, where_, problems_); }

 private:
  const ParsedLines& parsed_;
  const std::string where_;
  std::vector<std::string>& problems_;
  std::set<std::string> known_;
};

void ReadService(KeyReader& keys, const std::string& path, Settings& settings) {
  if (const Entry* baseUrl = keys.Key("service.base_url"); !baseUrl) {
    keys.Missing("service", "base_url");
  } else if (!IsServiceBaseUrl(baseUrl->value)) {
    keys.Wrong(*baseUrl,
               "[service] base_url must be https://HOST or https://HOST:PORT with nothing after "
               "it: no path, query, user name or password, and no \"/\" at the end (such as "
               "https://127.0.0.1:8443)");
  } else {
    settings.base_url = baseUrl->value;
  }

  // Loaded now rather than at the first exchange, so that a wrong file is found before the
  // window opens.
  if (const Entry* caFile = keys.Key("service.ca_file"); caFile && !caFile->value.empty()) {
    const std::string resolved = Resolve(caFile->value, path);
    const SmallFile ca = ReadSmallFile(resolved, kMaxCaFileBytes);
    if (!ca.error.empty()) {
      keys.Wrong(*caFile, "[service] ca_file " + resolved + " " + ca.error);
    } else if (!HoldsCertificate(ca.text)) {
      keys.Wrong(*caFile, "[service] ca_file " + resolved + " holds no PEM certificate");
    } else if (HasTextAfterLastPem(ca.text)) {
      keys.Wrong(*caFile, "[service] ca_file " + resolved +
                              " has text after its last certificate (a file cut short, or "
                              "another file appended?)");
    } else {
      settings.ca_file = resolved;
    }
  }
}

// `fileMode`: the settings file's own, which decides whether it may hold a password at all.
void ReadAccount(KeyReader& keys, const std::string& path, mode_t fileMode, Settings& settings) {
  const std::pair<const char*, std::int32_t*> ids[] = {
      {"client_id", &settings.account.clientid},
      {"site_id", &settings.account.siteid},
      {"price_id", &settings.account.priceid},
  };
  for (const auto& [name, target] : ids) {
    const Entry* text = keys.Key(std::string("account.") + name);
    if (!text) {
      keys.Missing("account", name);
    } else if (!ParseInt32(text->value, *target)) {
      keys.Wrong(*text, std::string("[account] ") + name +
                            " must be a whole number from -2147483648 to 2147483647");
    }
  }

  // A password line that was itself refused is still a password that others may read.
  if (!keys.Given("account.password")) {
    keys.Missing("account", "password");
  } else if (fileMode & (S_IRWXG | S_IRWXO)) {
    // Like ~/.pgpass: a password that others can read is no longer the merchant's alone, and
    // one that others can change sends the merchant's requests wherever they like.
    keys.Problem(keys.where() +
                 " holds [account] password but can be read or changed by group or others; "
                 "make it private with: chmod 600 " +
                 path);
  } else if (const Entry* password = keys.Key("account.password");
             password && password->value.empty()) {
    keys.Wrong(*password, "[account] password is empty");
  } else if (password) {
    settings.account.password = password->value;
  }
}

void ReadText(KeyReader& keys, Settings& settings) {
  const Entry* codePage = keys.Key("text.ansi_codepage");
  if (!codePage) return;
  std::int32_t number = 0;
  if (!ParseInt32(codePage->value, number)) {
    keys.Wrong(*codePage, "[text] ansi_codepage must be a whole number, such as 1252");
  } else if (std::optional<AnsiCodePage> opened = AnsiCodePage::Open(number)) {
    // The field names, the digits and the "." of an amount go out as ASCII bytes whatever the
    // code page: one that moves them (an EBCDIC page) sends a form no service can read.
    bool asciiCompatible = true;
    for (char16_t unit = 0x20; unit < 0x7F; ++unit) {
      asciiCompatible = asciiCompatible && opened->Code(unit) == unit;
    }
    if (asciiCompatible) {
      settings.code_page = std::move(*opened);
    } else {
      keys.Wrong(*codePage, "[text] ansi_codepage " + codePage->value +
                                " does not keep ASCII's letters and digits (an EBCDIC code "
                                "page?); the service's forms need one that does, such as 1252");
    }
  } else {
    keys.Wrong(*codePage, "[text] ansi_codepage " + codePage->value +
                              " is not a code page this system can convert (iconv has no CP" +
                              codePage->value + ")");
  }
}

void ReadLog(KeyReader& keys, const std::string& path, Settings& settings) {
  const Entry* harFile = keys.Key("log.har_file");
  if (const char* fromEnv = std::getenv("PAYDEMO_HAR_FILE"); fromEnv && *fromEnv) {
    std::error_code ec;
    const std::string absolute = std::filesystem::absolute(fromEnv, ec).lexically_normal().string();
    if (const std::string why = HarFileProblem(fromEnv); !why.empty()) {
      keys.Problem(std::string("PAYDEMO_HAR_FILE ") + fromEnv + " " + why);
    } else {
      settings.har_file = ec ? std::string(fromEnv) : absolute;
    }
  } else if (harFile && !harFile->value.empty()) {
    const std::string resolved = Resolve(harFile->value, path);
    if (const std::string why = HarFileProblem(resolved); !why.empty()) {
      keys.Wrong(*harFile, "[log] har_file " + resolved + " " + why);
    } else {
      settings.har_file = resolved;
    }
  }

  if (const Entry* maxMb = keys.Key("log.har_max_mb")) {
    if (!ParseInt32(maxMb->value, settings.har_max_mb) || settings.har_max_mb < 0 ||
        settings.har_max_mb > kMaxHarMaxMb) {
      keys.Wrong(*maxMb, "[log] har_max_mb must be a whole number of MiB from 0 (no limit) to " +
                             std::to_string(kMaxHarMaxMb));
    }
  }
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
  std::vector<std::string>& problems = result.problems;
  const auto finish = [&]() {
    for (const std::string& line : problems) {
      if (!result.error.empty()) result.error += '\n';
      result.error += line;
    }
    if (!problems.empty()) result.settings.reset();
    return result;
  };

  const SmallFile file = ReadSmallFile(path, kMaxSettingsFileBytes);
  if (!file.error.empty()) {
    result.file_missing = file.status == SmallFile::Status::kMissing;
    result.file_unreadable = result.file_missing || file.status == SmallFile::Status::kUnreadable;
    problems.push_back(where + " " + file.error);
    return finish();
  }

  const ParsedLines parsed = ParseLines(file.text, where, problems);
  KeyReader keys(parsed, where, problems);
  Settings settings;
  settings.path = path;
  ReadService(keys, path, settings);
  ReadAccount(keys, path, file.mode, settings);
  const std::size_t before = problems.size();
  ReadText(keys, settings);
  if (const Entry* password = keys.Key("account.password");
      password && problems.size() == before && !settings.account.password.empty()) {
    if (const std::string lacking =
            FirstCharacterNotIn(settings.account.password, settings.code_page);
        !lacking.empty()) {
      keys.Wrong(*password, "[account] password holds \"" + lacking + "\", which code page " +
                                std::to_string(settings.code_page.number()) +
                                " (ansi_codepage) cannot carry: it would be sent as \"?\"");
    }
  }
  ReadLog(keys, path, settings);
  keys.RefuseTheRest();
  result.settings = std::move(settings);
  return finish();
}

}  // namespace paydemo
