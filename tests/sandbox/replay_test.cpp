// A replaying sandbox in-process: recordings it refuses, replies in the order recorded per
// operation and session, what a request that the recording does not hold is told, and the
// pages that say what is being replayed.

#include "sandbox/service/replay.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/har_log.h"
#include "core/reply_reader.h"
#include "core/service_protocol.h"
#include "sandbox/service/sandbox_service.h"
#include "tests/support/scratch_folder.h"

namespace paydemo::sandbox {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kPassword = "654321";
const ServiceCredentials kRecordedAccount{2001, 3002, 4003, kHarPasswordMask};

std::string XmlReply(const std::string& response, const std::string& description,
                     const std::string& datablock = "") {
  return "<?xml version=\"1.0\"?><reply><response>" + response + "</response><description>" +
         description + "</description>" + datablock + "</reply>";
}

// One exchange as a program's HAR file holds it; status 0 is an exchange that got no reply.
json Entry(std::string_view path, const std::string& body, int status, const std::string& reply,
           double waitMs = 2) {
  return {{"startedDateTime", "2026-12-23T16:07:11.042+01:00"},
          {"time", waitMs + 3},
          {"request",
           {{"method", "POST"},
            {"url", "https://pay.example.com" + std::string(path)},
            {"postData", {{"mimeType", "application/x-www-form-urlencoded"}, {"text", body}}}}},
          {"response",
           {{"status", status},
            {"content", {{"mimeType", status ? "text/xml" : "x-unknown"}, {"text", reply}}}}},
          {"timings", {{"send", 0}, {"wait", waitMs}, {"receive", 1}}}};
}

std::string Har(const json& entries, const char* version = "1.2") {
  return json{{"log", {{"version", version}, {"creator", {{"name", "t"}}}, {"entries", entries}}}}
      .dump();
}

const AnsiCodePage& CodePage() {
  static const AnsiCodePage cp = AnsiCodePage::Default();
  return cp;
}

// The create of paydemo_object, with `amount` and a few fields changed.
std::string ObjectCreate(const ServiceCredentials& account, const std::string& amount,
                         const std::string& transref = "417", const std::string& email = "",
                         const std::string& lastName = "Smith") {
  ObjectCreateSessionRequest r;
  r.credentials = account;
  r.formname = "POS_demo_form1";
  r.transtype = "SALE";
  r.amountText = amount;
  r.first_name = "Bob";
  r.last_name = lastName;
  r.Email = email;
  r.client_transref = transref;
  r.MyCustomField = "CustomValue";
  return ObjectCreateSessionBody(r, CodePage());
}

std::string Check(const ServiceCredentials& account, const std::string& id) {
  return ObjectCheckSessionBody(id, std::to_string(account.clientid), account.password, "0", "no",
                                CodePage());
}

std::string Created(const std::string& id) {
  return XmlReply("Success", "Session created",
                  "<datablock><sessionid>" + id + "</sessionid></datablock>");
}

// Two sessions: S is created, checked three times (the second held for 1.5 s) and cancelled;
// T is created and checked once, an exchange that got no reply.
std::string TwoSessions(const std::string& masked = "Smith") {
  const ServiceCredentials& a = kRecordedAccount;
  return Har(json::array({
      Entry(kCreateSessionPath, ObjectCreate(a, "1.00", "417", "", masked), 200, Created("S")),
      Entry(kCheckSessionPath, Check(a, "S"), 200, XmlReply("TIMEOUT", "first")),
      Entry(kCreateSessionPath, ObjectCreate(a, "1.00", "88"), 200, Created("T")),
      Entry(kCheckSessionPath, Check(a, "S"), 200, XmlReply("TIMEOUT", "second"), 1500),
      Entry(kCheckSessionPath, Check(a, "T"), 0, ""),
      Entry(kCheckSessionPath, Check(a, "S"), 200, XmlReply("Success", "third")),
      Entry(kCancelSessionPath, CancelSessionBody("2001", kHarPasswordMask, "S", CodePage()), 200,
            XmlReply("FAIL", "The session is already completed")),
  }));
}

class ReplayTest : public ::testing::Test {
 protected:
  void Replaying(const std::string& har, ReplayTiming timing = ReplayTiming::kRecorded) {
    std::string error;
    auto replay = Replay::Parse(har, "merchant.har", timing, CodePage(), &error);
    ASSERT_TRUE(replay) << error;
    ServiceConfig config;
    config.account = {2001, 3002, 4003, kPassword};
    config.replay = std::move(replay);
    config.log = [](const std::string&) {};
    service = std::make_unique<SandboxService>(std::move(config));
  }

