#pragma once
// A PosWindow for driving a whole payment flow in a test: every control's state in maps keyed by
// its objectName (a key that names no control of that kind throws), a virtual tick count that
// only WaitForEvents moves, and actions scripted to run inside the n-th wait (a click during a
// monitor pause) or when a message box is shown.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "window/pos_window.h"

namespace paydemo::testing {

class ScriptedWindow : public PosWindow {
 public:
  ScriptedWindow() {
    captions = {{"ApprovedText", ""},
                {"CompletedText", "no"},
                {"ID", ""},
                {"Label14", "(Dont' return intermediate decline information)"}};
    texts = {{"Amount", "1.00"}, {"Email", ""}, {"Phone", ""}, {"WaitSeconds", "30"}};
    comboTexts = {{"Combo1", "POS_demo_form1"}, {"Combo2", "Yes"}};
    comboSelected = {{"Combo2", "Yes"}};
    checked = {{"Check1", true}};
  }

  // --- state a test sets and reads ---
  std::map<std::string, std::string> captions, texts, comboTexts, comboSelected;
  std::map<std::string, bool> checked;
  std::set<std::string> enabledButtons;
  std::vector<std::string> messages;   // every box shown, in order
  std::vector<std::string> navigated;  // WebBrowser1
  std::vector<std::string> opened;     // default browser
  std::vector<std::string> log;  // "message:...", "navigate:...", "open:...", "caption:ID=..."
  std::uint32_t tick = 1000;     // set near 0xFFFFFFFF to cross a wrap
  int waits = 0;                 // WaitForEvents calls so far
  int processed = 0;             // ProcessPendingEvents calls so far
  int blockingCalls = 0;         // RunBlockingCall calls so far
  bool closed = false;

  // Runs `action` inside the n-th WaitForEvents call (1-based), before the clock moves.
  void AtWait(int n, std::function<void()> action) { atWait_[n].push_back(std::move(action)); }
  // Runs `action` when the n-th message box (1-based) is shown, before it is recorded.
  void AtMessage(int n, std::function<void()> action) {
    atMessage_[n].push_back(std::move(action));
  }
  void Close() { closed = true; }

  // --- PosWindow ---
  void ShowMessage(const std::string& text) override {
    if (closed) return;
    const int n = static_cast<int>(messages.size()) + 1;
    RunAll(atMessage_, n);
    if (closed) return;
    messages.push_back(text);
    log.push_back("message:" + text);
  }
  void SetCaption(LabelId label, const std::string& text) override {
    const std::string name = Known(label);
    captions[name] = text;
    log.push_back("caption:" + name + "=" + text);
  }
  std::string Caption(LabelId label) override { return captions[Known(label)]; }
  std::string Text(TextBoxId box) override { return texts[Known(box)]; }
  std::string ComboText(ComboId combo) override { return comboTexts[Known(combo)]; }
  std::string ComboSelectedItem(ComboId combo) override { return comboSelected[Known(combo)]; }
  bool IsChecked(CheckBoxId box) override { return checked[Known(box)]; }
  void EnableButton(ButtonId button) override {
    const std::string name = Known(button);
    enabledButtons.insert(name);
    log.push_back("enable:" + name);
  }
  void Navigate(const std::string& url) override {
    navigated.push_back(url);
    log.push_back("navigate:" + url);
  }
  void OpenInDefaultBrowser(const std::string& url) override {
    opened.push_back(url);
    log.push_back("open:" + url);
  }
  void ProcessPendingEvents() override { ++processed; }
  void WaitForEvents(std::uint32_t milliseconds) override {
    if (closed) return;
    ++waits;
    RunAll(atWait_, waits);
    if (closed) return;
    tick += milliseconds;  // wraps like the real count
  }
  std::uint32_t TickCount() override { return tick; }
  bool IsClosed() override { return closed; }
  // The call runs here, at once: a scripted flow has no window to keep alive meanwhile.
  void RunBlockingCall(const std::function<void()>& call) override {
    ++blockingCalls;
    call();
  }

 private:
  // A state entry under a name Form1 has no control of that kind for (a misspelt key in a test)
  // would be read by nothing, and the flow would run on "" as if the test had set nothing: the
  // first call of the logic throws instead.
  template <class Id, class Keys>
  static void RequireKnownNames(const Keys& keys) {
    const auto& names = ControlNames<Id>::names;
    for (const auto& entry : keys) {
      const std::string& name = KeyOf(entry);
      if (std::find(names.begin(), names.end(), name) == names.end()) {
        throw std::invalid_argument(std::string("ScriptedWindow: Form1 has no ") +
                                    ControlNames<Id>::kind + " \"" + name + "\"");
      }
    }
  }
  static const std::string& KeyOf(const std::string& key) { return key; }
  template <class Value>
  static const std::string& KeyOf(const std::pair<const std::string, Value>& entry) {
    return entry.first;
  }
  template <class Id>
  std::string Known(Id id) const {
    RequireKnownNames<LabelId>(captions);
    RequireKnownNames<TextBoxId>(texts);
    RequireKnownNames<ComboId>(comboTexts);
    RequireKnownNames<ComboId>(comboSelected);
    RequireKnownNames<CheckBoxId>(checked);
    RequireKnownNames<ButtonId>(enabledButtons);
    return std::string(ObjectName(id));
  }

  using Actions = std::map<int, std::vector<std::function<void()>>>;
  static void RunAll(Actions& actions, int n) {
    auto it = actions.find(n);
    if (it == actions.end()) return;
    auto run = std::move(it->second);
    actions.erase(it);
    for (auto& action : run) action();
  }
  Actions atWait_, atMessage_;
};

}  // namespace paydemo::testing
