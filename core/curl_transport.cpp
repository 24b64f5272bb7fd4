// The production HttpTransport: one libcurl easy handle per exchange.
//
// How the four limits of setTimeouts bound an exchange (each limit of zero or below stands for
// the longest one PostForm ever passes, 600 s, so that no exchange can wait forever):
//   resolve + connect   -> CURLOPT_CONNECTTIMEOUT_MS, their sum: libcurl's connect phase covers
//                          the name lookup, the TCP connect and the TLS handshake together
//   send, receive       -> once connected, the rest of the exchange (the request out, the whole
//                          reply in) must be over within the larger of the two, counted once
//                          from the end of the handshake, however the server paces its bytes.
//                          Checked in the progress callback, which the exchange's loop runs at
//                          least every 100 ms, so the exchange ends within about 0.1 s of it
// CURLOPT_TIMEOUT_MS holds the sum of the two budgets as a backstop. So the operator waits at
// most resolve + connect, then the limit PostForm was given: 40 s + 30 s for a CreateSession.
//
// A name lookup runs in libcurl's resolver thread inside getaddrinfo, which cannot be
// interrupted: with a nameserver that never answers it returns only when the resolver's own
// retries are spent (timeout x attempts x nameservers, minutes with some resolv.conf files).
// By default libcurl joins that thread when the exchange ends, so neither the connect limit nor
// a close would end the call before getaddrinfo did. CURLOPT_QUICK_EXIT makes libcurl leave the
// thread behind instead, to end by itself and free what it holds. We take that rather than a
// lookup of our own (getaddrinfo_a handed to libcurl through CURLOPT_RESOLVE): glibc runs
// getaddrinfo_a in threads of its own as well and cannot cancel a lookup already under way, so
// a thread would be left behind all the same, while libcurl's lookup keeps its own order of
// addresses, its DNS cache and the lookup time that the HAR record shows.

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/c_handle.h"
#include "core/certificate_trust.h"
#include "core/key_exchange.h"
#include "core/plain_text.h"
#include "core/post_form.h"
#include "core/text_convert.h"

namespace paydemo {

namespace {

static_assert(LIBCURL_VERSION_NUM >= 0x075700, "CURLOPT_QUICK_EXIT needs libcurl 7.87 or later");

constexpr long kLongestLimitMs = 600000;

using CurlPtr = Owned<CURL, curl_easy_cleanup>;
using SlistPtr = Owned<curl_slist, curl_slist_free_all>;

// curl_easy_perform, but through a multi handle that wakes every 100 ms instead of every second,
// so that the progress callback sees an abandon flag turn (a window that closes mid-call) soon.
CURLcode PerformAbandonable(CURL* easy) {
  Owned<CURLM, curl_multi_cleanup> multi(curl_multi_init());
  if (!multi) return CURLE_OUT_OF_MEMORY;
  if (curl_multi_add_handle(multi.get(), easy) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_OK;
  for (int running = 1; running;) {
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK ||
        (running && curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr) != CURLM_OK)) {
      result = CURLE_RECV_ERROR;
      break;
    }
  }
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy) result = message->data.result;
  }
  curl_multi_remove_handle(multi.get(), easy);
  return result;
}

// curl_global_init is not thread-safe on every build; run it exactly once.
CURLcode GlobalInit() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  return code;
}

long EffectiveLimitMs(std::int32_t ms) {
  return ms > 0 ? std::min<long>(ms, kLongestLimitMs) : kLongestLimitMs;
}

TransportError CurlError(CURLcode code, const char* errorBuffer = nullptr) {
  const char* text = errorBuffer && *errorBuffer ? errorBuffer : curl_easy_strerror(code);
  return {static_cast<std::int32_t>(code), text};
}

// Reading the system's authorities means parsing well over a hundred certificates, tens of
// milliseconds of CPU; done for every exchange it would dominate the monitor loops' checks. So
// one store per trust configuration serves every exchange of the process, the handle and its
// connection staying per exchange. OpenSSL locks a store's list of certificates, but each
// certificate fills in the cache of its extensions (key identifiers, purposes, constraints) on
// the first check that reads it, and concurrent handshakes would race there. So the store is
// shared only once every certificate in it has that cache filled and its list is sorted: from
// then on exchanges only read it. (An authority found only in the system's hashed folder, not
// in its bundle, is still read in on demand, under the store's lock, as OpenSSL does it.)
void SettleForSharing(X509_STORE* store) {
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    // Purpose -1 checks nothing; it only makes the certificate read its extensions now. One
    // whose extensions do not parse is marked invalid, as its first check would mark it.
    if (X509* certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) {
      X509_check_purpose(certificate, -1, 0);
    }
  }
  sk_X509_OBJECT_sort(objects);
}