  Outcome Post(std::string_view path, const std::string& body) {
    return service->Start({"POST", std::string(path), {}, body, "127.0.0.1"});
  }
  // The response and description of a posted operation.
  std::pair<std::string, std::string> Said(std::string_view path, const std::string& body) {
    const Outcome outcome = Post(path, body);
    ReplyReader reader;
    EXPECT_TRUE(reader.Load(outcome.answer.body)) << outcome.answer.body;
    return {reader.NodeText(ServiceReply::response), reader.NodeText(ServiceReply::description)};
  }

  const ServiceCredentials mine{2001, 3002, 4003, kPassword};
  std::unique_ptr<SandboxService> service;
};

TEST_F(ReplayTest, FilesThatCannotBeReplayedSayWhy) {
  const json other = {{"request", {{"method", "GET"}, {"url", "https://example.com/index.html"}}},
                      {"response", {{"status", 200}}}};
  const json getCreate = {
      {"request", {{"method", "GET"}, {"url", "https://example.com/soft/createsession.asp"}}},
      {"response", {{"status", 405}}}};
  // A response body given in base64, valid or not, as the second entry.
  const auto base64Reply = [](const std::string& text) {
    json create = Entry(kCreateSessionPath, ObjectCreate(kRecordedAccount, "1.00"), 200, "");
    json check = Entry(kCheckSessionPath, Check(kRecordedAccount, "S"), 200, text);
    check["response"]["content"]["encoding"] = "base64";
    return Har(json::array({create, check}));
  };
  const std::string notUtf8 = R"({"log": {"version": "1.2", "entries": [{"comment": "caf)"
                              "\xE9\"}]}})";
  struct Case {
    std::string text, error;
  };
  const Case cases[] = {
      {"", "is not a HAR file: it is not JSON"},
      // Cut short by the quote after it.
      {notUtf8, "is not UTF-8: it is ill-formed at byte " +
                    std::to_string(notUtf8.find('\xE9') + 1) + " (from 0)"},
      {"{\"log\": \"\x80\"}", "is not UTF-8: it is ill-formed at byte 9 (from 0)"},
      // Outside a string, after the document.
      {"{\"log\": {}}\xFF", "is not UTF-8: it is ill-formed at byte 11 (from 0)"},
      {std::string("{\"log\": {}}\0", 12), "is not a HAR file: it is not JSON"},
      // Nested far deeper than a reader that recurses could go.
      {std::string(1'000'000, '['), "is not a HAR file: it is not JSON"},
      {base64Reply("PHJlcGx5Lz4*"),
       "cannot be replayed: entry 1 (from 0) has a response whose "
       "content.encoding is base64, but its text is not valid base64"},
      {base64Reply("PHJlcGx5Lz"), "cannot be replayed: entry 1 (from 0)"},
      {"{\"log\": {\"version\": \"1.2\", \"entries\": [", "is not a HAR file: it is not JSON"},
      {"[1, 2]", "is not a HAR file: it has no \"log\""},
      {Har(json::array(), "1.1"), "is not HAR 1.2 (its log.version is \"1.1\")"},
      {R"({"log": {"version": 1.2, "entries": []}})", "is not HAR 1.2 (its log.version is 1.2)"},
      {R"({"log": {"entries": []}})", "is not HAR 1.2 (its log.version is missing)"},
      {R"({"log": {"version": "1.2"}})", "is not a HAR file: it has no log.entries"},
      {Har(json::array()), "holds no exchange with the payment-session service"},
      {Har(json::array({other, getCreate})), "holds no exchange with the payment-session service"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    EXPECT_FALSE(Replay::Parse(c.text, "x.har", ReplayTiming::kRecorded, CodePage(), &error));
    EXPECT_EQ(error.rfind("the recording x.har " + c.error, 0), 0u) << error;
  }
  std::string error;
  EXPECT_FALSE(Replay::Load("/nonexistent/x.har", ReplayTiming::kRecorded, CodePage(), &error));
  EXPECT_EQ(error.rfind("cannot read the recording /nonexistent/x.har", 0), 0u) << error;
}

// A file is read a piece at a time: characters cut in two by any piece's end are no fault, and
// a fault a megabyte in is found where it is, the same as in the text read from memory.
TEST_F(ReplayTest, AFileIsReadWholeAndAFaultFoundWhereItIs) {
  const paydemo::testing::ScratchFolder folder("paydemo-replay-test");
  ASSERT_FALSE(folder.path().empty());
  std::string wide;
  for (int i = 0; i < 300'000; ++i) wide += "\xC3\xA9";
  for (int i = 0; i < 100'000; ++i) wide += "\xE2\x82\xAC";
  const std::string check =
      Entry(kCheckSessionPath, Check(kRecordedAccount, "S"), 200, XmlReply("TIMEOUT", "held"))
          .dump();
  const std::string path = folder.path() + "/large.har";
  const auto written = [&](const std::string& comment) {
    std::string text = R"({"log": {"version": "1.2", "comment": ")" + wide +
                       R"(", "entries": [{"comment": ")" + comment + "\"}, " + check + "]}}";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return text;
  };
  written("fine");
  std::string error;
  const auto replay = Replay::Load(path, ReplayTiming::kRecorded, CodePage(), &error);
  ASSERT_TRUE(replay) << error;
  ASSERT_EQ(replay->progress().size(), 1u);
  EXPECT_EQ(replay->progress()[0].recorded, 1u);

  const std::string text = written("caf\xE9!");
  const std::string said = "the recording " + path + " is not UTF-8: it is ill-formed at byte " +
                           std::to_string(text.find("caf\xE9") + 4) + " (from 0)";
  EXPECT_FALSE(Replay::Load(path, ReplayTiming::kRecorded, CodePage(), &error));
  EXPECT_EQ(error, said);
  EXPECT_FALSE(Replay::Parse(text, path, ReplayTiming::kRecorded, CodePage(), &error));
  EXPECT_EQ(error, said);
}

// A body recorded in base64 (a HAR writer's choice for what is not text) is served as the bytes
// it stands for, not as its base64.
TEST_F(ReplayTest, Base64BodiesAreServedDecoded) {
  const std::string reply = XmlReply("Success", "paid \xC3\xA9");
  json check = Entry(kCheckSessionPath, Check(kRecordedAccount, "S"), 200,
                     "PD94bWwgdmVyc2lvbj0iMS4wIj8+PHJlcGx5PjxyZXNwb25zZT5TdWNjZXNzPC9yZXNwb25zZT48"
                     "ZGVzY3JpcHRpb24+cGFpZCDDqTwvZGVzY3JpcHRpb24+PC9yZXBseT4=");
  check["response"]["content"]["encoding"] = "base64";
  Replaying(Har(json::array({check})));
  EXPECT_EQ(Post(kCheckSessionPath, Check(mine, "S")).answer.body, reply);
}

// Each session's checks come back in the order recorded however the sessions interleave, each
// after the time it was held then; the account's IDs are taken from the recording.
TEST_F(ReplayTest, RepliesComeInTheOrderRecordedPerSession) {
  Replaying(TwoSessions());
  const auto& ids = service->config().replay->recordedIds();
  EXPECT_EQ(ids.clientid, 2001);
  EXPECT_EQ(ids.siteid, 3002);
  EXPECT_EQ(ids.priceid, 4003);

  EXPECT_EQ(Said(kCreateSessionPath, ObjectCreate(mine, "1.00", "5")).second, "Session created");
  EXPECT_EQ(Post(kCreateSessionPath, ObjectCreate(mine, "1.00", "6")).answer.body, Created("T"));
  EXPECT_EQ(Said(kCheckSessionPath, Check(mine, "S")).second, "first");
  const Outcome broken = Post(kCheckSessionPath, Check(mine, "T"));
  EXPECT_EQ(broken.delivery.cut, Delivery::Cut::kAfterHeaders);
  EXPECT_FALSE(broken.answer.body.empty());  // cut short, not an empty reply that came whole
  const Outcome held = Post(kCheckSessionPath, Check(mine, "S"));
  EXPECT_NE(held.answer.body.find("second"), std::string::npos);
  EXPECT_EQ(held.delivery.delay, 1500ms);
  EXPECT_EQ(Said(kCheckSessionPath, Check(mine, "S")).second, "third");
  const auto cancelled =
      Said(kCancelSessionPath, CancelSessionBody("2001", kPassword, "S", CodePage()));
  EXPECT_EQ(cancelled.first, "FAIL");
  EXPECT_EQ(cancelled.second, "The session is already completed");

  Replaying(TwoSessions(), ReplayTiming::kInstant);
  Post(kCreateSessionPath, ObjectCreate(mine, "1.00"));
  Post(kCheckSessionPath, Check(mine, "S"));
  EXPECT_EQ(Post(kCheckSessionPath, Check(mine, "S")).delivery.delay, 0ms);

  // However long a recording says the service took, the client is not kept past the bound.
  Replaying(Har(json::array({Entry(kCheckSessionPath, Check(kRecordedAccount, "S"), 200,
                                   XmlReply("TIMEOUT", ""), 1e300)})));
  EXPECT_EQ(Post(kCheckSessionPath, Check(mine, "S")).delivery.delay, kMaxReplayDelay);
}

// A request the recording does not hold is answered FAIL with what differs, and does not use up
// the recorded reply: the corrected request still gets it. A login that fails is the sandbox's
// own error. paydemo_direct's create (fewer pairs, another order, its own client_transref)
// matches paydemo_object's recording; a masked value matches anything.
TEST_F(ReplayTest, ARequestNotInTheRecordingIsToldWhatDiffers) {
  Replaying(TwoSessions(kHarPasswordMask));
  ServiceCredentials wrong = mine;
  wrong.password = "111111";
  DirectCreateSessionRequest direct{"2001",           "3002", "4003", kPassword,
                                    "POS_demo_form1", "SALE", "1.00", "999"};
  struct Case {
    std::string_view path = kCreateSessionPath;
    std::string body, response, description;
  };
  const Case cases[] = {
      {.body = ObjectCreate(mine, "2.00"),
       .response = "FAIL",
       .description = "field amount: recorded 1%2E00, got 2%2E00"},
      {.body = ObjectCreate(mine, "2.00", "1", "a@b.example"),
       .response = "FAIL",
       .description =
           "field amount: recorded 1%2E00, got 2%2E00; field email: recorded (empty), got "
           "a%40b%2Eexample"},
      {.body = ObjectCreate(wrong, "1.00"),
       .response = "Error",
       .description = "Invalid password for this client ID"},
      {.path = kSendSessionPath,
       .body = SendSessionBody("2001", kPassword, "S", "Click to Pay", "555", "", CodePage()),
       .response = "FAIL",
       .description = "the recording holds no SendSession"},
      {.body = ObjectCreate(mine, "1.00", "3", "", "Jones"),
       .response = "Success",
       .description = "Session created"},
      {.body = DirectCreateSessionBody(direct, CodePage()),
       .response = "Success",
       .description = "Session created"},
      {.body = ObjectCreate(mine, "1.00"),
       .response = "FAIL",
       .description = "the recording holds 2 CreateSessions; this is call 3"},
      {.path = kCheckSessionPath,
       .body = Check(mine, "nope&x"),
       .response = "FAIL",
       .description = "the recording holds no CheckSession for session ID nope&x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Outcome outcome = Post(c.path, c.body);
    ReplyReader reader;
    ASSERT_TRUE(reader.Load(outcome.answer.body)) << outcome.answer.body;
    EXPECT_EQ(reader.NodeText(ServiceReply::response), c.response);
    EXPECT_EQ(reader.NodeText(ServiceReply::description), c.description);
    // What the request log is given to show beside the reply.
    EXPECT_EQ(outcome.answer.difference, c.response == "FAIL" ? c.description : "");
  }
}

// What browsers' developer tools and other clients' tools write: another host and scheme, a
// body kept only as params (values as they read, in any order of escaping), or a text in which a
// client escaped less than the programs do. Each replays to a request that means the same.
TEST_F(ReplayTest, RecordingsOfOtherToolsReplay) {
  const auto at = [](const std::string& url, json postData, const std::string& reply) {
    return json{
        {"request", {{"method", "POST"}, {"url", url}, {"postData", std::move(postData)}}},
        {"response", {{"status", 200}, {"content", {{"mimeType", "text/xml"}, {"text", reply}}}}}};
  };
  const json lightlyEscaped = {
      {"mimeType", "application/x-www-form-urlencoded"},
      {"text",
       "clientid=2001&siteid=3002&priceid=4003&password=x&formname=POS_demo_form1&transtype=SALE&"
       "amount=1.00&first_name=Bob&last_name=Smith&client_transref=1&MyCustomField=CustomValue"}};
  const json params = {{"mimeType", "application/x-www-form-urlencoded"},
                       {"params", json::array({{{"name", "sessionid"}, {"value", "S"}},
                                               {{"name", "clientid"}, {"value", "2001"}},
                                               {{"name", "wait"}, {"value", "0"}},
                                               {{"name", "waitforcompleted"}, {"value", "no"}},
                                               {{"name", "nonce"}, {"value", "r 1"}}})}};
  Replaying(Har(json::array({
      at("http://staging.example.net:8080/soft/createsession.asp", lightlyEscaped, Created("S")),
      at("https://localhost/soft/checksession.asp?x=1#top", params, XmlReply("TIMEOUT", "held")),
      at("https://staging.example.net/staging/soft/cancelsession.asp", params, ""),
  })));
  EXPECT_EQ(Said(kCreateSessionPath, ObjectCreate(mine, "1.00", "9")).second, "Session created");
  // "nonce" stands for a field that a client draws afresh for each run: it differs until it is
  // left out.
  const std::string check = Check(mine, "S") + "&nonce=r+2";
  EXPECT_EQ(Said(kCheckSessionPath, check).second, "field nonce: recorded r+1, got r+2");
  service->config().replay->Ignore({"nonce"});
  EXPECT_EQ(Said(kCheckSessionPath, check).second, "held");
  // A path under another folder is not the operation.
  EXPECT_EQ(Said(kCancelSessionPath, CancelSessionBody("2001", kPassword, "S", CodePage())).second,
            "the recording holds no CancelSession");
}

TEST_F(ReplayTest, PagesAreReplayedAndTheViewsSayWhatIsReplayed) {
  const auto page = [](const char* text) {
    return json{
        {"request",
         {{"method", "GET"},
          {"url", "https://127.0.0.1:8443/soft/showsession.asp?sessionid=S%2B1"}}},
        {"response", {{"status", 200}, {"content", {{"mimeType", kHtmlType}, {"text", text}}}}}};
  };
  Replaying(Har(json::array({page("<p>pay"), page("<p>paid")})));
  // A HEAD uses up nothing; past the last recorded page, a reload gets that page again.
  for (const auto& [method, body] :
       {std::pair{"HEAD", "<p>pay"}, {"GET", "<p>pay"}, {"GET", "<p>paid"}, {"GET", "<p>paid"}}) {
    const HttpAnswer shown =
        service->Handle({method, std::string(kShowSessionPath), {{"sessionid", "S+1"}}, "", "::1"});
    EXPECT_EQ(shown.status, 200);
    EXPECT_EQ(shown.body, body) << method;
  }
  const HttpAnswer missing =
      service->Handle({"GET", std::string(kShowSessionPath), {{"sessionid", "Q"}}, "", "::1"});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.difference, "the recording holds no payer page for session ID Q");
  const HttpAnswer posted = service->Handle(
      {"POST", std::string(kShowSessionPath), {}, "sessionid=S%2B1&card_number=4111", "::1"});
  EXPECT_EQ(posted.difference, "the recording holds no card form posted for session ID S+1");

  for (const char* view : {"/", "/requests"}) {
    const HttpAnswer answer = service->Handle({"GET", view, {}, "", "::1"});
    EXPECT_NE(answer.body.find("replaying merchant.har"), std::string::npos) << view;
  }
  service->SetBeyondLoopback(true);
  const HttpAnswer dashboard = service->Handle({"GET", "/", {}, "", "::1"});
  EXPECT_NE(dashboard.body.find("other machines can reach"), std::string::npos);
  EXPECT_NE(
      dashboard.body.find("<td>ShowSession</td><td class=\"long\">S+1</td><td>2</td><td>2</td>"),
      std::string::npos)
      << dashboard.body;
  const json requests = json::parse(service->Handle({"GET", "/requests.json", {}, "", "::1"}).body);
  EXPECT_EQ(requests["replaying"], "merchant.har");
  const json data = json::parse(service->Handle({"GET", "/dashboard.json", {}, "", "::1"}).body);
  EXPECT_EQ(data["replaying"], "merchant.har");
  EXPECT_EQ(data["replay"], json::parse(R"([{"request": "ShowSession", "sessionid": "S+1",
                                              "recorded": 2, "served": 2}])"));

  // A recording of many sessions is listed one page's worth at a time.
  json many = json::array();
  for (std::size_t i = 0; i <= kDashboardPageSize; ++i) {
    many.push_back(Entry(kCheckSessionPath, Check(kRecordedAccount, std::to_string(i)), 200, ""));
  }
  Replaying(Har(many));
  const json listed = json::parse(service->Handle({"GET", "/dashboard.json", {}, "", "::1"}).body);
  EXPECT_EQ(listed["replay"].size(), kDashboardPageSize);
  EXPECT_EQ(listed["replay_total"], kDashboardPageSize + 1);
}

}  // namespace
}  // namespace paydemo::sandbox
