/*
 * Exercises PostForm in two ways: first against a scripted transport that notes its calls and
 * fails where told to, then through the libcurl transport against local TLS servers. In the first
 * half FakeFactory gives PostForm a FakeTransport that answers from a FakeScript and writes into a
 * FakeLog owned by the test, which can still be read once the transport is gone. In the second
 * half a test sets the server's answer with SetReply, posts, and then checks the PostResult, the
 * elapsed time or the requests the server saw. Failures come back as a text beginning with E*
 * together with the failed flag, and both are checked because a genuine body may look like such a
 * text.
 */
#include "core/post_form.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <thread>

#include "core/reply_reader.h"
#include "core/service_protocol.h"
#include "tests/support/tls_server_suite.h"
#include "tests/support/tls_test_server.h"

namespace paydemo {
namespace {

using testing::ScriptedReply;
using testing::TlsTestServer;

// --- PostForm's steps, against a transport that fails where it is told to ---

struct FakeScript {
  // An empty optional means that the step succeeds, so a default FakeScript describes an exchange
  // that goes well from end to end.
  std::optional<TransportError> setTimeouts{}, open{}, header{}, send{};
  // nullopt stands for a body that cannot be read, which is not the same as a body that is empty.
  std::optional<std::string> text = "<reply/>";
  // Checked before the send error above, so it wins if a script sets both.
  bool throwInSend = false;
};

// Lives outside the transport because the transport is already destroyed when the test looks at
// the results.
struct FakeLog {
  std::vector<std::string> calls;
  // The four arguments of setTimeouts in the order they were passed, in milliseconds.
  std::int32_t limits[4] = {};
  bool released = false;
};

// Each override first logs its call and then answers from the script, so a step that fails still
// counts as attempted.
class FakeTransport : public HttpTransport {
 public:
  FakeTransport(FakeScript script, FakeLog& log) : script_(std::move(script)), log_(log) {}
  // Writes through the reference, so the FakeLog must outlive the transport.
  ~FakeTransport() override { log_.released = true; }
  std::optional<TransportError> setTimeouts(std::int32_t a, std::int32_t b, std::int32_t c,
                                            std::int32_t d) override {
    log_.calls.push_back("setTimeouts");
    log_.limits[0] = a, log_.limits[1] = b, log_.limits[2] = c, log_.limits[3] = d;
    return script_.setTimeouts;
  }
  std::optional<TransportError> open(std::string_view method, std::string_view url,
                                     bool async) override {
    // The mode is spelled out in the entry so that a comparison of the calls also shows that the
    // exchange is synchronous.
    log_.calls.push_back("open " + std::string(method) + " " + std::string(url) +
                         (async ? " async" : " sync"));
    return script_.open;
  }
  std::optional<TransportError> setRequestHeader(std::string_view name,
                                                 std::string_view value) override {
    log_.calls.push_back("header " + std::string(name) + ": " + std::string(value));
    return script_.header;
  }
  std::optional<TransportError> send(std::string_view body) override {
    log_.calls.push_back("send " + std::string(body));
    // Thrown after the call is logged, so a throwing send leaves the same four entries as one that
    // returns an error.
    if (script_.throwInSend) throw std::runtime_error("socket exploded");
    return script_.send;
  }
  std::optional<std::string> responseText() override {
    log_.calls.push_back("responseText");
    return script_.text;
  }