// The system's authorities (OpenSSL's default bundle file and folder, or those its environment
// names) and, beside them, the extra trust anchor, which adds to them rather than replacing them.
Owned<X509_STORE, X509_STORE_free> NewSettledStore(const std::string& caFile) {
  Owned<X509_STORE, X509_STORE_free> store(X509_STORE_new());
  if (!store || X509_STORE_set_default_paths(store.get()) != 1 ||
      (!caFile.empty() && X509_STORE_load_file(store.get(), caFile.c_str()) != 1)) {
    return nullptr;
  }
  SettleForSharing(store.get());
  ERR_clear_error();  // what an invalid certificate left must not stand for the exchange's error
  return store;
}

X509_STORE* SharedTrustStore(const std::string& caFile) {
  static std::mutex mutex;
  // Kept for the life of the process and never destroyed, so that no exchange still running on
  // another thread while the process exits can find its store gone.
  static auto& stores = *new std::map<std::string, X509_STORE*>;
  const std::lock_guard<std::mutex> lock(mutex);
  if (const auto it = stores.find(caFile); it != stores.end()) return it->second;
  Owned<X509_STORE, X509_STORE_free> store = NewSettledStore(caFile);
  if (!store) {
    ERR_clear_error();
    return nullptr;  // not kept: a file put right later is read then
  }
  X509_STORE* kept = stores.emplace(caFile, store.get()).first->second;
  (void)store.release();
  return kept;
}

// The charset parameter of a Content-Type value, "" when there is none.
std::string CharsetOfContentType(std::string_view contentType) {
  const std::string lower = AsciiLowered(contentType);
  std::size_t at = 0;
  while ((at = lower.find("charset", at)) != std::string::npos) {
    std::size_t i = at + 7;
    const bool startsParameter =
        at > 0 && (lower[at - 1] == ';' || lower[at - 1] == ' ' || lower[at - 1] == '\t');
    while (i < lower.size() && (lower[i] == ' ' || lower[i] == '\t')) ++i;
    if (!startsParameter || i >= lower.size() || lower[i] != '=') {
      at += 7;
      continue;
    }
    ++i;
    while (i < lower.size() && (lower[i] == ' ' || lower[i] == '\t')) ++i;
    std::string_view value = std::string_view(contentType).substr(i);
    if (!value.empty() && value.front() == '"') {
      value.remove_prefix(1);
      return std::string(value.substr(0, value.find('"')));
    }
    return std::string(value.substr(0, value.find_first_of("; \t")));
  }
  return {};
}

// The encoding a body's first bytes give away when no header names one: a byte order mark, or
// the "<?" of an XML declaration in UTF-16 without one. "" for any other start, which leaves
// the declaration (ASCII-compatible) or UTF-8 to decide.
std::string EncodingOfFirstBytes(std::string_view body) {
  const auto starts = [&](std::string_view bytes) { return body.substr(0, bytes.size()) == bytes; };
  using namespace std::string_view_literals;
  if (starts("\xFF\xFE\0\0"sv)) return "UTF-32LE";
  if (starts("\0\0\xFE\xFF"sv)) return "UTF-32BE";
  if (starts("\xFF\xFE"sv) || starts("<\0?\0"sv)) return "UTF-16LE";
  if (starts("\xFE\xFF"sv) || starts("\0<\0?"sv)) return "UTF-16BE";
  return {};
}

// The encoding named by an XML declaration at the start of the body, "" when there is none.
std::string EncodingOfXmlDeclaration(std::string_view body) {
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  if (body.substr(0, 5) != "<?xml") return {};
  const std::string_view declaration = body.substr(0, body.find("?>"));
  std::size_t i = declaration.find("encoding");
  if (i == std::string_view::npos) return {};
  i += 8;
  while (i < declaration.size() && std::isspace(static_cast<unsigned char>(declaration[i]))) ++i;
  if (i >= declaration.size() || declaration[i] != '=') return {};
  ++i;
  while (i < declaration.size() && std::isspace(static_cast<unsigned char>(declaration[i]))) ++i;
  if (i >= declaration.size() || (declaration[i] != '"' && declaration[i] != '\'')) return {};
  const char quote = declaration[i++];
  const std::size_t end = declaration.find(quote, i);
  if (end == std::string_view::npos) return {};
  return std::string(declaration.substr(i, end - i));
}

