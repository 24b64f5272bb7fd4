/*
 * Renders one page of logged requests three ways: as HTML for a person, as JSON for scripts and as
 * a HAR document for other tools. The caller selects the entries and the paging; the functions
 * here only read them. Small helpers shared by the views word the status, the duration, the
 * upstream call and the note on a shortened body, so that a request is described alike wherever it
 * appears. The HTML and the JSON keep the order of the entries, while the HAR walks them
 * backwards.
 */
#include "sandbox/pages/request_views.h"

#include <algorithm>
#include <boost/beast/http/status.hpp>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "core/form_encode.h"
#include "core/har_log.h"
#include "core/plain_text.h"
#include "sandbox/pages/markup_writer.h"
#include "sandbox/pages/pages.h"

#ifndef PAYDEMO_VERSION
// Applies when the build defines no version. The value ends up as the creator's version in the
// HAR.
#define PAYDEMO_VERSION "0"
#endif

namespace paydemo::sandbox {
namespace {

using nlohmann::json;

// Splits at the first '?': "/requests?page=2" gives "page=2", and a target without one gives an
// empty view. The result points into `target`, so it must not outlive that string.
std::string_view QueryOf(std::string_view target) {
  const auto question = target.find('?');
  return question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
}

// 404 gives "Not Found". The cast is fine for a code that the enum doesn't name: Beast then
// returns a placeholder text instead of failing. The text is copied by pointer and length because
// Beast's string view type need not be the standard one.
std::string StatusText(int status) {
  const auto reason =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  return std::string(reason.data(), reason.size());
}

// Rounds to one decimal: 12.34 gives "12.3 ms". snprintf cuts an extremely large value to the
// buffer rather than writing past it.
std::string Milliseconds(double ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms", ms);
  return text;
}

// A recording sandbox's call to the service, in a HAR's own terms: the same timings as the
// client's side, here for the sandbox as the service's client.
json UpstreamJson(const UpstreamLeg& leg) {
  const UpstreamTimings& t = leg.timings;
  // In a HAR, -1 marks a phase that does not apply, but only for blocked, dns, connect and ssl;
  // send, wait and receive must not be negative. So a dns of -1 goes out as it is, while a wait of
  // -1 becomes 0.
  json out = {{"url", leg.url},
              {"status", leg.status},
              {"time", t.total},
              {"timings",
               {{"blocked", -1},
                {"dns", t.dns},
                {"connect", t.connect},
                {"ssl", t.ssl},
                {"send", t.send < 0 ? 0 : t.send},
                {"wait", t.wait < 0 ? 0 : t.wait},
                {"receive", t.receive < 0 ? 0 : t.receive}}}};
  if (!leg.failure.empty()) out["failure"] = leg.failure;
  return out;
}

std::string UpstreamSummary(const UpstreamLeg& leg) {
  return (leg.failure.empty() ? std::to_string(leg.status) + " " + StatusText(leg.status)
                              : leg.failure) +
         " (" + leg.url + ", " + Milliseconds(leg.timings.total) + ")";
}

// Compares the size on the wire with the bytes held: 5000 received and 1000 kept reads "cut to the
// first 1000 of 5000 bytes". An empty result means that the body is whole. The test for a reply
// with nothing kept has to come first, or such a reply would be reported as cut to 0 bytes. A
// request body with nothing kept does get that wording.
std::string BodyNote(const LoggedRequest& r, bool reply) {
  const std::size_t size = reply ? r.replySize : r.requestSize;
  const std::size_t kept = reply ? r.replyBody.size() : r.requestBody.size();
  if (reply && kept == 0 && size > 0) return "not kept: the log's own views would hold the log";
  if (kept < size) {
    return "cut to the first " + std::to_string(kept) + " of " + std::to_string(size) + " bytes";
  }
  return "";
}

// Writes one row and relies on the caller to have a table open. The facts about a request and its
// form fields both use it.
void Fact(MarkupWriter& w, std::string_view name, std::string_view value) {
  w.Start("tr");
  w.Element("th", name);
  w.Start("td");
  w.Attribute("class", "long");
  w.Text(value);
  w.End();
  w.End();
}

// The heading gives the full size even when less was kept, and the note below it explains the gap.
// A reply of 0 bytes gets the heading alone.
void Body(MarkupWriter& w, const LoggedRequest& r, bool reply) {
  const std::string& type = reply ? r.replyType : r.requestType;
  const std::string& body = reply ? r.replyBody : r.requestBody;
  const std::size_t size = reply ? r.replySize : r.requestSize;
  std::string heading = reply ? "Reply" : "Request body";
  heading += " (" + std::to_string(size) + " bytes" + (type.empty() ? "" : ", " + type) + ")";
  w.Element("h3", heading);
  if (const std::string note = BodyNote(r, reply); !note.empty()) w.Element("p", note);
  if (!body.empty()) w.Element("pre", XmlSafeText(body));
}

}  // namespace

// The heading and the page links rely on `paging`, the list on `log`, and nothing here checks one
// against the other, so the caller must fill both from the same query.
std::string RequestsPage(const RequestLog::Page& log, const RequestsPaging& paging,
                         std::string_view replaying) {
  MarkupWriter w(false, false);
  BeginPage(w, "Requests");
  w.Element("h1", "Requests (" + std::to_string(paging.total) + ")");
  if (!replaying.empty()) {
    w.Start("p");
    w.Attribute("class", "notice");
    w.Text("replaying " + std::string(replaying));
    w.End();
  }
  w.Start("p");
  w.Text(
      "The last requests the sandbox answered, newest first; open one for what came and what "
      "went back. Passwords, card numbers (but their last four digits) and security codes are "
      "masked. As a file: ");
  w.Start("a");
  w.Attribute("href", "/requests.har?page=" + std::to_string(paging.page));
  w.Text("HAR");
  w.End();
  w.Text(", ");
  w.Start("a");
  w.Attribute("href", "/requests.json?page=" + std::to_string(paging.page));
  w.Text("JSON");
  w.End();
  w.Text(". ");
  w.Start("a");
  w.Attribute("href", "/");
  w.Text("Back to the dashboard");
  w.End();
  w.Text(".");
  w.End();
  for (const LoggedRequest& r : log.entries) {
    w.Start("details");
    w.Start("summary");
    // One line that reads in order: when, what, how it went.
    constexpr std::string_view kDot = " \xC2\xB7 ";  // " · "
    // Optional parts bring their own separator, so a missing one leaves no double dot. The line
    // only flags that a request was not in the recording; the table below spells out the
    // difference.
    std::string summary = FormatTime(r.timeMs);
    summary.append(kDot).append(r.method + " " + r.target).append(kDot);
    summary += std::to_string(r.status);
    if (!r.operation.empty()) summary.append(kDot).append(r.operation);
    summary.append(kDot).append(Milliseconds(r.durationMs));
    if (!r.difference.empty()) summary.append(kDot).append("not in the recording");
    if (!r.fault.empty()) summary.append(kDot).append("failure scenario ").append(r.fault);
    w.Text(summary);
    w.End();
    w.Start("table");
    Fact(w, "Time", FormatTime(r.timeMs));
    Fact(w, "Client", r.peer);
    Fact(w, "Request", r.method + " " + r.target);
    Fact(w, "Operation", r.operation);
    Fact(w, "Status", std::to_string(r.status) + " " + StatusText(r.status));
    Fact(w, "Duration", Milliseconds(r.durationMs));
    Fact(w, "Failure scenario", r.fault.empty() ? "none" : r.fault);
    if (!r.difference.empty()) Fact(w, "Not in the recording", r.difference);
    if (r.upstream) Fact(w, "Service", UpstreamSummary(*r.upstream));
    w.End();
    // The decoded fields come in addition to the raw body, which follows in its own block.
    if (!r.form.empty()) {
      w.Element("h3", "Form");
      w.Start("table");
      w.Start("tr");
      w.Element("th", "Field");
      w.Element("th", "Value");
      w.End();
      for (const auto& [name, value] : r.form) Fact(w, name, value);
      w.End();
    }
    // A request without a body gets no section, whereas the reply is always shown, so that an
    // empty one is visible as 0 bytes.
    if (r.requestSize > 0) Body(w, r, false);
    Body(w, r, true);
    w.End();  // details
  }
  if (paging.pages > 1) {
    w.Start("p");
    w.Text("Page " + std::to_string(paging.page) + " of " + std::to_string(paging.pages) + ". ");
    if (paging.page > 1) {
      w.Start("a");
      w.Attribute("href", "/requests?page=" + std::to_string(paging.page - 1));
      w.Text("Newer");
      w.End();
      w.Text(" ");
    }
    if (paging.page < paging.pages) {
      w.Start("a");
      w.Attribute("href", "/requests?page=" + std::to_string(paging.page + 1));
      w.Text("Older");
      w.End();
    }
    w.End();
  }
  return EndPage(w);
}

std::string RequestsJson(const RequestLog::Page& log, const RequestsPaging& paging,
                         std::string_view replaying) {
  json list = json::array();
  for (const LoggedRequest& r : log.entries) {
    // A list of name and value pairs rather than an object keyed by name, which could not hold a
    // field that was sent twice.
    json form = json::array();
    for (const auto& [name, value] : r.form) form.push_back({{"name", name}, {"value", value}});
    // The reply's note is always present, "" for a whole body. The request has no note, so a
    // reader compares its size with the length of its body.
    list.push_back({
        {"seq", r.seq},
        {"time_ms", r.timeMs},
        {"client", r.peer},
        {"method", r.method},
        {"target", r.target},
        {"operation", r.operation},
        {"status", r.status},
        {"duration_ms", r.durationMs},
        {"request",
         {{"content_type", r.requestType},
          {"size", r.requestSize},
          {"body", r.requestBody},
          {"form", std::move(form)}}},
        {"reply",
         {{"content_type", r.replyType},
          {"size", r.replySize},
          {"body", r.replyBody},
          {"note", BodyNote(r, true)}}},
    });
    // Always there, so that a script sees at once whether a fault hit: "" when none did.
    list.back()["fault"] = r.fault;
    // back() is the entry just pushed, so these additions must stay after the push_back and inside
    // the loop.
    if (!r.difference.empty()) list.back()["difference"] = r.difference;
    if (r.upstream) list.back()["upstream"] = UpstreamJson(*r.upstream);
  }
  json doc{{"requests", std::move(list)},
           {"page", paging.page},
           {"pages", paging.pages},
           {"total", paging.total}};
  if (!replaying.empty()) doc["replaying"] = replaying;
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Takes no paging because the format has no place for it: the document simply holds the entries it
// was given. `baseUrl` is put straight before each target, so it should not end in a slash when
// targets start with one.
std::string RequestsHar(const RequestLog::Page& log, std::string_view baseUrl) {
  json entries = json::array();
  for (auto it = log.entries.rbegin(); it != log.entries.rend(); ++it) {
    const LoggedRequest& r = *it;
    json query = json::array();
    // The target "/requests?page=2" yields one pair, "page" and "2"; without a query the list
    // stays empty but is still written, as HAR requires the key.
    for (const auto& [name, value] : DecodeFormFields(QueryOf(r.target), nullptr)) {
      query.push_back({{"name", name}, {"value", value}});
    }
    // The only header taken from the log is the content type, added below when there was one.
    // headersSize is -1, HAR's value for "not known", and bodySize is what was received, not what
    // was kept.
    json request = {
        {"method", r.method},        {"url", std::string(baseUrl) + r.target},
        {"httpVersion", "HTTP/1.1"}, {"cookies", json::array()},
        {"headers", json::array()},  {"queryString", std::move(query)},
        {"headersSize", -1},         {"bodySize", r.requestSize},
    };
    if (!r.requestType.empty()) {
      request["headers"].push_back({{"name", "Content-Type"}, {"value", r.requestType}});
    }
    // postData is optional in HAR, so a request without a body has none. The text may be
    // shortened, in which case the comment says by how much.
    if (r.requestSize > 0) {
      json params = json::array();
      for (const auto& [name, value] : r.form) params.push_back({{"name", name}, {"value", value}});
      request["postData"] = {{"mimeType", r.requestType}, {"text", r.requestBody}};
      if (!params.empty()) request["postData"]["params"] = std::move(params);
      if (const auto note = BodyNote(r, false); !note.empty()) {
        request["postData"]["comment"] = note;
      }
    }
    // The size is that of the whole reply, while the text holds just what was kept; the two differ
    // for a body that was cut.
    json content = {{"size", r.replySize}, {"mimeType", r.replyType}, {"text", r.replyBody}};
    if (const auto note = BodyNote(r, true); !note.empty()) content["comment"] = note;
    json response = {
        {"status", r.status},        {"statusText", StatusText(r.status)},
        {"httpVersion", "HTTP/1.1"}, {"cookies", json::array()},
        {"headers", json::array()},  {"content", std::move(content)},
        {"redirectURL", ""},         {"headersSize", -1},
        {"bodySize", r.replySize},
    };
    if (!r.replyType.empty()) {
      response["headers"].push_back({{"name", "Content-Type"}, {"value", r.replyType}});
    }
    // The sandbox sees its requests whole and its answers handed over: all of its time is the
    // wait, and the phases on the client's side are not known here.
    json timings = {{"blocked", -1}, {"dns", -1}, {"connect", -1},
                    {"ssl", -1},     {"send", 0}, {"wait", r.durationMs},
                    {"receive", 0}};
    // `time` has to equal the sum of the phases, leaving out those at -1. With a duration of 12.5
    // that is 0 + 12.5 + 0, so a change to the timings above must keep this sum. Names with a
    // leading underscore are HAR's way to carry custom fields, which other readers ignore.
    entries.push_back({
        {"startedDateTime",
         HarDateTime(std::chrono::system_clock::time_point(std::chrono::milliseconds(r.timeMs)))},
        {"time", r.durationMs},
        {"request", std::move(request)},
        {"response", std::move(response)},
        {"cache", json::object()},
        {"timings", std::move(timings)},
        {"_clientAddress", r.peer},
        {"_operation", r.operation},
    });
    // Unlike in the JSON view, the fault is left out when there was none.
    if (!r.fault.empty()) entries.back()["_fault"] = r.fault;
    if (!r.difference.empty()) entries.back()["_notInRecording"] = r.difference;
    if (r.upstream) entries.back()["_upstream"] = UpstreamJson(*r.upstream);
  }
  // The outer braces hold a single pair, which the JSON library reads as an object with the one
  // key "log", the root that HAR prescribes.
  const json doc = {{"log",
                     {{"version", "1.2"},
                      {"creator", {{"name", "paydemo_sandbox"}, {"version", PAYDEMO_VERSION}}},
                      {"entries", std::move(entries)}}}};
  // Logged bodies can hold arbitrary bytes, and a single invalid UTF-8 sequence would otherwise
  // make dump throw and lose the whole export.
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace paydemo::sandbox