 private:
  FakeScript script_;
  FakeLog& log_;
};

// The script is copied into the closure, so the factory does not depend on the caller's object,
// while the log is held by reference so that the entries reach the test's own. The log must
// therefore outlive both the factory and the transports it makes.
HttpTransportFactory FakeFactory(const FakeScript& script, FakeLog& log) {
  return [script, &log]() -> TransportOrError {
    return {std::make_unique<FakeTransport>(script, log), std::nullopt};
  };
}

// Compares the whole list of calls, so a step that is added, dropped, repeated or moved fails the
// test, as does a changed header or body.
TEST(PostForm, CallsTheClientInOrderAndReleasesIt) {
  FakeLog log;
  const PostResult result = PostForm("https://h/soft/x.asp", "a=1&b=2", 30, FakeFactory({}, log));
  EXPECT_EQ(result.text, "<reply/>");
  EXPECT_FALSE(result.failed);
  const std::vector<std::string> expected = {
      "setTimeouts", "open POST https://h/soft/x.asp sync",
      "header Content-Type: application/x-www-form-urlencoded", "send a=1&b=2", "responseText"};
  EXPECT_EQ(log.calls, expected);
  EXPECT_TRUE(log.released);
}

// Covers three ways to end up without a client: the factory returns an error, throws, or is itself
// empty. In each the text starts with E*Cannot_create_xmlhttp instead of E*Error, and failed is
// set.
TEST(PostForm, NoClientMeansNoRequest) {
  const HttpTransportFactory failing = [] {
    return TransportOrError{nullptr, TransportError{-2147221005, "Invalid class string"}};
  };
  const PostResult refused = PostForm("https://h/", "a=1", 30, failing);
  EXPECT_EQ(refused.text, "E*Cannot_create_xmlhttp:-2147221005:Invalid class string");
  EXPECT_TRUE(refused.failed);
  const HttpTransportFactory throwing = []() -> TransportOrError { throw std::bad_alloc(); };
  // An exception carries no number of its own, so -1 takes its place. The wording of bad_alloc's
  // message depends on the standard library, so only the prefix is compared.
  const PostResult thrown = PostForm("https://h/", "a=1", 30, throwing);
  EXPECT_EQ(thrown.text.rfind("E*Cannot_create_xmlhttp:-1:", 0), 0u);
  EXPECT_TRUE(thrown.failed);
  // An empty std::function cannot be called without throwing. Only the start of the text is fixed
  // here, not the number.
  const PostResult none = PostForm("https://h/", "a=1", 30, HttpTransportFactory());
  EXPECT_EQ(none.text.rfind("E*Cannot_create_xmlhttp:", 0), 0u);
  EXPECT_TRUE(none.failed);
}

// Among open, header and send the last error is the one reported: open failing with 1 and send
// with 3 gives E*Error:3. A refusal of the time limits is dropped, and an unreadable body gives an
// empty text that is not a failure.
TEST(PostForm, PendingErrorRules) {
  const TransportError timeouts{11, "limits refused"}, open{1, "bad url"}, header{2, "bad header"},
      send{3, "Connection refused"};
  struct Case {
    const char* name;
    FakeScript script;
    std::string result;
  };
  const Case cases[] = {
      {"refused limits are forgotten", {.setTimeouts = timeouts}, "<reply/>"},
      {"open alone", {.open = open}, "E*Error:1:bad url"},
      {"header alone", {.header = header}, "E*Error:2:bad header"},
      {"send alone", {.send = send}, "E*Error:3:Connection refused"},
      {"open then send: the last", {.open = open, .send = send}, "E*Error:3:Connection refused"},
      {"open then header: the last", {.open = open, .header = header}, "E*Error:2:bad header"},
      {"all three",
       {.setTimeouts = timeouts, .open = open, .header = header, .send = send},
       "E*Error:3:Connection refused"},
      {"negative numbers",
       {.send = TransportError{-2147012894, "The operation timed out"}},
       "E*Error:-2147012894:The operation timed out"},
      {"unreadable body", {.text = std::nullopt}, ""},
      {"an exception is a failure", {.throwInSend = true}, "E*Error:-1:socket exploded"},
  };
  for (const auto& c : cases) {
    FakeLog log;
    const PostResult result = PostForm("https://h/", "a=1", 30, FakeFactory(c.script, log));
    // The expected text also yields the expected flag, which works because no scripted body in the
    // table starts with E*.
    const bool failed = c.result.rfind("E*", 0) == 0;
    EXPECT_EQ(result.text, c.result) << c.name;
    EXPECT_EQ(result.failed, failed) << c.name;
    // open, header and send are attempted whatever fails before them.
    EXPECT_EQ(log.calls.size(), failed ? 4u : 5u) << c.name;
    EXPECT_TRUE(log.released) << c.name;
  }
}

// Seconds become milliseconds within 1000 to 600000 for zero and above: 0 gives 1000, and 601
// gives 600000. Negative values are multiplied without that lower bound, so -5 gives -5000, until
// the product no longer fits: -2147484 would give -2147484000, below the smallest 32-bit value,
// and stops at that value.
TEST(PostForm, ClampsTheLimit) {
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  const std::pair<std::int32_t, std::int32_t> cases[] = {
      {0, 1000},
      {1, 1000},
      {30, 30000},
      {600, 600000},
      {601, 600000},
      {3600, 600000},
      {-5, -5000},
      {std::numeric_limits<std::int32_t>::max(), 600000},
      {-2147483, -2147483000},  // the last one whose milliseconds fit
      {-2147484, kMin},         // beyond: stays negative instead of wrapping
      {kMin, kMin},
  };
  for (const auto& [seconds, ms] : cases) {
    FakeLog log;
    PostForm("https://h/", "", seconds, FakeFactory({}, log));
    // The first two limits stay at 20 seconds whatever the caller asks for; only the last two
    // follow the argument.
    EXPECT_EQ(log.limits[0], 20000) << seconds;
    EXPECT_EQ(log.limits[1], 20000) << seconds;
    EXPECT_EQ(log.limits[2], ms) << seconds;
    EXPECT_EQ(log.limits[3], ms) << seconds;
  }
}

// --- the libcurl transport against a real local TLS server ---

class PostFormOverTls : public testing::TlsServerSuite {
 protected:
  // Trusts the certificate authority of the suite's own server. The limit is in seconds, as
  // PostForm takes it.
  PostResult Post(const std::string& body, std::int32_t limit = 10) {
    return PostForm(server_->baseUrl() + "/soft/createsession.asp", body, limit,
                    CurlTransportFactory({server_->caFile()}));
  }
};

TEST_F(PostFormOverTls, ReturnsTheBodyAndSendsExactlyTheFormAndItsHeader) {
  const std::string reply = "<reply><response>Success</response></reply>";
  server_->SetReply({.body = reply});
  // As long a form as the test server takes (8 KiB), characters of every class a body holds.
  std::string body = "clientid=1032&password=%21%3D&message=Click+to+Pay&pad=";
  // Pads to exactly 8000 bytes, which stays under the 8192 the server accepts. The text before it
  // must stay shorter than 8000, or the unsigned subtraction would wrap.
  body.append(8000 - body.size(), 'x');
  // Counting from here keeps requests made earlier out of the result, and one more afterwards
  // shows that the form was posted once, without a retry.
  const std::size_t before = server_->Requests().size();
  EXPECT_EQ(Post(body).text, reply);
  const auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), before + 1);
  const auto& seen = requests.back();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, "/soft/createsession.asp");
  EXPECT_EQ(seen.body, body);
  EXPECT_EQ(seen.headers.count("Content-Type"), 1u);
  EXPECT_EQ(seen.headers.find("Content-Type")->second, "application/x-www-form-urlencoded");
  // libcurl can add an Expect: 100-continue header to a larger POST and then wait for the server's
  // go-ahead before sending the body.
  EXPECT_EQ(seen.headers.count("Expect"), 0u);
}

