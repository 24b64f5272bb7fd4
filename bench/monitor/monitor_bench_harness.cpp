#include "bench/monitor/monitor_bench_harness.h"

#include <curl/curl.h>
#include <sys/resource.h>

#include <QCoreApplication>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/form_poster.h"
#include "core/har_log.h"
#include "core/post_form.h"
#include "window/pos_texts.h"

namespace paydemo::bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kLoopSeconds = 30;
constexpr double kMonitorPauseMs = kMonitorPauseMilliseconds;
constexpr double kCpuGoalPercent = 1.0;
constexpr double kSpacingToleranceMs = 20;
// A check inside the program may cost this much more CPU than PostForm alone.
constexpr double kCheckCpuGoalRatio = 1.3;
// PostForm's own check may cost this much more CPU than the same POST by bare libcurl.
constexpr double kPostFormGoalRatio = 1.05;
constexpr int kPeerExchanges = 20;
// Twenty exchanges at this spacing add about five seconds to a run, after the loop's figures have
// been taken.
constexpr auto kPeerSpacing = std::chrono::milliseconds(250);

// User and system time of every thread of the process.
double CpuSeconds() {
  // The totals run from the start of the process, so a single reading means little; callers
  // subtract two of them.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Keeps fractions of a millisecond, which whole-millisecond casts would drop from short exchanges.
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

const char* Verdict(bool met) { return met ? "met" : "NOT met"; }

// Plays the operator for the form: messages and a few inputs are answered here, and the rest goes
// to the real window, so painting and waiting cost what they cost in normal use.
class OperatorWindow : public PosWindow {
 public:
  explicit OperatorWindow(PosWindow& real) : real_(real) {}

  // Returns without asking the real window, so no box holds up the loop while the clock runs.
  void ShowMessage(const std::string& text) override {
    std::printf("  message: %s\n", text.c_str());
  }
  std::string Text(TextBoxId box) override {
    // Fixes the length of the loop whatever the real box holds, so that runs can be compared.
    if (box == TextBoxId::WaitSeconds) return std::to_string(kLoopSeconds);
    if (box == TextBoxId::Phone) return "5550100";
    if (box == TextBoxId::Email) return "";
    return real_.Text(box);
  }
  bool IsChecked(CheckBoxId box) override {
    return box == CheckBoxId::Check1 || real_.IsChecked(box);
  }

  // From here on calls pass straight through. Captions therefore land in the real window, which is
  // where Report later reads the session ID.
  void SetCaption(LabelId l, const std::string& t) override { real_.SetCaption(l, t); }
  std::string Caption(LabelId l) override { return real_.Caption(l); }
  std::string ComboText(ComboId c) override { return real_.ComboText(c); }
  std::string ComboSelectedItem(ComboId c) override { return real_.ComboSelectedItem(c); }
  void EnableButton(ButtonId b) override { real_.EnableButton(b); }
  void Navigate(const std::string& url) override { real_.Navigate(url); }
  void OpenInDefaultBrowser(const std::string& url) override { real_.OpenInDefaultBrowser(url); }
  void ProcessPendingEvents() override { real_.ProcessPendingEvents(); }
  void WaitForEvents(std::uint32_t ms) override { real_.WaitForEvents(ms); }
  std::uint32_t TickCount() override { return real_.TickCount(); }
  bool IsClosed() override { return real_.IsClosed(); }
  void RunBlockingCall(const std::function<void()>& call) override { real_.RunBlockingCall(call); }

 private:
  PosWindow& real_;
};

// No exception may cross libcurl's C frames; a short count ends the transfer instead.
std::size_t AppendBody(char* data, std::size_t size, std::size_t count, void* out) noexcept {
  try {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
  } catch (...) {
    return 0;
  }
}

// One POST of `body` to `url` by a libcurl handle of its own with PostForm's TLS settings (peer
// and host checked, the same key exchange groups) and nothing else: no shared trust store beside
// `caFile`, no reply decoding, no time watch. False when it fails.
bool BareLibcurlPost(const std::string& url, const std::string& body, const std::string& caFile) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return false;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded"),
      curl_slist_free_all);
  std::string reply;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_SSL_EC_CURVES, "X25519:P-256");
  if (!caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
  return curl_easy_perform(c) == CURLE_OK && !reply.empty();
}

