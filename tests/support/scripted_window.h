#pragma once
// A PosWindow for driving a whole payment flow in a test: every control's state in maps keyed by
// the control's enum (a control of the wrong kind does not compile, and a value outside its enum
// throws), a virtual tick count that only WaitForEvents moves, and actions scripted to run inside
// the n-th wait (a click during a monitor pause) or when a message box is shown.

#include <cstddef>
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
    captions = {{LabelId::ApprovedText, ""},
                {LabelId::CompletedText, "no"},
                {LabelId::ID, ""},
                {LabelId::Label14, "(Dont' return intermediate decline information)"}};
    texts = {{TextBoxId::Amount, "1.00"},
             {TextBoxId::Email, ""},
             {TextBoxId::Phone, ""},
             {TextBoxId::WaitSeconds, "30"}};
    comboTexts = {{ComboId::Combo1, "POS_demo_form1"}, {ComboId::Combo2, "Yes"}};
    comboSelected = {{ComboId::Combo2, "Yes"}};
    checked = {{CheckBoxId::Check1, true}};
  }

  // --- state a test sets and reads ---
  std::map<LabelId, std::string> captions;
  std::map<TextBoxId, std::string> texts;
  std::map<ComboId, std::string> comboTexts, comboSelected;
  std::map<CheckBoxId, bool> checked;
  std::set<ButtonId> enabledButtons;
  std::vector<std::string> messages;   // every box shown, in order
  std::vector<std::string> navigated;  // WebBrowser1
  std::vector<std::string> opened;     // default browser
  std::vector<std::string> log;  // "message:...", "navigate:...", "open:...", "caption:ID=..."
  std::uint32_t tick = 1000;     // set near 0xFFFFFFFF to cross a wrap
  int waits = 0;                 // WaitForEvents calls so far
  int processed = 0;             // ProcessPendingEvents calls so far
  int blockingCalls = 0;         // RunBlockingCall calls so far
  int browserWaits = 0;          // WaitForDefaultBrowser calls so far
  // Runs inside each WaitForDefaultBrowser call: the operator closing the failure box, or not.
  std::function<void()> atBrowserWait;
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
    captions[label] = text;
    log.push_back("caption:" + name + "=" + text);
  }
  std::string Caption(LabelId label) override { return captions[Checked(label)]; }
  std::string Text(TextBoxId box) override { return texts[Checked(box)]; }
  std::string ComboText(ComboId combo) override { return comboTexts[Checked(combo)]; }
  std::string ComboSelectedItem(ComboId combo) override { return comboSelected[Checked(combo)]; }
  bool IsChecked(CheckBoxId box) override { return checked[Checked(box)]; }
  void EnableButton(ButtonId button) override {
    const std::string name = Known(button);
    enabledButtons.insert(button);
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
  void WaitForDefaultBrowser() override {
    ++browserWaits;
    if (atBrowserWait) atBrowserWait();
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
  // A state entry under a value outside its enum (a cast in a test) would be read by nothing, and
  // the flow would run on "" as if the test had set nothing: the first call of the logic throws
  // instead.
  template <class Id, class Keys>
  static void RequireKnown(const Keys& keys) {
    for (const auto& entry : keys) {
      const Id id = KeyOf(entry);
      if (static_cast<std::size_t>(id) >= ControlNames<Id>::names.size()) {
        throw std::invalid_argument(std::string("ScriptedWindow: Form1 has no ") +
                                    ControlNames<Id>::kind + " " +
                                    std::to_string(static_cast<int>(id)));
      }
    }
  }
  template <class Id>
  static Id KeyOf(Id key) {
    return key;
  }
  template <class Id, class Value>
  static Id KeyOf(const std::pair<const Id, Value>& entry) {
    return entry.first;
  }
  template <class Id>
  Id Checked(Id id) const {
    Known(id);
    return id;
  }
  // The objectName of `id`, once every key set so far has been checked.
  template <class Id>
  std::string Known(Id id) const {
    RequireKnown<LabelId>(captions);
    RequireKnown<TextBoxId>(texts);
    RequireKnown<ComboId>(comboTexts);
    RequireKnown<ComboId>(comboSelected);
    RequireKnown<CheckBoxId>(checked);
    RequireKnown<ButtonId>(enabledButtons);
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