std::string Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

// "HTTP/1.1 200 OK" -> version, status text.
void ReadStatusLine(std::string_view line, std::string& version, std::string& text) {
  const std::size_t space = line.find(' ');
  version = Trimmed(line.substr(0, space));
  if (space == std::string_view::npos) return;
  const std::size_t second = line.find(' ', space + 1);
  text = second == std::string_view::npos ? std::string() : Trimmed(line.substr(second + 1));
}

// One "Name: value" line into `headers`; false when the line is none.
bool AddHeaderLine(std::string_view line,
                   std::vector<std::pair<std::string, std::string>>& headers) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  headers.emplace_back(Trimmed(line.substr(0, colon)), Trimmed(line.substr(colon + 1)));
  return true;
}

class CurlTransport final : public HttpTransport {
 public:
  CurlTransport(CurlPtr curl, TlsOptions tls, bool keepDetails,
                std::shared_ptr<const std::atomic<bool>> abandon)
      : curl_(std::move(curl)),
        tls_(std::move(tls)),
        abandon_(std::move(abandon)),
        keepDetails_(keepDetails) {}

  std::optional<ExchangeDetails> details() const override {
    if (!keepDetails_) return std::nullopt;
    return details_;
  }

  std::optional<TransportError> setTimeouts(std::int32_t resolveMs, std::int32_t connectMs,
                                            std::int32_t sendMs, std::int32_t receiveMs) override {
    const long connect = EffectiveLimitMs(resolveMs) + EffectiveLimitMs(connectMs);
    const long exchange = std::max(EffectiveLimitMs(sendMs), EffectiveLimitMs(receiveMs));
    const long total = connect + exchange;
    for (const auto& [option, value] :
         {std::pair{CURLOPT_CONNECTTIMEOUT_MS, connect}, std::pair{CURLOPT_TIMEOUT_MS, total}}) {
      if (const CURLcode code = curl_easy_setopt(curl_.get(), option, value); code != CURLE_OK) {
        return CurlError(code);
      }
    }
    exchangeLimit_ = std::chrono::milliseconds(exchange);
    limitsSet_ = true;
    return std::nullopt;
  }

  std::optional<TransportError> open(std::string_view method, std::string_view url,
                                     bool async) override {
    opened_ = false;
    if (method != "POST")
      return TransportError{CURLE_UNSUPPORTED_PROTOCOL, "only POST is supported"};
    if (async) return TransportError{CURLE_NOT_BUILT_IN, "only synchronous requests are supported"};
    url_.assign(url);
    if (const CURLcode code = curl_easy_setopt(curl_.get(), CURLOPT_URL, url_.c_str());
        code != CURLE_OK) {
      return CurlError(code);
    }
    host_ = HostOf(url_);
    opened_ = true;
    return std::nullopt;
  }

  std::optional<TransportError> setRequestHeader(std::string_view name,
                                                 std::string_view value) override {
    if (!opened_) return TransportError{CURLE_BAD_FUNCTION_ARGUMENT, "the request is not open"};
    // A line break would let a value start a header, or a body, of its own.
    const auto breaksLine = [](std::string_view s) {
      return s.find_first_of("\r\n", 0) != std::string_view::npos ||
             s.find('\0') != std::string_view::npos;
    };
    if (name.empty() || name.find(':') != std::string_view::npos || breaksLine(name) ||
        breaksLine(value)) {
      return TransportError{CURLE_BAD_FUNCTION_ARGUMENT, "not a valid header"};
    }
    const std::string line = std::string(name) + ": " + std::string(value);
    curl_slist* grown = curl_slist_append(headers_.get(), line.c_str());
    if (!grown) return CurlError(CURLE_OUT_OF_MEMORY);
    (void)headers_.release();
    headers_.reset(grown);
    return std::nullopt;
  }

  std::optional<TransportError> send(std::string_view body) override {
    sent_ = false;
    reply_.clear();
    contentType_.clear();
    if (!opened_) return TransportError{CURLE_BAD_FUNCTION_ARGUMENT, "the request is not open"};
    if (auto error = Configure(body)) return error;
    if (auto error = Interpret(Perform())) return error;
    sent_ = true;
    return std::nullopt;
  }