// The sandbox's dashboard view; nullopt when it cannot be fetched.
std::optional<std::string> FetchDashboard(const Settings& settings) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::nullopt;
  const std::string url = settings.base_url + "/dashboard.json";
  std::string body;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  // Without a CA file libcurl keeps its default trust store.
  if (!settings.ca_file.empty())
    curl_easy_setopt(curl.get(), CURLOPT_CAINFO, settings.ca_file.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  long status = 0;
  if (curl_easy_perform(curl.get()) != CURLE_OK) return std::nullopt;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  // An HTTP error such as 404 is still a completed transfer for libcurl, so the status needs a
  // check of its own.
  if (status != 200) return std::nullopt;
  return body;
}

// When the sandbox saw each check of the session arrive, in its milliseconds.
std::vector<double> CheckArrivals(const std::string& dashboard, const std::string& sessionId) {
  std::vector<double> arrivals;
  // With exceptions turned off, malformed text gives a discarded value that is not an object, and
  // the caller gets an empty list.
  const nlohmann::json doc = nlohmann::json::parse(dashboard, nullptr, false);
  if (!doc.is_object() || !doc.contains("sessions")) return arrivals;
  for (const auto& s : doc["sessions"]) {
    if (s.value("sessionid", "") != sessionId) continue;
    for (const auto& t : s["checks_ms"]) arrivals.push_back(t.get<double>());
  }
  return arrivals;
}

// Running minimum, maximum and mean without keeping the values. The minimum starts huge so that
// the first value replaces it; with no values the mean is 0, and PrintResult looks at count before
// using a figure.
struct Figures {
  double min = 1e300, max = 0, sum = 0;
  int count = 0;
  void Add(double v) {
    min = std::min(min, v);
    max = std::max(max, v);
    sum += v;
    ++count;
  }
  double Mean() const { return count ? sum / count : 0; }
  void Print(const char* what) const {
    std::printf("  %-26s min %.1f ms, mean %.1f ms, max %.1f ms\n", what, min, Mean(), max);
  }
};

class BenchForm : public Form1Events {
 public:
  // The form is built last, because makeForm is handed window_ and the timing wrapper writes to
  // members of this object.
  BenchForm(const PosProgram& program, PosWindow& real, const Settings& settings, FormPoster post)
      : name_(program.name),
        real_(real),
        window_(real),
        settings_(settings),
        form_(program.makeForm(window_, settings, Timed(std::move(post)))) {}

  void Form_Load() override {
    // The program's own loading finishes first; the timer can fire only once control is back in
    // the event loop.
    form_->Form_Load();
    // Once the window is up and the event loop runs, as when the operator presses the button.
    QTimer::singleShot(500, [this] { Measure(); });
  }
  // These pass on what the window sends. The measured payment does not come this way: Measure
  // calls the inner form directly.
  void StartPayment(DeliveryMode mode) override { form_->StartPayment(mode); }
  void CheckSession_Button_Click() override { form_->CheckSession_Button_Click(); }
  void CancelSession_Button_Click() override { form_->CancelSession_Button_Click(); }

  // Outlives the form, which the program start releases before it returns.
  static inline int status = 1;

 private:
  struct Exchange {
    Clock::time_point start, end;
  };