// The key exchange is X25519, or P-256 where a server lacks it, however much the server (or
// the machine's OpenSSL settings) would rather have a dearer one.
TEST_F(PostFormOverTls, OffersOnlyX25519ThenP256ForTheKeyExchange) {
  std::string error;
  // A server of its own, so that the changed group preference does not reach tests that use
  // server_.
  auto server = TlsTestServer::Start({"localhost"}, {"127.0.0.1"}, &error);
  ASSERT_NE(server, nullptr) << error;
  server->SetReply({.body = "<reply/>"});
  // Each pair holds the server's order of preference and the group that must be agreed. In the
  // second, P-384 and P-521 come first for the server but are not offered, so X25519 is taken. The
  // first pair is written out as std::pair because the braced ones after it take their type from
  // it.
  for (const auto& [preferred, agreed] : {std::pair{"X25519:P-256", "x25519"},
                                          {"P-384:P-521:X25519:P-256", "x25519"},
                                          {"P-384:P-256", "secp256r1"}}) {
    SCOPED_TRACE(preferred);
    ASSERT_TRUE(server->PreferGroups(preferred));
    EXPECT_EQ(
        PostForm(server->baseUrl() + "/", "a=1", 10, CurlTransportFactory({server->caFile()})).text,
        "<reply/>");
    ASSERT_FALSE(server->Requests().empty());
    // secp256r1 is another name for P-256.
    EXPECT_EQ(server->Requests().back().tlsGroup, agreed);
  }
}

