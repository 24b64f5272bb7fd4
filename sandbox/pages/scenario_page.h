#pragma once
// The scenario page (/scenarios), where a person arms failure scenarios, disarms them and moves
// the test clock, and the dashboard's line that leads there. The service says what is armed and
// which choices there are; the page knows no faults of its own.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace paydemo::sandbox {

class MarkupWriter;

struct TestClockView {
  long long aheadMinutes = 0;  // of real time
  bool frozen = false;
  std::string now;  // the sandbox's time, as the page shows it
};

// One armed scenario, a row of the page's table.
struct ArmedScenarioRow {
  std::uint64_t id = 0;
  std::string fault;      // its name, "http_500"
  std::string operation;  // "" for any
  std::string sessionId;  // "" for any
  std::string from;       // a client address; "" for any
  int remaining = 0;
  int seconds = 0;
  int secondsMax = 0;  // above `seconds`: drawn from the range each time
  double probability = 1.0;
  std::string description;  // "" for the faults that send none
};

// What picks a scenario with no setup at all: an amount whose cents name a fault, a test card
// that declines.
struct MagicAmountLine {
  int cents = 0;
  std::string fault, summary;
};
struct DecliningCardLine {
  std::string number, reason;
};

struct ScenarioPageView {
  std::string csrf;  // the token every form sends back
  bool beyondLoopback = false;
  std::string notice;  // "" for none
  bool noticeIsError = false;
  // Above 0: the page asks to confirm a move of the clock by this many minutes.
  long long confirmMinutes = 0;
  std::vector<ArmedScenarioRow> armed;
  std::vector<std::pair<std::string, std::string>> faults;  // value and caption of each choice
  std::vector<std::string> operations;                      // the choices besides any operation
  TestClockView clock;
  long long lifeMinutes = 0;  // of a session
  std::vector<MagicAmountLine> magicAmounts;
  std::vector<DecliningCardLine> decliningCards;
};

std::string ScenariosPage(const ScenarioPageView& view);

// What the dashboard says of the armed scenarios and the clock, with a link to change them.
void ScenarioSummary(MarkupWriter& w, std::size_t armed, const TestClockView& clock);

}  // namespace paydemo::sandbox