  // Times every exchange, to tell the pauses from the exchanges in both CPU and wall time.
  FormPoster Timed(FormPoster inner) {
    // The wrapper holds this object's address, so the form that owns it must not outlive the
    // BenchForm. Arguments and reply pass through unchanged.
    return [this, inner = std::move(inner)](const std::string& url, const std::string& body,
                                            std::int32_t limit) {
      const auto start = Clock::now();
      // The reading covers the whole process, so work that other threads do during an exchange is
      // counted as part of it.
      const double cpuStart = CpuSeconds();
      PostResult reply = inner(url, body, limit);
      const double cpu = CpuSeconds() - cpuStart;
      exchangeCpuSeconds_ += cpu;
      // Posts to other addresses count towards the exchanges' CPU time but are not checks and get
      // no entry in checks_. The latest check's address and body are kept for MeasurePostFormAlone
      // to repeat.
      if (url.ends_with("/checksession.asp")) {
        checks_.push_back({start, Clock::now()});
        checkCpuSeconds_ += cpu;
        checkUrl_ = url;
        checkBody_ = body;
      }
      return reply;
    };
  }

  void Measure() {
    std::printf("%s monitor loop: WaitSeconds %d, SMS delivery, nobody pays\n", name_.c_str(),
                kLoopSeconds);
    const double cpuStart = CpuSeconds();
    const auto wallStart = Clock::now();
    // The figures rely on this call returning only when the loop has ended. Its first exchanges,
    // before any check, fall inside the measured time too.
    form_->StartPayment(DeliveryMode::SmsLink);
    const double wallSeconds = std::chrono::duration<double>(Clock::now() - wallStart).count();
    const double cpuSeconds = CpuSeconds() - cpuStart;
    // Read before the peer's exchanges, which the sandbox counts as checks of this session too.
    dashboard_ = FetchDashboard(settings_);
    MeasurePostFormAlone();
    Report(wallSeconds, cpuSeconds);
    // Ends the event loop with 0 whatever was measured; the bench's own verdict travels in status.
    QCoreApplication::exit(0);
  }

  // The peer: the same check posted by PostForm alone, on this thread, with no window around it,
  // against the same sandbox; recorded to a HAR file of its own when the program records. Spaced
  // out as the loop's checks are, if more briefly: back to back, every exchange would find the
  // caches warm from the one before. In turns with it, PostForm's own peer: the same check by
  // bare libcurl.
  void MeasurePostFormAlone() {
    if (checkUrl_.empty()) return;
    std::shared_ptr<HarLog> har;
    const std::string peerHar = settings_.har_file.empty() ? "" : settings_.har_file + ".peer";
    if (!peerHar.empty()) {
      std::string error;
      har = HarLog::Open(
          peerHar, HarLogOptions{settings_.account.password, settings_.code_page, name_}, &error);
      if (!har) {
        std::printf("  peer: %s\n", error.c_str());
        return;
      }
    }
    const FormPoster alone =
        MakeFormPoster(CurlTransportFactory(TlsOptions{settings_.ca_file}, har != nullptr), har);
    double cpu = 0, bareCpu = 0;
    int bareDone = 0;
    for (int i = 0; i < kPeerExchanges; ++i) {
      std::this_thread::sleep_for(kPeerSpacing);
      double cpuStart = CpuSeconds();
      alone(checkUrl_, checkBody_, 30);
      cpu += CpuSeconds() - cpuStart;
      std::this_thread::sleep_for(kPeerSpacing);
      cpuStart = CpuSeconds();
      if (BareLibcurlPost(checkUrl_, checkBody_, settings_.ca_file)) {
        bareCpu += CpuSeconds() - cpuStart;
        ++bareDone;
      }
    }
    peerCheckCpuMs_ = 1000.0 * cpu / kPeerExchanges;
    if (bareDone > 0) bareCheckCpuMs_ = 1000.0 * bareCpu / bareDone;
    har.reset();
    if (!peerHar.empty()) std::remove(peerHar.c_str());
  }