  // Bytes to text by the charset the reply declares: Content-Type first, then a byte order
  // mark (or UTF-16's own "<?"), then the XML declaration, else UTF-8. What does not decode becomes
  // U+FFFD.
  std::optional<std::string> responseText() override {
    if (!sent_) return std::nullopt;
    std::string charset = CharsetOfContentType(contentType_);
    if (charset.empty()) charset = EncodingOfFirstBytes(reply_);
    if (charset.empty()) charset = EncodingOfXmlDeclaration(reply_);
    std::string_view bytes = reply_;
    std::string text;
    if (charset.empty() || !detail::ConvertToUtf8(bytes, charset.c_str(), text)) {
      if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
      text.clear();
      detail::ConvertToUtf8(bytes, "UTF-8", text);
    } else if (text.substr(0, 3) == "\xEF\xBB\xBF") {
      text.erase(0, 3);
    }
    return text;
  }

 private:
  // Everything the exchange needs set on the handle, the request's own headers and body among
  // it. The body is not copied: it must outlive the exchange.
  std::optional<TransportError> Configure(std::string_view body) {
    // libcurl would otherwise announce larger bodies with "Expect: 100-continue" and wait.
    curl_slist* grown = curl_slist_append(headers_.get(), "Expect:");
    if (!grown) return CurlError(CURLE_OUT_OF_MEMORY);
    (void)headers_.release();
    headers_.reset(grown);

    // Without limits of its own the exchange still ends, after the longest ones PostForm passes.
    if (!limitsSet_) {
      if (auto error = setTimeouts(-1, -1, -1, -1)) return error;
    }
    errorBuffer_[0] = '\0';
    CURL* c = curl_.get();
    CURLcode code = CURLE_OK;
    const auto set = [&](CURLoption option, auto value) {
      if (code == CURLE_OK) code = curl_easy_setopt(c, option, value);
    };
    set(CURLOPT_ERRORBUFFER, errorBuffer_);
    set(CURLOPT_NOSIGNAL, 1L);
    // A lookup still under way when the exchange ends is left to finish on its own thread.
    set(CURLOPT_QUICK_EXIT, 1L);
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_PROXY, "");
    set(CURLOPT_NOPROXY, "*");
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    // A server that offers less is refused in the handshake, with a text that says the protocol
    // ("unsupported protocol") rather than what TLS 1.1 would trip over later.
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // libcurl would read its own copy of the system bundle into every new context.
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    // The key exchange is ours, not the machine's OpenSSL settings' (which may put P-384 first,
    // several times dearer per exchange), unless PAYDEMO_KEY_EXCHANGE=system asks for theirs.
    if (!SystemKeyExchange()) set(CURLOPT_SSL_EC_CURVES, kKeyExchangeGroups);
    set(CURLOPT_SSL_CTX_FUNCTION, PrepareTls);
    set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(this));
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDS, body.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    set(CURLOPT_HTTPHEADER, headers_.get());
    set(CURLOPT_WRITEFUNCTION, AppendBody);
    set(CURLOPT_WRITEDATA, static_cast<void*>(this));
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, WatchTheClock);
    set(CURLOPT_XFERINFODATA, static_cast<void*>(this));
    if (keepDetails_) {
      // The request's header block exactly as it went out comes only through the debug hook.
      details_ = {};
      details_.method = "POST";
      set(CURLOPT_VERBOSE, 1L);
      set(CURLOPT_DEBUGFUNCTION, KeepSentHeaders);
      set(CURLOPT_DEBUGDATA, static_cast<void*>(this));
      set(CURLOPT_HEADERFUNCTION, KeepReceivedHeader);
      set(CURLOPT_HEADERDATA, static_cast<void*>(this));
    }
    if (code != CURLE_OK) return CurlError(code);
    return std::nullopt;
  }

  // Runs the exchange to its end, keeping the figures of its phases when asked to.
  CURLcode Perform() {
    timedOut_ = false;
    bodyTooLarge_ = false;
    connectedAt_ = {};
    startedAt_ = std::chrono::steady_clock::now();
    const CURLcode code = PerformAbandonable(curl_.get());
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - startedAt_);
    if (keepDetails_) KeepFigures(took.count());
    return code;
  }

  // What the exchange's end means for the caller. A body or a header past its limit and the
  // clock of the exchange's own limit each say so in words of their own, before libcurl's code,
  // which for each of them names only its symptom (a write error, out of memory, an abort).
  std::optional<TransportError> Interpret(CURLcode code) {
    if (bodyTooLarge_) {
      return TransportError{
          CURLE_WRITE_ERROR,
          "the reply is larger than " + std::to_string(kReplyBodyLimitBytes / 1024) + " KiB"};
    }
    // libcurl keeps each header line of a reply in a buffer of CURL_MAX_HTTP_HEADER bytes and
    // reports a longer one as running out of memory; once the request is out, that is what an
    // out-of-memory failure means.
    curl_off_t requestOut = 0;
    if (code == CURLE_OUT_OF_MEMORY &&
        curl_easy_getinfo(curl_.get(), CURLINFO_PRETRANSFER_TIME_T, &requestOut) == CURLE_OK &&
        requestOut > 0) {
      return TransportError{
          CURLE_OUT_OF_MEMORY,
          "a reply header is larger than " + std::to_string(CURL_MAX_HTTP_HEADER / 1024) + " KiB"};
    }
    if (timedOut_) {
      return TransportError{CURLE_OPERATION_TIMEDOUT,
                            "Operation timed out: no complete reply within " +
                                std::to_string(exchangeLimit_.count()) +
                                " milliseconds of connecting"};
    }
    if (code != CURLE_OK) return CurlError(code, errorBuffer_);
    const char* contentType = nullptr;
    if (curl_easy_getinfo(curl_.get(), CURLINFO_CONTENT_TYPE, &contentType) == CURLE_OK &&
        contentType) {
      contentType_ = contentType;
    }
    return std::nullopt;
  }

  // The host the certificate must be for, as it goes on the wire: an international name in its
  // ASCII (punycode) form, an IPv6 address without its brackets.
  static std::string HostOf(const std::string& url) {
    Owned<CURLU, curl_url_cleanup> parsed(curl_url());
    char* raw = nullptr;
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
        curl_url_get(parsed.get(), CURLUPART_HOST, &raw, CURLU_PUNYCODE) != CURLUE_OK) {
      return {};
    }
    const Owned<char, curl_free> owned(raw);
    std::string host(raw);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
      host = host.substr(1, host.size() - 2);
    return host;
  }

  // Runs for each new TLS context, before its connection is made. libcurl's C frames sit
  // between this and the exchange: a failure must leave as a code.
  static CURLcode PrepareTls(CURL*, void* sslContext, void* self) noexcept {
    try {
      auto* t = static_cast<CurlTransport*>(self);
      auto* context = static_cast<SSL_CTX*>(sslContext);
      X509_STORE* store = SharedTrustStore(t->tls_.caFile);
      if (!store) return CURLE_SSL_CACERT_BADFILE;
      SSL_CTX_set1_cert_store(context, store);
      // libcurl would still take a certificate without subjectAltName by its common name; the
      // handshake's own check, which reads subjectAltName only, is made to refuse it first.
      if (!ExpectPeerName(SSL_CTX_get0_param(context), t->host_)) return CURLE_URL_MALFORMAT;
      return CURLE_OK;
    } catch (...) {
      return CURLE_OUT_OF_MEMORY;
    }
  }

  static std::size_t AppendBody(char* data, std::size_t size, std::size_t count,
                                void* self) noexcept {
    auto* t = static_cast<CurlTransport*>(self);
    std::string& body = t->reply_;
    const std::size_t bytes = size * count;
    // A body past the limit ends the exchange with libcurl's write error, before it costs memory.
    if (bytes > kReplyBodyLimitBytes - std::min(body.size(), kReplyBodyLimitBytes)) {
      t->bodyTooLarge_ = true;
      return 0;
    }
    // No exception may cross libcurl's C frames; a short count ends the transfer instead.
    try {
      body.append(data, bytes);
      return bytes;
    } catch (...) {
      return 0;
    }
  }

  static int KeepSentHeaders(CURL*, curl_infotype type, char* data, std::size_t size,
                             void* self) noexcept {
    if (type != CURLINFO_HEADER_OUT) return 0;
    auto& d = static_cast<CurlTransport*>(self)->details_;
    try {
      std::string_view block(data, size);
      bool first = true;
      while (!block.empty()) {
        const std::size_t end = block.find('\n');
        const std::string_view line = block.substr(0, end);
        block.remove_prefix(end == std::string_view::npos ? block.size() : end + 1);
        if (first) {
          // "POST /path HTTP/1.1"
          const std::size_t last = line.rfind(' ');
          if (last != std::string_view::npos) d.requestHttpVersion = Trimmed(line.substr(last + 1));
          first = false;
          continue;
        }
        AddHeaderLine(line, d.requestHeaders);
      }
    } catch (...) {
    }
    return 0;
  }

  static std::size_t KeepReceivedHeader(char* data, std::size_t size, std::size_t count,
                                        void* self) noexcept {
    auto& d = static_cast<CurlTransport*>(self)->details_;
    try {
      const std::string_view line(data, size * count);
      if (line.starts_with("HTTP/")) {
        // A new status line starts the headers of a new (final or interim) response.
        d.responseHeaders.clear();
        ReadStatusLine(line, d.responseHttpVersion, d.statusText);
      } else {
        AddHeaderLine(line, d.responseHeaders);
      }
    } catch (...) {
    }
    return size * count;
  }

  // `tookUs`: the exchange as the caller lived it, which is what its record must show even where
  // libcurl's own clock stopped earlier.
  void KeepFigures(std::int64_t tookUs) {
    CURL* c = curl_.get();
    const auto time = [&](CURLINFO info) {
      curl_off_t us = 0;
      return curl_easy_getinfo(c, info, &us) == CURLE_OK ? static_cast<std::int64_t>(us) : 0;
    };
    details_.nameLookupUs = time(CURLINFO_NAMELOOKUP_TIME_T);
    details_.connectUs = time(CURLINFO_CONNECT_TIME_T);
    details_.tlsDoneUs = time(CURLINFO_APPCONNECT_TIME_T);
    details_.requestReadyUs = time(CURLINFO_PRETRANSFER_TIME_T);
    details_.firstByteUs = time(CURLINFO_STARTTRANSFER_TIME_T);
    details_.totalUs = std::max<std::int64_t>(time(CURLINFO_TOTAL_TIME_T), tookUs);
    long status = 0;
    if (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK) details_.status = status;
    const char* ip = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip) details_.serverIp = ip;
    const char* type = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) {
      details_.contentType = type;
    }
    details_.bodyBytes = static_cast<std::int64_t>(reply_.size());
  }

  static int WatchTheClock(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
    auto* t = static_cast<CurlTransport*>(self);
    if (t->abandon_ && t->abandon_->load()) return 1;
    const auto now = std::chrono::steady_clock::now();
    if (t->connectedAt_ == std::chrono::steady_clock::time_point{}) {
      // Until the TLS handshake is done, the connect limit is the one that counts.
      curl_off_t handshakeDone = 0;
      if (curl_easy_getinfo(t->curl_.get(), CURLINFO_APPCONNECT_TIME_T, &handshakeDone) !=
              CURLE_OK ||
          handshakeDone == 0) {
        return 0;
      }
      t->connectedAt_ = t->startedAt_ + std::chrono::microseconds(handshakeDone);
    }
    if (now - t->connectedAt_ < t->exchangeLimit_) return 0;
    t->timedOut_ = true;
    return 1;
  }

  CurlPtr curl_;
  TlsOptions tls_;
  std::shared_ptr<const std::atomic<bool>> abandon_;
  bool keepDetails_ = false;
  ExchangeDetails details_;
  SlistPtr headers_;
  std::string url_;
  std::string host_;
  std::string reply_;
  std::string contentType_;
  char errorBuffer_[CURL_ERROR_SIZE] = {};
  bool opened_ = false;
  bool sent_ = false;
  bool limitsSet_ = false;
  std::chrono::milliseconds exchangeLimit_{kLongestLimitMs};
  std::chrono::steady_clock::time_point startedAt_{};
  std::chrono::steady_clock::time_point connectedAt_{};
  bool timedOut_ = false;
  bool bodyTooLarge_ = false;
};

}  // namespace

HttpTransportFactory CurlTransportFactory(TlsOptions options, bool keepDetails,
                                          std::shared_ptr<const std::atomic<bool>> abandon) {
  return [options = std::move(options), keepDetails,
          abandon = std::move(abandon)]() -> TransportOrError {
    if (const CURLcode code = GlobalInit(); code != CURLE_OK) return {nullptr, CurlError(code)};
    CurlPtr curl(curl_easy_init());
    if (!curl) return {nullptr, CurlError(CURLE_FAILED_INIT)};
    return {std::make_unique<CurlTransport>(std::move(curl), options, keepDetails, abandon),
            std::nullopt};
  };
}

}  // namespace paydemo
