#include "sandbox/pages/pages.h"

#include <cstdio>
#include <ctime>

#include "core/service_protocol.h"
#include "sandbox/pages/markup_writer.h"
#include "sandbox/store/session_store.h"

namespace paydemo::sandbox {
namespace {

constexpr std::string_view kSuffix = " \xE2\x80\x94 paydemo sandbox";  // " — paydemo sandbox"
constexpr std::string_view kBanner =
    "Development tool: this is the paydemo sandbox, a local stand-in for the payment service. "
    "It moves no money; use the test cards only.";
// No ">" in here: the writer would escape it, and a <style> element takes no entities.
constexpr std::string_view kStyle =
    "body{font-family:sans-serif;margin:1.5em;max-width:60em}"
    ".banner{background:#fff3cd;border:1px solid #e0c060;padding:.5em 1em}"
    ".error{color:#a00000;font-weight:bold}.notice{font-weight:bold}"
    "label{display:block;margin-top:.6em}input{display:block;font-size:1em;padding:.2em}"
    // The rule above would show what is marked hidden: the browser's own rule for it is weaker.
    "[hidden]{display:none!important}"
    ".required{color:#a00000}"
    "button{display:block;margin-top:1em;font-size:1.1em;padding:.3em 1.5em}"
    "table{border-collapse:collapse;max-width:100%}"
    "td,th{border:1px solid #ccc;padding:.2em .4em;text-align:left}"
    // A window narrower than the dashboard's seven columns gets smaller table text.
    "@media (max-width:720px){table{font-size:.85em}td,th{padding:.2em .25em}}"
    // IDs, references, addresses and links may break anywhere, so that the tables fit a narrow
    // window instead of making the page scroll sideways; headings and short values stay whole.
    ".long{overflow-wrap:anywhere}"
    // The request log's entries: bodies wrap rather than widen the page.
    "summary{cursor:pointer}pre{white-space:pre-wrap;overflow-wrap:anywhere;background:#f4f4f4;"
    "padding:.4em;margin:.3em 0}";

constexpr std::string_view kBeyondLoopback =
    "This sandbox listens on an address that other machines can reach: anyone who can reach it "
    "sees its dashboard and payer pages, and anyone who knows the demo password can arm "
    "failure scenarios and move its clock.";

}  // namespace

void BeyondLoopbackNotice(MarkupWriter& w, bool alert) {
  w.Start("p");
  w.Attribute("class", "error");
  if (alert) w.Attribute("role", "alert");
  w.Text(kBeyondLoopback);
  w.End();
}

// Leaves html and body open for the caller's content. A refreshSeconds above zero makes the
// browser reload the page at that interval; otherwise no refresh tag is written.
void BeginPage(MarkupWriter& w, std::string_view title, int refreshSeconds) {
  w.Raw("<!DOCTYPE html>\n");
  w.Start("html");
  // Attributes have to come directly after their Start: once text or a child element is written
  // the start tag is closed, libxml2 refuses the attribute, and the whole page fails.
  w.Attribute("lang", "en");
  w.Start("head");
  w.Start("meta");
  w.Attribute("charset", "utf-8");
  w.EndVoid();
  w.Start("meta");
  w.Attribute("name", "viewport");
  w.Attribute("content", "width=device-width, initial-scale=1");
  w.EndVoid();
  if (refreshSeconds > 0) {
    w.Start("meta");
    w.Attribute("http-equiv", "refresh");
    w.Attribute("content", std::to_string(refreshSeconds));
    w.EndVoid();
  }
  w.Element("title", std::string(title) + std::string(kSuffix));
  w.Element("style", kStyle);
  w.End();  // head
  w.Start("body");
  w.Start("p");
  w.Attribute("class", "banner");
  w.Text(kBanner);
  w.End();
}

// Expects only body and html to be open. If any step of the writer failed there is no document to
// return, so a bare page with just a title takes its place instead of half-written markup.
std::string EndPage(MarkupWriter& w) {
  w.End();  // body
  w.End();  // html
  auto page = w.Finish();
  return page ? *page : std::string("<!DOCTYPE html><title>paydemo sandbox</title>");
}

namespace {

// Every field of the card form is required; the mark says so before the form is refused, and
// aria-required says it to a screen reader (the "*" itself is hidden from it).
void Field(MarkupWriter& w, const char* id, std::string_view label, const char* autocomplete,
           const char* inputmode, int size, int maxlength, std::string_view value) {
  w.Start("label");
  w.Attribute("for", id);
  w.Text(label);
  w.Text(" ");
  w.Start("span");
  w.Attribute("class", "required");
  w.Attribute("aria-hidden", "true");
  w.Text("*");
  w.End();
  w.End();
  w.Input({.name = id,
           .id = id,
           .value = value,
           .autocomplete = autocomplete,
           .inputmode = inputmode ? inputmode : "",
           .size = size,
           .maxlength = maxlength,
           .required = true,
           .ariaRequired = true});
}

void Row(MarkupWriter& w, const std::vector<std::string>& cells, const char* tag = "td") {
  w.Start("tr");
  for (const auto& c : cells) w.Element(tag, c);
  w.End();
}

// The writer escapes `href` for the markup but does no URL encoding, so the caller has to pass a
// finished address.
void Link(MarkupWriter& w, std::string_view href, std::string_view text) {
  w.Start("a");
  w.Attribute("href", href);
  w.Text(text);
  w.End();
}

// A cell whose text may be one long word.
void StartLongCell(MarkupWriter& w) {
  // The cell stays open, so that the caller can put text or a link in it; the caller also has to
  // call End.
  w.Start("td");
  w.Attribute("class", "long");
}

void LongCell(MarkupWriter& w, std::string_view text) {
  StartLongCell(w);
  w.Text(text);
  w.End();
}

}  // namespace

// Division gives the whole units and the remainder the cents, padded to two digits: 1205 becomes
// "12.05" and 5 becomes "0.05". Expects zero or more, since the remainder of a negative amount has
// a minus sign of its own.
std::string FormatAmount(std::int64_t cents) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%02lld", static_cast<long long>(cents / 100),
                static_cast<long long>(cents % 100));
  return text;
}