  void Report(double wallSeconds, double cpuSeconds) {
    // Both programs show the session they created in the ID label.
    const std::string sessionId = real_.Caption(LabelId::ID);
    cpuPercent_ = 100.0 * cpuSeconds / wallSeconds;
    const double elsewhereSeconds = cpuSeconds - exchangeCpuSeconds_;
    elsewherePercent_ = 100.0 * elsewhereSeconds / wallSeconds;
    std::printf("  session %s, %zu checks made\n", sessionId.c_str(), checks_.size());
    std::printf("  wall time       %.3f s\n", wallSeconds);
    std::printf("  CPU time        %.3f s = %.3f%% of one core (goal < %.1f%%): %s\n", cpuSeconds,
                cpuPercent_, kCpuGoalPercent, Verdict(cpuPercent_ < kCpuGoalPercent));
    std::printf(
        "    of which the exchanges %.3f s (the checks %.3f s), the pauses and the window "
        "%.3f s (%.3f%%)\n",
        exchangeCpuSeconds_, checkCpuSeconds_, elsewhereSeconds, elsewherePercent_);

    if (!checks_.empty() && peerCheckCpuMs_ > 0) {
      const double checkCpuMs = 1000.0 * checkCpuSeconds_ / checks_.size();
      std::printf(
          "  CPU per check   %.2f ms in the program, %.2f ms by PostForm alone (%d of them, "
          "recorded as the program records): "
          "x%.2f (goal at most x%.1f): %s\n",
          checkCpuMs, peerCheckCpuMs_, kPeerExchanges, checkCpuMs / peerCheckCpuMs_,
          kCheckCpuGoalRatio, Verdict(checkCpuMs / peerCheckCpuMs_ <= kCheckCpuGoalRatio));
    }
    if (peerCheckCpuMs_ > 0 && bareCheckCpuMs_ > 0) {
      std::printf(
          "  PostForm alone  %.2f ms, bare libcurl with the same TLS settings %.2f ms: x%.2f (goal "
          "at most x%.2f without HAR recording): %s\n",
          peerCheckCpuMs_, bareCheckCpuMs_, peerCheckCpuMs_ / bareCheckCpuMs_, kPostFormGoalRatio,
          Verdict(peerCheckCpuMs_ / bareCheckCpuMs_ <= kPostFormGoalRatio));
    }
    for (std::size_t i = 0; i < checks_.size(); ++i) {
      exchange_.Add(Ms(checks_[i].end - checks_[i].start));
      if (i + 1 < checks_.size()) pause_.Add(Ms(checks_[i + 1].start - checks_[i].end));
    }
    if (checks_.size() >= 2) {
      exchange_.Print("check exchange");
      pause_.Print("pause (program)");
      if (MeasureSpacing(sessionId)) status = 0;
    }
    PrintResult();
  }

  // The spacing of the checks as the sandbox saw them; false when it cannot be taken.
  bool MeasureSpacing(const std::string& sessionId) {
    const std::optional<std::string>& dashboard = dashboard_;
    if (!dashboard) {
      std::printf("  spacing: the sandbox's dashboard view could not be fetched\n");
      return false;
    }
    const std::vector<double> arrivals = CheckArrivals(*dashboard, sessionId);
    // Arrivals and checks are paired by index below, so one lost or extra check would set gaps
    // against the wrong exchanges.
    if (arrivals.size() != checks_.size()) {
      std::printf("  spacing: the sandbox saw %zu checks of this session, the program made %zu\n",
                  arrivals.size(), checks_.size());
      return false;
    }
    // Between two arrivals lie the pause and one exchange's worth of travel; the exchange as the
    // program timed it stands for that travel (the sandbox's clock counts whole milliseconds).
    for (std::size_t i = 0; i + 1 < arrivals.size(); ++i) {
      const double gap = arrivals[i + 1] - arrivals[i];
      // With a pause of 3000 ms, arrivals at 1000 and 4012 and an exchange of 8.5 ms, the gap is
      // 3012 and the excess 3.5 ms.
      const double off = gap - kMonitorPauseMs - Ms(checks_[i].end - checks_[i].start);
      spacing_.Add(gap);
      excess_.Add(off);
      // The absolute value makes a check that comes 4 ms early weigh as much as one 4 ms late.
      worstExcess_ = std::max(worstExcess_, std::fabs(off));
    }
    spacing_.Print("check spacing (sandbox)");
    const std::string pause = std::to_string(kMonitorPauseMilliseconds);
    excess_.Print(("spacing - " + pause + " - exchange").c_str());
    std::printf("  spacing - (%s ms + exchange): worst %.1f ms (goal within %.0f ms): %s\n",
                pause.c_str(), worstExcess_, kSpacingToleranceMs,
                Verdict(worstExcess_ <= kSpacingToleranceMs));
    return true;
  }

