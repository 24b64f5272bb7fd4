#include "sandbox/pages/scenario_page.h"

#include <nlohmann/json.hpp>
#include <string_view>

#include "sandbox/pages/markup_writer.h"
#include "sandbox/pages/pages.h"

namespace paydemo::sandbox {
namespace {

// The label of the control named `name`; returns the id that ties the two together.
std::string Label(MarkupWriter& w, const char* name, const char* label) {
  std::string id = std::string("f_") + name;
  w.Start("label");
  w.Attribute("for", id);
  w.Text(label);
  w.End();
  return id;
}

void LabelledInput(MarkupWriter& w, const char* name, const char* label, const char* type,
                   std::string_view value = {}) {
  const std::string id = Label(w, name, label);
  w.Input({.name = name, .type = type, .id = id, .value = value});
}

void Hidden(MarkupWriter& w, const char* name, std::string_view value) {
  w.Input({.name = name, .type = "hidden", .value = value});
}

void StartForm(MarkupWriter& w, const char* action, const std::string& csrf) {
  w.Start("form");
  w.Attribute("method", "post");
  w.Attribute("action", "/scenarios");
  Hidden(w, "action", action);
  Hidden(w, "csrf", csrf);
}

void EndForm(MarkupWriter& w, const std::string& button, const char* passwordId) {
  const std::string id = std::string("password_") + passwordId;
  // A password field without an account name beside it makes browsers guess one from the
  // form's other fields (a count, a session ID) and complain on the console; the secret belongs
  // to the sandbox, so that is the name given, hidden, for password managers.
  w.Input({.name = "username",
           .type = "text",
           .value = "paydemo sandbox",
           .autocomplete = "username",
           .hidden = true});
  w.Start("label");
  w.Attribute("for", id);
  w.Text("Demo password or control token");
  w.End();
  w.Input({.name = "password",
           .type = "password",
           .id = id,
           .autocomplete = "current-password",
           .required = true});
  w.Start("button");
  w.Attribute("type", "submit");
  w.Text(button);
  w.End();
  w.End();  // form
}

void Select(MarkupWriter& w, const char* name, const char* label,
            const std::vector<std::pair<std::string, std::string>>& options) {
  const std::string id = Label(w, name, label);
  w.Start("select");
  w.Attribute("id", id);
  w.Attribute("name", name);
  for (const auto& [value, text] : options) {
    w.Start("option");
    w.Attribute("value", value);
    w.Text(text);
    w.End();
  }
  w.End();
}

// The table of what is armed now.
void ArmedScenarios(MarkupWriter& w, const std::vector<ArmedScenarioRow>& armed) {
  w.Element("h2", "Armed now (" + std::to_string(armed.size()) + ")");
  if (armed.empty()) {
    w.Element("p", "None: every request is served normally.");
    return;
  }
  w.Start("table");
  w.Start("tr");
  for (const char* h : {"#", "Fault", "Operation", "Session", "From", "Requests left", "Seconds",
                        "Chance", "Description"})
    w.Element("th", h);
  w.End();
  for (const auto& s : armed) {
    w.Start("tr");
    w.Element("td", std::to_string(s.id));
    w.Element("td", s.fault);
    w.Element("td", s.operation.empty() ? "any" : s.operation);
    w.Start("td");
    w.Attribute("class", "long");
    w.Text(s.sessionId.empty() ? "any" : s.sessionId);
    w.End();
    w.Element("td", s.from.empty() ? "any" : s.from);
    w.Element("td", std::to_string(s.remaining));
    w.Element("td", s.secondsMax > s.seconds
                        ? std::to_string(s.seconds) + " to " + std::to_string(s.secondsMax)
                        : std::to_string(s.seconds));
    // As the control API writes it, so that a chance reads the same on the page and in JSON.
    w.Element("td", nlohmann::json(s.probability).dump());
    w.Start("td");
    w.Attribute("class", "long");
    w.Text(s.description);
    w.End();
    w.End();
  }
  w.End();
}

// The forms that arm and disarm scenarios and move the clock, each with the page's token.
void ScenarioForms(MarkupWriter& w, const ScenarioPageView& view) {
  const std::string& csrf = view.csrf;
  w.Element("h2", "Arm a scenario");
  StartForm(w, "arm", csrf);
  Select(w, "fault", "Fault", view.faults);
  std::vector<std::pair<std::string, std::string>> operations = {{"", "Any operation"}};
  for (const auto& op : view.operations) operations.emplace_back(op, op);
  Select(w, "operation", "Operation", operations);
  LabelledInput(w, "sessionid", "Only for this session ID (empty: any session)", "text");
  LabelledInput(w, "from", "Only for this client address (empty: any client)", "text");
  LabelledInput(w, "count", "For the next N requests (connections, for the tls_ and tcp_ faults)",
                "number", "1");
  LabelledInput(w, "seconds", "Seconds (delay, trickle, tls_stall)", "number", "5");
  LabelledInput(w, "seconds_max",
                "Up to this many seconds, drawn each time (empty: always Seconds)", "number");
  LabelledInput(w, "probability", "Chance of each hit, more than 0 and at most 1 (empty: 1)",
                "text");
  LabelledInput(w, "seed", "Seed of the draws, for the same hits again (empty: none)", "number");
  LabelledInput(w, "description", "Description (fail)", "text");
  EndForm(w, "Arm", "arm");

  w.Element("h2", "Disarm");
  StartForm(w, "clear", csrf);
  EndForm(w, "Disarm every scenario", "clear");

  w.Element("h2", "Test clock");
  const TestClockView& clock = view.clock;
  const std::string life = std::to_string(view.lifeMinutes);
  w.Element("p", "The sandbox's clock is " + std::to_string(clock.aheadMinutes) +
                     " min ahead of real time and " + (clock.frozen ? "frozen at " : "reads ") +
                     clock.now + ". Sessions expire " + life +
                     " min after they were created; on a frozen clock none does until it is "
                     "moved or unfrozen.");
  StartForm(w, "clock", csrf);
  LabelledInput(w, "minutes", "Advance by N minutes", "number", "1");
  w.Element("p", "A minute ages every session by a minute. " + life +
                     " minutes (an hour) or more expires every session open now; the page asks "
                     "before it does that.");
  EndForm(w, "Advance the clock", "clock");
  StartForm(w, "clock_set", csrf);
  // Its own id: two inputs named "minutes" on one page need two labels.
  const std::string id = Label(w, "set_minutes", "Set the offset to N minutes (0: real time)");
  w.Input({.name = "minutes", .type = "number", .id = id, .value = "0", .min = "0"});
  EndForm(w, "Set the clock", "clock_set");
  StartForm(w, clock.frozen ? "clock_unfreeze" : "clock_freeze", csrf);
  EndForm(w, clock.frozen ? "Unfreeze the clock" : "Freeze the clock", "clock_freeze");
}

// The second step of a move of the clock that would expire every session.
void ConfirmClockForm(MarkupWriter& w, const std::string& csrf, long long minutes) {
  StartForm(w, "clock", csrf);
  Hidden(w, "minutes", std::to_string(minutes));
  Hidden(w, "confirm", "yes");
  EndForm(w,
          "Advance the clock by " + std::to_string(minutes) + " minutes and expire every session",
          "confirm");
}

// What picks a scenario with no setup at all: magic amounts and declining test cards.
void WithoutSetup(MarkupWriter& w, const ScenarioPageView& view) {
  w.Element("h2", "Without setup");
  w.Element("p",
            "A CreateSession amount whose cents are one of these picks a scenario for "
            "that session:");
  w.Start("ul");
  for (const auto& m : view.magicAmounts) {
    w.Element("li", "." + std::to_string(m.cents) + ": " + m.fault + " (" + m.summary + ")");
  }
  w.End();
  w.Element("p", "Payer test cards that are declined, each with its reason:");
  w.Start("ul");
  for (const auto& c : view.decliningCards) w.Element("li", c.number + ": " + c.reason);
  w.End();
}

}  // namespace

std::string ScenariosPage(const ScenarioPageView& view) {
  return OwnPage("Failure scenarios", [&](MarkupWriter& w) {
    w.Element("h1", "Failure scenarios and the test clock");
    // Not an alert here: the notice below is the one that the page was sent for.
    if (view.beyondLoopback) BeyondLoopbackNotice(w, false);
    if (!view.notice.empty()) {
      w.Start("p");
      w.Attribute("class", view.noticeIsError ? "error" : "notice");
      w.Attribute("role", "alert");
      w.Text(view.notice);
      w.End();
    }
    if (view.confirmMinutes > 0) ConfirmClockForm(w, view.csrf, view.confirmMinutes);
    w.Start("p");
    w.Start("a");
    w.Attribute("href", "/");
    w.Text("Back to the dashboard");
    w.End();
    w.End();

    ArmedScenarios(w, view.armed);
    ScenarioForms(w, view);
    WithoutSetup(w, view);
  });
}

void ScenarioSummary(MarkupWriter& w, std::size_t armed, const TestClockView& clock) {
  w.Start("p");
  w.Text("Failure scenarios armed: " + std::to_string(armed) + "; test clock ahead by " +
         std::to_string(clock.aheadMinutes) + " min" + (clock.frozen ? ", frozen at " : ", now ") +
         clock.now + ". ");
  w.Start("a");
  w.Attribute("href", "/scenarios");
  w.Text("Arm a failure scenario or move the clock");
  w.End();
  w.Text(".");
  w.End();
}

}  // namespace paydemo::sandbox