// Reads a decimal amount into cents using integers only, so nothing is lost to rounding. "12.5"
// splits into "12" and "5" and gives 12 * 100 + 5 * 10 = 1250; "12." and ".05" are accepted as
// 1200 and 5. Signs, spaces, separators and a second point fail the digit checks and give nullopt.
std::optional<std::int64_t> ParseAmount(std::string_view text) {
  const auto point = text.find('.');
  // Without a point, find returns npos and substr takes the whole text.
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  // Twelve digits before the point keep the result below 10^14 cents, far inside 64 bits, so the
  // arithmetic below needs no overflow checks. A lone "." or an empty text has no digits at all
  // and is refused here.
  if (whole.size() > 12 || fraction.size() > 2 || (whole.empty() && fraction.empty())) {
    return std::nullopt;
  }
  std::int64_t cents = 0;
  for (char c : whole) {
    if (c < '0' || c > '9') return std::nullopt;
    cents = cents * 10 + (c - '0');
  }
  cents *= 100;
  // The first decimal counts tens of cents and the second single cents, so "5" adds 50 while "05"
  // adds 5.
  std::int64_t scale = 10;
  for (char c : fraction) {
    if (c < '0' || c > '9') return std::nullopt;
    cents += (c - '0') * scale;
    scale /= 10;
  }
  // Refuses zero in all its spellings, such as "0", "0.00" and ".0".
  if (cents <= 0) return std::nullopt;
  return cents;
}