  // One line per run for the run script, which puts several runs of both programs side by side;
  // figures that could not be taken are left out.
  void PrintResult() const {
    std::printf("result program=%s checks=%zu cpu_percent=%.3f cpu_outside_exchanges_percent=%.3f",
                name_.c_str(), checks_.size(), cpuPercent_, elsewherePercent_);
    if (!checks_.empty())
      std::printf(" check_cpu_ms=%.2f", 1000.0 * checkCpuSeconds_ / checks_.size());
    if (!checks_.empty() && peerCheckCpuMs_ > 0) {
      std::printf(" postform_cpu_ms=%.2f check_vs_postform=%.3f", peerCheckCpuMs_,
                  1000.0 * checkCpuSeconds_ / checks_.size() / peerCheckCpuMs_);
    }
    if (peerCheckCpuMs_ > 0 && bareCheckCpuMs_ > 0) {
      std::printf(" libcurl_cpu_ms=%.2f postform_vs_libcurl=%.3f", bareCheckCpuMs_,
                  peerCheckCpuMs_ / bareCheckCpuMs_);
    }
    if (exchange_.count)
      std::printf(" exchange_mean_ms=%.1f exchange_max_ms=%.1f", exchange_.Mean(), exchange_.max);
    if (pause_.count) std::printf(" pause_mean_ms=%.1f", pause_.Mean());
    if (spacing_.count)
      std::printf(" spacing_mean_ms=%.1f excess_mean_ms=%.1f excess_worst_ms=%.1f", spacing_.Mean(),
                  excess_.Mean(), worstExcess_);
    std::printf("\n");
    std::fflush(stdout);
  }

  std::string name_;
  PosWindow& real_;
  OperatorWindow window_;
  Settings settings_;
  std::vector<Exchange> checks_;
  double exchangeCpuSeconds_ = 0;
  double checkCpuSeconds_ = 0;
  double cpuPercent_ = 0, elsewherePercent_ = 0, worstExcess_ = 0;
  std::string checkUrl_, checkBody_;
  std::optional<std::string> dashboard_;
  double peerCheckCpuMs_ = 0;
  double bareCheckCpuMs_ = 0;
  Figures exchange_, pause_, spacing_, excess_;
  std::unique_ptr<Form1Events> form_;
};

}  // namespace

int RunMonitorBench(int argc, char** argv, const PosProgram& program) {
  // Keeps the program's name and height and replaces only the form factory, so RunPosProgram
  // starts it as it would the program itself. The factory refers to program, which must last until
  // that call returns.
  const PosProgram bench{program.name, program.clientHeightTwips,
                         [&program](PosWindow& window, const Settings& settings,
                                    FormPoster post) -> std::unique_ptr<Form1Events> {
                           return std::make_unique<BenchForm>(program, window, settings,
                                                              std::move(post));
                         }};
  const int status = RunPosProgram(argc, argv, bench);
  // A failed start takes precedence; otherwise the status is the one BenchForm left, which is 1
  // until the spacing has been measured.
  return status != 0 ? status : BenchForm::status;
}

}  // namespace paydemo::bench