// PAYDEMO_KEY_EXCHANGE=system leaves the groups to the machine's OpenSSL settings, whose lists
// (Debian's and OpenSSL's own) hold P-384: a server that prefers it gets it.
TEST_F(PostFormOverTls, SystemKeyExchangeOffersWhatTheMachineSettles) {
  std::string error;
  auto server = TlsTestServer::Start({"localhost"}, {"127.0.0.1"}, &error);
  ASSERT_NE(server, nullptr) << error;
  server->SetReply({.body = "<reply/>"});
  // P-384 has to come first: with the default offer this same server would settle on X25519, so
  // the result tells the two settings apart.
  ASSERT_TRUE(server->PreferGroups("P-384:X25519:P-256"));
  ::setenv("PAYDEMO_KEY_EXCHANGE", "system", 1);
  // The variable is set only around this one exchange and removed before the checks, since a
  // failed ASSERT returns at once and would leave it set for later tests.
  const PostResult result =
      PostForm(server->baseUrl() + "/", "a=1", 10, CurlTransportFactory({server->caFile()}));
  ::unsetenv("PAYDEMO_KEY_EXCHANGE");
  EXPECT_EQ(result.text, "<reply/>");
  ASSERT_FALSE(server->Requests().empty());
  EXPECT_EQ(server->Requests().back().tlsGroup, "secp384r1");
}

// The status code does not decide the outcome: a 500 page, an empty 200 and a 302 all hand back
// their body as the text.
TEST_F(PostFormOverTls, AnyStatusCountsAsAReply) {
  const std::string html = "<html><body><h1>500 Internal Server Error</h1></body></html>";
  server_->SetReply({.status = 500, .body = html, .contentType = "text/html"});
  EXPECT_EQ(Post("a=1").text, html);
  server_->SetReply({.status = 200, .body = ""});
  EXPECT_EQ(Post("a=1").text, "");
  server_->SetReply({.status = 302, .body = "moved", .contentType = "text/plain"});
  EXPECT_EQ(Post("a=1").text, "moved");  // no redirect is followed
  // A body that looks like a failure text is still a body.
  server_->SetReply(
      {.status = 200, .body = "E*Error:500:Internal error", .contentType = "text/plain"});
  // The text here is the same as a failure's would be, so callers have to tell the two apart by
  // the failed flag and not by the E* prefix.
  const PostResult lookalike = Post("a=1");
  EXPECT_EQ(lookalike.text, "E*Error:500:Internal error");
  EXPECT_FALSE(lookalike.failed);
}

TEST_F(PostFormOverTls, AStalledServerEndsTheExchangeAfterAboutTheLimit) {
  // A complete, well-formed reply, so that the delay alone can make the exchange fail. In the
  // second case part of it may already have arrived, yet the result is the error and not the
  // partial body.
  const std::string reply =
      "<reply><response>Success</response><description>late</description></reply>";
  const std::pair<const char*, ScriptedReply> cases[] = {
      {"no answer", {.body = reply, .stallBeforeReply = std::chrono::seconds(20)}},
      {"stops mid-reply", {.body = reply, .stallMidBody = std::chrono::seconds(20)}},
  };
  for (const auto& [name, script] : cases) {
    server_->SetReply(script);
    const auto start = std::chrono::steady_clock::now();
    const PostResult result = Post("a=1", 1);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // 28 is libcurl's number for an operation that timed out.
    EXPECT_EQ(result.text.rfind("E*Error:28:", 0), 0u) << name << ": " << result.text;
    EXPECT_TRUE(result.failed) << name;
    // The lower bound shows that the exchange did wait for its 1 second limit, with a little
    // tolerance. The upper one lies far below the server's 20 second stall, so it was the limit
    // that ended the wait.
    EXPECT_GE(elapsed, std::chrono::milliseconds(900)) << name;
    EXPECT_LT(elapsed, std::chrono::seconds(6)) << name;
  }
  // Takes the stall away again, so that a later test on this server does not inherit it.
  server_->SetReply({});
}

