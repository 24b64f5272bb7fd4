/*
 * Runs a program's real form in its real window with a scripted operator and measures the CPU its
 * monitor loop uses and how evenly its session checks arrive. RunMonitorBench swaps the program's
 * form factory for one that wraps the form in BenchForm, which gives it an OperatorWindow for
 * input and a timed poster for requests. Once loaded, BenchForm starts one payment, waits for it
 * to return, prints the figures and ends the event loop. The spacing part pairs the exchange times
 * recorded here with the arrival times the sandbox reports, so both must cover the same session.
 */
#include "bench/direct/monitor_bench_harness.h"

#include <curl/curl.h>
#include <sys/resource.h>

#include <QCoreApplication>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "window/pos_program.h"

namespace paydemo::bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kLoopSeconds = 30;
// The pause expected between two checks. It does not configure the form; Report only subtracts it,
// so it has to match the form's own pause. The printed line spells out 3000 ms separately.
constexpr double kMonitorPauseMs = 3000;
constexpr double kCpuGoalPercent = 1.0;
constexpr double kSpacingToleranceMs = 20;

// User and system time of every thread of the process.
double CpuSeconds() {
  // The counters run from process start, so callers take the difference of two readings.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Stands between the form and the real window: it supplies the operator's input and forwards the
// rest, so painting, waiting and tick counts stay real. Messages go to standard output, so none of
// them waits for somebody to dismiss it.
class OperatorWindow : public PosWindow {
 public:
  explicit OperatorWindow(PosWindow& real) : real_(real) {}

  void ShowMessage(const std::string& text) override {
    std::printf("  message: %s\n", text.c_str());
  }
  std::string Text(const std::string& box) override {
    if (box == "WaitSeconds") return std::to_string(kLoopSeconds);
    if (box == "Phone") return "5550100";
    if (box == "Email") return "";
    return real_.Text(box);
  }
  bool IsChecked(const std::string& box) override {
    return box == "Check1" || real_.IsChecked(box);
  }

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
  // Not owned; the real window has to outlive this wrapper.
  PosWindow& real_;
};

// libcurl may deliver one body in several calls, hence the append. Returning anything other than
// the full byte count would abort the transfer.
std::size_t AppendBody(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// The sandbox's dashboard view; nullopt when it cannot be fetched.
std::optional<std::string> FetchDashboard(const Settings& settings) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::nullopt;
  const std::string url = settings.base_url + "/dashboard.json";
  std::string body;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  // With no ca_file set, libcurl keeps its default authorities.
  if (!settings.ca_file.empty())
    curl_easy_setopt(curl.get(), CURLOPT_CAINFO, settings.ca_file.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  long status = 0;
  if (curl_easy_perform(curl.get()) != CURLE_OK) return std::nullopt;
  // An HTTP error such as 404 still counts as CURLE_OK, so the status is checked separately.
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return std::nullopt;
  return body;
}

class BenchForm : public Form1Events {
 public:
  // The real form gets references to window_ and, through the timed poster, to this object, so
  // form_ is declared last: it is built after the members it uses and destroyed before them.
  BenchForm(PosWindow& real, const Settings& settings, FormPoster post, const MonitorBench& bench)
      : real_(real),
        window_(real),
        settings_(settings),
        bench_(bench),
        form_(bench.makeForm(window_, settings, Timed(std::move(post)))) {}

  void Form_Load() override {
    form_->Form_Load();
    // Once the window is up and the event loop runs, as when the operator presses the button.
    QTimer::singleShot(500, [this] { Measure(); });
  }
  void StartPayment(DeliveryMode mode) override { form_->StartPayment(mode); }
  void CheckSession_Button_Click() override { form_->CheckSession_Button_Click(); }
  void CancelSession_Button_Click() override { form_->CancelSession_Button_Click(); }

  // Outlives the form, which the program start releases before it returns.
  static inline int status = 1;

 private:
  // Keeps how long each check's exchange took, to tell the pause from the exchange.
  FormPoster Timed(FormPoster inner) {
    // The lambda captures this, so the poster must not be called after the BenchForm is gone.
    return [this, inner = std::move(inner)](const std::string& url, const std::string& body,
                                            std::int32_t limit) {
      const auto start = Clock::now();
      const double cpuStart = CpuSeconds();
      std::string reply = inner(url, body, limit);
      // Other requests pass through untimed. Checks are stored in call order, which Report relies
      // on to pair them with arrivals.
      if (url.ends_with("/checksession.asp")) {
        checkExchangesMs_.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        checkExchangesCpuSeconds_ += CpuSeconds() - cpuStart;
      }
      return reply;
    };
  }

  void Measure() {
    std::printf("%s monitor loop: WaitSeconds %d, SMS delivery, nobody pays\n", bench_.name,
                kLoopSeconds);
    const double cpuStart = CpuSeconds();
    const auto wallStart = Clock::now();
    // Blocks until the payment attempt is over, so the readings on either side span the whole
    // loop.
    form_->StartPayment(DeliveryMode::SmsLink);
    const double wallSeconds = std::chrono::duration<double>(Clock::now() - wallStart).count();
    const double cpuSeconds = CpuSeconds() - cpuStart;
    Report(wallSeconds, cpuSeconds);
    QCoreApplication::exit(0);
  }

  void Report(double wallSeconds, double cpuSeconds) {
    const std::string sessionId = bench_.sessionId(*form_, real_);
    // For example, 0.15 s of CPU over 30 s of wall time is 0.5%.
    const double cpuPercent = 100.0 * cpuSeconds / wallSeconds;
    std::printf("  session %s, %zu checks made\n", sessionId.c_str(), checkExchangesMs_.size());
    std::printf("  wall time       %.3f s\n", wallSeconds);
    std::printf("  CPU time        %.3f s = %.3f%% of one core (goal < %.1f%%): %s\n", cpuSeconds,
                cpuPercent, kCpuGoalPercent, cpuPercent < kCpuGoalPercent ? "met" : "NOT met");
    std::printf("    of which      %.3f s in the check exchanges, %.3f s elsewhere\n",
                checkExchangesCpuSeconds_, cpuSeconds - checkExchangesCpuSeconds_);

    const std::optional<std::string> dashboard = FetchDashboard(settings_);
    if (!dashboard) {
      std::printf("  spacing: the sandbox's dashboard view could not be fetched\n");
      return;
    }
    std::vector<double> arrivals;
    // With exceptions off, malformed JSON gives a discarded value that is not an object; arrivals
    // then stays empty and the count test below reports it.
    const nlohmann::json doc = nlohmann::json::parse(*dashboard, nullptr, false);
    if (doc.is_object() && doc.contains("sessions")) {
      for (const auto& s : doc["sessions"]) {
        if (s.value("sessionid", "") != sessionId) continue;
        for (const auto& t : s["checks_ms"]) arrivals.push_back(t.get<double>());
      }
    }
    // A spacing needs two arrivals, and equal counts are what let index i mean the same check in
    // both lists.
    if (arrivals.size() < 2 || arrivals.size() != checkExchangesMs_.size()) {
      std::printf("  spacing: the sandbox saw %zu checks of this session, the program made %zu\n",
                  arrivals.size(), checkExchangesMs_.size());
      return;
    }
    // Between two arrivals lie the rest of one exchange and the pause; the exchange as the
    // program timed it stands for that rest.
    double minSpacing = 1e300, maxSpacing = 0, sumSpacing = 0, worstOff = 0, sumExchange = 0;
    for (std::size_t i = 0; i + 1 < arrivals.size(); ++i) {
      const double spacing = arrivals[i + 1] - arrivals[i];
      minSpacing = std::min(minSpacing, spacing);
      maxSpacing = std::max(maxSpacing, spacing);
      sumSpacing += spacing;
      sumExchange += checkExchangesMs_[i];
      // Arrivals at 1000 and 4050 ms with a 45 ms exchange give 3050 - 3000 - 45 = 5 ms off. The
      // absolute value makes early and late checks count alike.
      worstOff = std::max(worstOff, std::fabs(spacing - kMonitorPauseMs - checkExchangesMs_[i]));
    }
    // Ten arrivals give nine spacings; the last exchange has no following arrival and is left out.
    const double n = static_cast<double>(arrivals.size() - 1);
    std::printf("  check spacing   min %.1f ms, mean %.1f ms, max %.1f ms\n", minSpacing,
                sumSpacing / n, maxSpacing);
    std::printf("  check exchange  mean %.1f ms\n", sumExchange / n);
    std::printf("  spacing - (3000 ms + exchange): worst %.1f ms (goal within %.0f ms): %s\n",
                worstOff, kSpacingToleranceMs, worstOff <= kSpacingToleranceMs ? "met" : "NOT met");
    // Reached only when the spacing could be computed. The goals affect the printed verdicts, not
    // this status.
    status = 0;
  }

  PosWindow& real_;
  OperatorWindow window_;
  Settings settings_;
  const MonitorBench& bench_;
  std::vector<double> checkExchangesMs_;
  double checkExchangesCpuSeconds_ = 0;
  std::unique_ptr<Form1Events> form_;
};

}  // namespace

int RunMonitorBench(int argc, char** argv, const MonitorBench& bench) {
  const PosProgram program{bench.name, bench.clientHeightTwips,
                           [&bench](PosWindow& window, const Settings& settings,
                                    FormPoster post) -> std::unique_ptr<Form1Events> {
                             return std::make_unique<BenchForm>(window, settings, std::move(post),
                                                                bench);
                           }};
  const int status = RunPosProgram(argc, argv, program);
  // A failure of the program itself takes precedence; otherwise the result is 1 unless Report ran
  // to its end.
  return status != 0 ? status : BenchForm::status;
}

}  // namespace paydemo::bench