// Shows the machine's local time to the second; the division drops the milliseconds. localtime_r
// fills a struct of this call's own, where localtime would share one between threads that render
// pages at once.
std::string FormatTime(std::int64_t msSinceEpoch) {
  const std::time_t seconds = static_cast<std::time_t>(msSinceEpoch / 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

std::string PayerPage(const SessionView& session, std::int32_t merchantClientId,
                      const PayerPageNotice& notice) {
  const std::string amount = FormatAmount(session.order.amountCents);
  MarkupWriter w(false, false);
  BeginPage(w, "Pay " + amount);
  w.Element("h1", "Pay " + amount);
  w.Start("table");
  Row(w, {"Merchant", "Demo merchant (client ID " + std::to_string(merchantClientId) + ")"});
  Row(w, {"Amount", amount});
  Row(w, {"Form", session.order.formname});
  Row(w, {"Reference", session.order.client_transref});
  w.End();
  if (!notice.text.empty()) {
    w.Start("p");
    w.Attribute("class", notice.isError ? "error" : "notice");
    w.Attribute("role", "alert");
    w.Text(notice.text);
    w.End();
  }
  w.Start("form");
  w.Attribute("method", "post");
  w.Attribute("action", kShowSessionPath);
  w.Attribute("accept-charset", "utf-8");
  w.Input({.name = "sessionid", .type = "hidden", .value = session.id});
  w.Start("p");
  w.Text("Every field is required (");
  w.Start("span");
  w.Attribute("class", "required");
  w.Text("*");
  w.End();
  w.Text(").");
  w.End();
  const PayerCardForm& typed = notice.typed;
  Field(w, "card_number", "Card number", "cc-number", "numeric", 23, 23, typed.number);
  Field(w, "exp_month", "Expiry month (MM)", "cc-exp-month", "numeric", 2, 2, typed.expMonth);
  Field(w, "exp_year", "Expiry year (YY or YYYY)", "cc-exp-year", "numeric", 4, 4, typed.expYear);
  Field(w, "cvv", "Security code (CVV)", "cc-csc", "numeric", 4, 4, {});
  Field(w, "name_on_card", "Name on card", "cc-name", nullptr, 30, 100, typed.name);
  w.Start("button");
  w.Attribute("type", "submit");
  w.Text("Pay " + amount);
  w.End();
  w.End();  // form
  w.Element("h2", "Test cards");
  w.Start("ul");
  w.Element("li", "4111 1111 1111 1111: approved.");
  w.Element("li", "4000 0000 0000 0002: declined; the payer may try again, three attempts in all.");
  w.Element("li",
            "4000 0000 0000 0119 (insufficient funds), 0127 (expired card), 0135 (lost or "
            "stolen), 0143 (do not honour), 0150 (CVV2 mismatch), 0168 (not allowed for "
            "this merchant): declined with that reason.");
  w.Element("li", "Any other number that passes the Luhn check: approved.");
  w.Element("li", "Any expiry date that has not passed, any 3-digit CVV (4 for American Express).");
  w.End();
  return EndPage(w);
}

// Puts the caller's content into the common page frame. `content` must be callable and must end
// each element it starts, or EndPage's two End calls close those elements instead of body and
// html.
std::string OwnPage(std::string_view title, const std::function<void(MarkupWriter&)>& content) {
  MarkupWriter w(false, false);
  BeginPage(w, title);
  content(w);
  return EndPage(w);
}

// A heading and one paragraph per string, all escaped as text; an empty list leaves the heading
// alone.
std::string MessagePage(std::string_view title, std::string_view heading,
                        const std::vector<std::string>& paragraphs) {
  MarkupWriter w(false, false);
  BeginPage(w, title);
  w.Element("h1", heading);
  for (const auto& p : paragraphs) w.Element("p", p);
  return EndPage(w);
}

// `sessions` holds a single page of them while `paging` describes the whole, so the heading of the
// sessions counts paging.totalSessions. The outbox has no paging: its heading counts the entries
// passed in.
std::string DashboardPage(const std::vector<SessionView>& sessions,
                          const std::vector<OutboxEntry>& outbox, std::string_view showSessionUrl,
                          const DashboardPaging& paging,
                          const std::function<void(MarkupWriter&)>& atTop) {
  MarkupWriter w(false, false);
  // The interval is repeated in the sentence below for the reader; the two have to change
  // together.
  BeginPage(w, "Dashboard", 3);
  w.Element("h1", "paydemo sandbox");
  w.Start("p");
  w.Text("Refreshes every 3 seconds. The same data as JSON: ");
  Link(w, "/dashboard.json", "/dashboard.json");
  w.Text(".");
  w.End();
  w.Start("p");
  w.Text("Every request the sandbox answered, with its reply: ");
  Link(w, "/requests", "Requests");
  w.Text(" (also as ");
  Link(w, "/requests.har", "HAR");
  w.Text(" and ");
  Link(w, "/requests.json", "JSON");
  w.Text(").");
  w.End();
  // Optional content above the tables, under the same rule as in OwnPage: it has to end what it
  // starts.
  if (atTop) atTop(w);

  w.Element("h2", "Sessions (" + std::to_string(paging.totalSessions) + ")");
  w.Start("table");
  Row(w, {"Created", "Session", "State", "Amount", "Form", "Reference", "Attempts"}, "th");
  for (const auto& s : sessions) {
    w.Start("tr");
    w.Element("td", FormatTime(s.createdMs));
    StartLongCell(w);
    Link(w, SessionPageAddress(showSessionUrl, s.id), s.id);
    w.End();
    w.Element("td", StateName(s.state));
    w.Element("td", FormatAmount(s.order.amountCents));
    LongCell(w, s.order.formname);
    LongCell(w, s.order.client_transref);
    w.Element("td", std::to_string(s.attempts));
    w.End();
  }
  w.End();
  // Pages count from 1, with newer sessions on lower numbers. On page 2 of 3 both links appear, to
  // /?page=1 and /?page=3, with a space between them; the first page has only "Older" and the last
  // only "Newer". A single page gets no line at all.
  if (paging.pages > 1) {
    w.Start("p");
    w.Text("Page " + std::to_string(paging.page) + " of " + std::to_string(paging.pages) + ". ");
    if (paging.page > 1) Link(w, "/?page=" + std::to_string(paging.page - 1), "Newer");
    if (paging.page > 1 && paging.page < paging.pages) w.Text(" ");
    if (paging.page < paging.pages) Link(w, "/?page=" + std::to_string(paging.page + 1), "Older");
    w.End();
  }

  w.Element("h2", "Outbox (" + std::to_string(outbox.size()) + ")");
  w.Element("p", "Messages that the service would have sent; nothing leaves this machine.");
  w.Start("table");
  Row(w, {"Time", "Channel", "To", "Message", "Link"}, "th");
  for (const auto& o : outbox) {
    w.Start("tr");
    w.Element("td", FormatTime(o.timeMs));
    w.Element("td", o.channel);
    LongCell(w, o.address);
    LongCell(w, o.message);
    StartLongCell(w);
    Link(w, o.link, o.link);
    // Ends the cell that StartLongCell left open; the End after it closes the row.
    w.End();
    w.End();
  }
  w.End();
  return EndPage(w);
}

}  // namespace paydemo::sandbox