// The window's close turns the abandon flag from another thread; the exchange ends soon after,
// not at its 30 s limit.
TEST_F(PostFormOverTls, TheAbandonFlagEndsAHeldExchangeSoon) {
  const std::pair<const char*, ScriptedReply> cases[] = {
      {"no answer yet", {.body = "<reply/>", .stallBeforeReply = std::chrono::seconds(20)}},
      {"stops mid-reply", {.body = "<reply/>", .stallMidBody = std::chrono::seconds(20)}},
  };
  for (const auto& [name, script] : cases) {
    server_->SetReply(script);
    // Shared ownership keeps the flag alive for both the closing thread and the transport,
    // whichever lets go last; atomic because one thread writes it while another reads.
    auto abandon = std::make_shared<std::atomic<bool>>(false);
    std::thread closer([abandon] {
      // Gives the exchange time to connect and reach the stall, so that the flag is turned while
      // it is waiting.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      abandon->store(true);
    });
    const auto start = std::chrono::steady_clock::now();
    const PostResult result = PostForm(server_->baseUrl() + "/soft/checksession.asp", "a=1", 30,
                                       CurlTransportFactory({server_->caFile()}, false, abandon));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Joined before the checks, because destroying a thread that is still joinable ends the
    // program.
    closer.join();
    EXPECT_TRUE(result.failed) << name;
    // 42 is libcurl's number for a transfer aborted by a callback, which sets this ending apart
    // from the time limit's 28.
    EXPECT_EQ(result.text.rfind("E*Error:42:", 0), 0u) << name << ": " << result.text;
    EXPECT_LT(elapsed, std::chrono::milliseconds(2500)) << name;
  }
  server_->SetReply({});
}

// What is too large to take is said as such, in the usual shape of a transport failure.
TEST_F(PostFormOverTls, AReplyPastItsLimitsSaysWhichOne) {
  const std::string head = "<reply><response>Success</response><description>";
  const std::string tail = "</description></reply>";
  // The padding is what remains of the limit after head and tail, so the whole document is exactly
  // kReplyBodyLimitBytes long and one more byte goes over.
  const std::string atCap =
      head + std::string(kReplyBodyLimitBytes - head.size() - tail.size(), 'x') + tail;
  const std::string tooLarge = "E*Error:23:the reply is larger than 256 KiB";
  const std::string headerTooLarge = "E*Error:27:a reply header is larger than 100 KiB";
  // Builds a single header whose value alone has the given size. The name and separator come on
  // top, so a value of 100 KiB makes a line longer than 100 KiB.
  const auto header = [](std::size_t bytes) {
    return std::vector<std::pair<std::string, std::string>>{{"X-Padding", std::string(bytes, 'h')}};
  };
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::string failure;  // "" when the reply is taken
  };
  // The endless stream announces 4 GiB, far more than could be taken, so the cap has to cut it off
  // while it is arriving. The cast comes before the shift because a 32-bit int cannot be shifted
  // by 32.
  const Case cases[] = {
      {"exactly the cap", {.body = atCap}, ""},
      {"one byte more", {.body = atCap + " "}, tooLarge},
      {"a stream without end", {.body = head, .streamBytes = std::uint64_t{1} << 32}, tooLarge},
      {"a long header", {.body = atCap, .headers = header(90 * 1024)}, ""},
      {"a header of 100 KiB", {.body = atCap, .headers = header(100 * 1024)}, headerTooLarge},
  };
  for (const auto& c : cases) {
    server_->SetReply(c.reply);
    // A generous limit of 30 seconds, so that the size and not the time ends the exchange.
    const PostResult result = Post("a=1", 30);
    EXPECT_EQ(result.failed, !c.failure.empty()) << c.name;
    // Cutting to 100 characters keeps a mismatch from printing 256 KiB. Both failure texts are
    // shorter than that, so they are still compared in full.
    EXPECT_EQ(result.text.substr(0, 100), c.failure.empty() ? atCap.substr(0, 100) : c.failure)
        << c.name;
  }
  server_->SetReply({});
}

// Once connected, the exchange gets the limit it was given, once, however the server paces
// its bytes: a byte now and then does not stretch it.
TEST_F(PostFormOverTls, ATricklingServerGetsTheLimitOnce) {
  // A byte arrives every 200 ms, so a timer that started afresh with each byte would not run out.
  // With a limit of 2 seconds only about ten of the 100 bytes can arrive.
  server_->SetReply(
      {.body = std::string(100, 'x'), .trickleEvery = std::chrono::milliseconds(200)});
  const auto start = std::chrono::steady_clock::now();
  const PostResult result = Post("a=1", 2);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(result.failed);
  EXPECT_EQ(result.text.rfind("E*Error:28:", 0), 0u) << result.text;
  EXPECT_GE(elapsed, std::chrono::milliseconds(1900));
  // The whole body would take 20 s; the limit and some slack for a loaded machine.
  EXPECT_LT(elapsed, std::chrono::seconds(6));
  server_->SetReply({});
}

