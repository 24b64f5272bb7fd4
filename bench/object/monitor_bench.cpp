// A 30-second monitor loop of paydemo_object in the real Qt window against a running sandbox:
// the CPU time the process spends while the loop waits, and the spacing of the checks as the
// sandbox saw them arrive. Started by bench/object/run.sh with PAYDEMO_CONFIG pointing at the
// sandbox's settings.

#include <curl/curl.h>
#include <sys/resource.h>

#include <QCoreApplication>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/ansi_code_page.h"
#include "core/settings.h"
#include "object/form1.h"
#include "window/pos_program.h"

namespace {

using Clock = std::chrono::steady_clock;

// The form under test gets this through OperatorWindow::Text, as the text "30" in the WaitSeconds
// box.
constexpr int kLoopSeconds = 30;
// The pause expected between the end of one check and the start of the next. It is not handed to
// the form, and Report's last line spells out 3000 in its text, so the three have to agree.
constexpr double kMonitorPauseMs = 3000;
// Over 30 s of wall time, 1% of one core is 0.3 s of CPU time. Both goals decide the printed "met"
// or "NOT met" and leave the exit status alone.
constexpr double kCpuGoalPercent = 1.0;
constexpr double kSpacingToleranceMs = 20;

// User plus system time of all threads of the process, so work on Qt's or curl's own threads
// counts too. Callers take differences of two readings. A reading of 1 s and 250000 us gives 1.25.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The real window with the operator's part played: the boxes are answered at once (their text
// goes to standard output), and the boxes the run needs read as an operator would have set them.
class OperatorWindow : public paydemo::PosWindow {
 public:
  // Keeps a reference, so the real window has to outlive this one.
  explicit OperatorWindow(paydemo::PosWindow& real) : real_(real) {}
  std::vector<std::string> messages;

  // Not passed on to the real window: a box waiting for a click would hold up the run and add to
  // the measured wall time.
  void ShowMessage(const std::string& text) override {
    messages.push_back(text);
    std::printf("  message: %s\n", text.c_str());
  }
  std::string Text(const std::string& box) override {
    if (box == "WaitSeconds") return std::to_string(kLoopSeconds);
    if (box == "Phone") return "5550100";
    if (box == "Email") return "";
    return real_.Text(box);
  }
  // Check1 reads as ticked whatever the real box holds; other boxes are asked of the real window.
  bool IsChecked(const std::string& box) override {
    return box == "Check1" || real_.IsChecked(box);
  }

  // From here on calls go straight through, waiting and event handling included, so the figures
  // are those of the real window. Extra work in these methods would be counted as the program's
  // CPU time.
  void SetCaption(const std::string& l, const std::string& t) override { real_.SetCaption(l, t); }
  std::string Caption(const std::string& l) override { return real_.Caption(l); }
  std::string ComboText(const std::string& c) override { return real_.ComboText(c); }
  std::string ComboSelectedItem(const std::string& c) override {
    return real_.ComboSelectedItem(c);
  }
  void EnableButton(const std::string& b) override { real_.EnableButton(b); }
  void Navigate(const std::string& url) override { real_.Navigate(url); }
  void OpenInDefaultBrowser(const std::string& url) override { real_.OpenInDefaultBrowser(url); }
  void ProcessPendingEvents() override { real_.ProcessPendingEvents(); }
  void WaitForEvents(std::uint32_t ms) override { real_.WaitForEvents(ms); }
  std::uint32_t TickCount() override { return real_.TickCount(); }
  bool IsClosed() override { return real_.IsClosed(); }
  void BeginBlockingCall() override { real_.BeginBlockingCall(); }
  void EndBlockingCall() override { real_.EndBlockingCall(); }