// The programs speak to the configured service only; a proxy in the environment could read and
// change every exchange, so none is used.
TEST_F(PostFormOverTls, IgnoresAProxySetInTheEnvironment) {
  // Nothing listens on this port, so a client that did use the proxy would fail to connect. A
  // successful reply therefore proves that the variables were ignored.
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(testing::UnusedLoopbackPort());
  const char* names[] = {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
  for (const char* name : names) ::setenv(name, nowhere.c_str(), 1);
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  server_->SetReply({.body = "<reply/>"});
  const PostResult result = Post("a=1");
  // Removed before the checks so that later tests do not run with these proxies set.
  for (const char* name : names) ::unsetenv(name);
  EXPECT_FALSE(result.failed) << result.text;
  EXPECT_EQ(result.text, "<reply/>");
}

TEST_F(PostFormOverTls, DecodesTheReplyByItsDeclaredCharset) {
  // The e after the accented byte is written as \x65 because a hex escape takes in as many hex
  // digits as follow it, and a plain e is one.
  const std::string latin1 =
      "<reply><response>Error</response><description>Carte refus\xE9\x65</description></reply>";
  const std::string latin1Declared = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + latin1;
  const std::string utf8Declared =
      "<?xml version='1.0' encoding='UTF-8'?>"
      "<reply><response>Error</response><description>Carte refus\xC3\xA9\x65</description></reply>";
  const std::string refusee = "Carte refus\xC3\xA9\x65";
  // Latin-1 text (each byte one character) as UTF-16, with or without its byte order mark.
  const std::string latin1Declared16 = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + latin1;
  // Widens each byte to two: '<' becomes 3C 00 in little-endian order and 00 3C in big-endian.
  // This is correct only for Latin-1 input, whose byte values equal their code points.
  const auto Utf16 = [](const std::string& text, bool bigEndian, bool bom) {
    std::string out = bom ? (bigEndian ? "\xFE\xFF" : "\xFF\xFE") : "";
    for (const char c : text) {
      out += bigEndian ? std::string{'\0', c} : std::string{c, '\0'};
    }
    return out;
  };
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::string description;
  };
  // The description is expected in UTF-8 whatever encoding was sent. The substr(38) drops the XML
  // declaration, which is 38 characters long, leaving a document that names no charset. In the
  // invalid case the lone E9 byte becomes the replacement character EF BF BD, and the e after it
  // survives.
  const Case cases[] = {
      {"Content-Type", {.body = latin1, .contentType = "text/xml; charset=ISO-8859-1"}, refusee},
      {"quoted Content-Type",
       {.body = latin1, .contentType = "text/xml;charset=\"iso-8859-1\""},
       refusee},
      {"XML declaration", {.body = latin1Declared, .contentType = "text/xml"}, refusee},
      {"Content-Type wins",
       {.body = utf8Declared, .contentType = "text/xml; charset=utf-8"},
       refusee},
      {"UTF-8 by default", {.body = utf8Declared.substr(38), .contentType = "text/xml"}, refusee},
      {"invalid UTF-8 is replaced",
       {.body = latin1, .contentType = "text/xml"},
       "Carte refus\xEF\xBF\xBD"
       "e"},
      {"unknown charset reads as UTF-8",
       {.body = utf8Declared, .contentType = "text/xml; charset=x-nonesuch"},
       refusee},
      // No charset in the header: the document's own byte order mark or UTF-16 start decides.
      {"UTF-16LE with a BOM",
       {.body = Utf16(latin1Declared16, false, true), .contentType = "text/xml"},
       refusee},
      {"UTF-16BE with a BOM",
       {.body = Utf16(latin1Declared16, true, true), .contentType = "application/xml"},
       refusee},
      {"UTF-16LE without a BOM",
       {.body = Utf16(latin1Declared16, false, false), .contentType = "text/xml"},
       refusee},
  };
  for (const auto& c : cases) {
    server_->SetReply(c.reply);
    ReplyReader reader;
    // Goes through the reader as well, so the text must be both decoded and still parse as XML,
    // even where its declaration names the encoding it had before. ASSERT, because NodeText needs
    // a loaded reply.
    ASSERT_TRUE(reader.Load(Post("a=1"))) << c.name << ": " << reader.FailureText();
    EXPECT_EQ(reader.NodeText(ServiceReply::description), c.description) << c.name;
  }
  server_->SetReply({});
}

TEST_F(PostFormOverTls, TransportFailuresComeBackAsErrorTexts) {
  std::string error;
  // Three servers for three certificate faults: one whose authority the client is not given, one
  // issued for another name, and one that has its address only in the common name.
  auto stranger = TlsTestServer::Start({"localhost"}, {"127.0.0.1"}, &error);
  ASSERT_TRUE(stranger) << error;
  auto misnamed = TlsTestServer::Start({"paydemo.test"}, {}, &error);
  ASSERT_TRUE(misnamed) << error;
  auto commonNameOnly = TlsTestServer::StartWithoutAltNames("127.0.0.1", &error);
  ASSERT_TRUE(commonNameOnly) << error;
  const std::string path = "/soft/checksession.asp";
  struct Case {
    const char* name;
    std::string url;
    std::string caFile;
    std::string prefix;  // libcurl's number tells the causes apart
  };
  // libcurl's numbers are 7 for a refused connection, 6 for a host that does not resolve, 60 for a
  // certificate that fails verification, 1 for an unsupported protocol and 3 for a malformed URL.
  // The .invalid domain is reserved, so that host cannot come to exist.
  const Case cases[] = {
      {"refused port", "https://127.0.0.1:" + std::to_string(testing::UnusedLoopbackPort()) + path,
       server_->caFile(), "E*Error:7:"},
      {"unknown host", "https://paydemo-no-such-host.invalid" + path, server_->caFile(),
       "E*Error:6:"},
      {"untrusted certificate", stranger->baseUrl() + path, server_->caFile(), "E*Error:60:"},
      // Trusted, but issued for another name.
      {"wrong host name", misnamed->baseUrl() + path, misnamed->caFile(), "E*Error:60:"},
      // Its subject says CN=127.0.0.1, but only subjectAltName entries name a certificate's host.
      {"common name only", commonNameOnly->baseUrl() + path, commonNameOnly->caFile(),
       "E*Error:60:"},
      {"plain http", "http://127.0.0.1:" + std::to_string(server_->port()) + path,
       server_->caFile(), "E*Error:1:"},
      {"not a URL", "::not a url::", server_->caFile(), "E*Error:3:"},
  };
  for (const auto& c : cases) {
    const PostResult result = PostForm(c.url, "a=1", 5, CurlTransportFactory({c.caFile}));
    EXPECT_EQ(result.text.rfind(c.prefix, 0), 0u) << c.name << ": " << result.text;
    EXPECT_TRUE(result.failed) << c.name;
    // libcurl's own description follows the number.
    EXPECT_GT(result.text.size(), c.prefix.size()) << c.name << ": " << result.text;
  }
  // Failing is not enough: the form carries a password in real use, so it must not reach a server
  // whose certificate was refused.
  EXPECT_EQ(stranger->Requests().size(), 0u);
  EXPECT_EQ(misnamed->Requests().size(), 0u);
  EXPECT_EQ(commonNameOnly->Requests().size(), 0u);
}

// 77 is libcurl's number for a problem reading the CA file. The exchange fails instead of carrying
// on without the file it was given.
TEST_F(PostFormOverTls, AnUnreadableCaFileFailsTheExchange) {
  const PostResult result =
      PostForm(server_->baseUrl() + "/x", "a=1", 5, CurlTransportFactory({"/nonexistent/ca.pem"}));
  EXPECT_EQ(result.text.rfind("E*Error:77:", 0), 0u) << result.text;
  EXPECT_TRUE(result.failed);
}

// Calls the transport directly, without PostForm. Its steps return an error or nothing, so
// EXPECT_TRUE means that the call was refused and EXPECT_FALSE that it was accepted.
TEST(CurlTransport, KnowsNoOtherMethodOrMode) {
  auto made = CurlTransportFactory({})();
  ASSERT_TRUE(made.transport);
  EXPECT_TRUE(made.transport->open("GET", "https://127.0.0.1/", false));
  EXPECT_TRUE(made.transport->open("POST", "https://127.0.0.1/", true));
  // The same transport still accepts a proper request after refusing two others.
  EXPECT_FALSE(made.transport->open("POST", "https://127.0.0.1/", false));
  // A line break inside a value would end this header and start another, so the value is refused
  // as a whole.
  EXPECT_TRUE(made.transport->setRequestHeader("X", "a\r\nInjected: 1"));
  EXPECT_FALSE(made.transport->responseText());  // nothing was sent
}

}  // namespace
}  // namespace paydemo