 private:
  paydemo::PosWindow& real_;
};

// The write callback of curl, which may call it several times for one body. Returning a number
// other than the bytes offered makes curl end the transfer with an error.
std::size_t AppendBody(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// The sandbox's dashboard view; nullopt when it cannot be fetched.
std::optional<std::string> FetchDashboard(const paydemo::Settings& settings) {
  // The deleter frees the handle on each of the early returns below.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::nullopt;
  const std::string url = settings.base_url + "/dashboard.json";
  std::string body;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  // Without a CA file of its own, curl keeps its default certificate store.
  if (!settings.ca_file.empty())
    curl_easy_setopt(curl.get(), CURLOPT_CAINFO, settings.ca_file.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  long status = 0;
  // CURLE_OK means the exchange itself worked; a 404 also ends this way, hence the separate look
  // at the status code.
  if (curl_easy_perform(curl.get()) != CURLE_OK) return std::nullopt;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return std::nullopt;
  return body;
}

// Running minimum, maximum and mean of non-negative values: max starts at 0, so negative ones
// would not show there.
struct Figures {
  double min = 1e300, max = 0, sum = 0;
  int count = 0;
  void Add(double v) {
    min = std::min(min, v);
    max = std::max(max, v);
    sum += v;
    ++count;
  }
  // Needs at least one Add, since the mean divides by count. Report sees to that by leaving early
  // when there are fewer than two checks.
  void Print(const char* what) const {
    std::printf("  %-24s min %.1f ms, mean %.1f ms, max %.1f ms\n", what, min, sum / count, max);
  }
};

class BenchForm : public paydemo::Form1Events {
 public:
  BenchForm(paydemo::PosWindow& real, const paydemo::Settings& settings, paydemo::FormPoster post,
            paydemo::AnsiCodePage codePage)
      : window_(real),
        settings_(settings),
        form_(window_, Timed(std::move(post)), settings.base_url, settings.account,
              std::move(codePage)) {}

  void Form_Load() override {
    form_.Form_Load();
    // Once the window is up and the event loop runs, as when the operator presses the button.
    QTimer::singleShot(500, [this] { Measure(); });
  }
  void StartPayment(paydemo::DeliveryMode mode) override { form_.StartPayment(mode); }
  void CheckSession_Button_Click() override { form_.CheckSession_Button_Click(); }
  void CancelSession_Button_Click() override { form_.CancelSession_Button_Click(); }

  // Outlives the form, which the program start releases before it returns.
  static inline int status = 1;

 private:
  // Keeps how long each check's exchange took, to tell the pause from the exchange.
  paydemo::FormPoster Timed(paydemo::FormPoster inner) {
    // The lambda holds `this`, so the BenchForm must stay at one address while form_ can post;
    // main creates it on the heap. The CPU time of each exchange is summed, creating the session
    // included, but only checks get an entry in checks_.
    return [this, inner = std::move(inner)](const std::string& url, const std::string& body,
                                            std::int32_t limit) {
      const auto start = Clock::now();
      const double cpuStart = CpuSeconds();
      std::string reply = inner(url, body, limit);
      exchangeCpuSeconds_ += CpuSeconds() - cpuStart;
      if (url.ends_with("/checksession.asp")) checks_.push_back({start, Clock::now()});
      return reply;
    };
  }

  // Runs from the event loop's timer. The figures rest on StartPayment coming back only when the
  // monitor loop is over.
  void Measure() {
    std::printf("paydemo_object monitor loop: WaitSeconds %d, SMS delivery, nobody pays\n",
                kLoopSeconds);
    const double cpuStart = CpuSeconds();
    const auto wallStart = Clock::now();
    form_.StartPayment(paydemo::DeliveryMode::SmsLink);
    const double wallSeconds = std::chrono::duration<double>(Clock::now() - wallStart).count();
    const double cpuSeconds = CpuSeconds() - cpuStart;
    // What the exchanges did not use went to the pauses and the window: 0.120 s in all with 0.080
    // s in exchanges leaves 0.040 s. The sum is never reset, so this holds for one run per
    // BenchForm.
    const double pauseCpuSeconds = cpuSeconds - exchangeCpuSeconds_;
    Report(wallSeconds, cpuSeconds, pauseCpuSeconds);
    // Ends the event loop with 0 whatever Report found; its outcome travels in the static status
    // instead.
    QCoreApplication::exit(0);
  }

  void Report(double wallSeconds, double cpuSeconds, double pauseCpuSeconds) {
    const std::string sessionId = form_.session()->SessionID;
    const double cpuPercent = 100.0 * cpuSeconds / wallSeconds;
    std::printf("  session %s, %zu checks made\n", sessionId.c_str(), checks_.size());
    std::printf("  wall time       %.3f s\n", wallSeconds);
    std::printf("  CPU time        %.3f s = %.3f%% of one core (goal < %.1f%%): %s\n", cpuSeconds,
                cpuPercent, kCpuGoalPercent, cpuPercent < kCpuGoalPercent ? "met" : "NOT met");
    std::printf("    of which the exchanges %.3f s, the pauses and the window %.3f s (%.3f%%)\n",
                cpuSeconds - pauseCpuSeconds, pauseCpuSeconds,
                100.0 * pauseCpuSeconds / wallSeconds);
    // One check has no pause after it to measure. Like the other early returns below, this leaves
    // status at 1, so the process reports failure.
    if (checks_.size() < 2) return;

    auto ms = [](Clock::duration d) {
      return std::chrono::duration<double, std::milli>(d).count();
    };
    Figures exchange, pause;
    // Ten checks give ten exchanges but nine pauses, each from the end of one check to the start
    // of the next.
    for (std::size_t i = 0; i < checks_.size(); ++i) {
      exchange.Add(ms(checks_[i].end - checks_[i].start));
      if (i + 1 < checks_.size()) pause.Add(ms(checks_[i + 1].start - checks_[i].end));
    }
    exchange.Print("check exchange");
    pause.Print("pause (program)");

    const std::optional<std::string> dashboard = FetchDashboard(settings_);
    if (!dashboard) {
      std::printf("  spacing: the sandbox's dashboard view could not be fetched\n");
      return;
    }
    std::vector<double> arrivals;
    // With exceptions off, malformed JSON yields a discarded value that is not an object. The
    // arrivals then stay empty and the count comparison below reports it.
    const nlohmann::json doc = nlohmann::json::parse(*dashboard, nullptr, false);
    if (doc.is_object() && doc.contains("sessions")) {
      for (const auto& s : doc["sessions"]) {
        if (s.value("sessionid", "") != sessionId) continue;
        for (const auto& t : s["checks_ms"]) arrivals.push_back(t.get<double>());
      }
    }
    // Arrivals and checks are paired by index below, so one missing or extra arrival would set
    // gaps against the wrong exchanges.
    if (arrivals.size() != checks_.size()) {
      std::printf("  spacing: the sandbox saw %zu checks of this session, the program made %zu\n",
                  arrivals.size(), checks_.size());
      return;
    }
    // Between two arrivals lie the pause and one exchange's worth of travel; the exchange as the
    // program timed it stands for that travel (the sandbox's clock counts whole milliseconds).
    Figures spacing;
    double worstOff = 0;
    for (std::size_t i = 0; i + 1 < arrivals.size(); ++i) {
      const double gap = arrivals[i + 1] - arrivals[i];
      spacing.Add(gap);
      // A gap of 3012 ms after an exchange of 8 ms is off by 3012 - 3000 - 8 = 4 ms, within the 20
      // ms goal. The absolute value makes a check that comes too early count like a late one.
      worstOff = std::max(worstOff,
                          std::fabs(gap - kMonitorPauseMs - ms(checks_[i].end - checks_[i].start)));
    }
    spacing.Print("check spacing (sandbox)");
    std::printf("  spacing - (3000 ms + exchange): worst %.1f ms (goal within %.0f ms): %s\n",
                worstOff, kSpacingToleranceMs, worstOff <= kSpacingToleranceMs ? "met" : "NOT met");
    // Reached once both figures could be taken, even when a goal was not met.
    status = 0;
  }

  OperatorWindow window_;
  // Read again in Report, long after construction, so the settings must live as long as the form.
  const paydemo::Settings& settings_;
  struct Exchange {
    Clock::time_point start, end;
  };
  std::vector<Exchange> checks_;
  double exchangeCpuSeconds_ = 0;
  // Declared last so that it is built after, and destroyed before, the window it refers to and the
  // members its poster writes to.
  paydemo::object::Form1 form_;
};

}  // namespace

int main(int argc, char** argv) {
  paydemo::PosProgram program{
      "paydemo_object", 10050,
      [](paydemo::PosWindow& window, const paydemo::Settings& settings,
         paydemo::FormPoster post) -> std::unique_ptr<paydemo::Form1Events> {
        // A code page that cannot be opened falls back to the default one instead of ending the
        // run.
        std::optional<paydemo::AnsiCodePage> codePage =
            paydemo::AnsiCodePage::Open(settings.ansi_codepage);
        return std::make_unique<BenchForm>(window, settings, std::move(post),
                                           codePage ? *codePage : paydemo::AnsiCodePage::Default());
      }};
  const int status = paydemo::RunPosProgram(argc, argv, program);
  // A failure of the program start takes precedence; otherwise the result is 1 until Report has
  // set it to 0.
  return status != 0 ? status : BenchForm::status;
}
