// How often the POS Emulator window paints while a service call is held, against the window
// thread blocked by the call (the way calls ran before they moved to a worker):
//   paydemo_window_call_paint_bench [runs] [Qt options]
// Each run holds a call for 3 s while a timer asks for a new frame every 16 ms, and counts the
// frames that reach Form1's status label. Prints each run, then the medians per mode.

#include <QApplication>
#include <QLabel>
#include <QStyleFactory>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "window/form1_window.h"
#include "window/qt_pos_window.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kHold = std::chrono::seconds(3);
constexpr int kFrameMs = 16;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Notes when each paint event reaches the watched object. The filter returns false, so the event
// still goes on to the widget and the painting being measured is not suppressed.
class PaintClock : public QObject {
 public:
  std::vector<Clock::time_point> paints;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) paints.push_back(Clock::now());
    return false;
  }
};

struct Figures {
  double framesPerSecond = 0;
  double medianGapMs = 0;
  double worstGapMs = 0;
};

// Takes its argument by value, so the sort leaves the caller's list as it was. An even count
// averages the middle pair: 10, 20, 40 and 50 give 30.
double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

Figures HoldOnce(paydemo::QtPosWindow& window, bool onWorker) {
  QLabel* label = window.Form().Control<QLabel>(QStringLiteral("ApprovedText"));
  PaintClock clock;
  label->installEventFilter(&clock);
  int frame = 0;
  QTimer frames;
  frames.setTimerType(Qt::PreciseTimer);
  QObject::connect(&frames, &QTimer::timeout, [&] {
    // QLabel skips a text equal to its current one, so the rising number makes every tick ask for
    // a paint.
    label->setText(QString::number(++frame));  // an ordinary, deferred update
  });
  frames.start(kFrameMs);
  QCoreApplication::processEvents();
  // Paints handled just above belong to the set-up, so they are dropped before the clock starts.
  clock.paints.clear();

  const auto hold = [] { std::this_thread::sleep_for(kHold); };
  const auto start = Clock::now();
  if (onWorker) {
    window.RunBlockingCall(hold);
  } else {
    // repaint() paints at once, whereas the sleep that follows keeps this thread from its event
    // loop, so neither the timer nor a deferred paint can run until it ends.
    window.Form().repaint();
    hold();
  }
  const auto end = Clock::now();
  frames.stop();
  label->removeEventFilter(&clock);

  // The start and end of the call bracket the paints, so there is at least one gap even when
  // nothing paints. One paint 5 ms into a 3000 ms call gives gaps of 5 and 2995 ms, a median of
  // 1500 ms and 0.33 frames/s.
  std::vector<Clock::time_point> marks{start};
  for (const auto& t : clock.paints) {
    if (t <= end) marks.push_back(t);
  }
  marks.push_back(end);
  std::vector<double> gaps;
  for (std::size_t i = 1; i < marks.size(); ++i) gaps.push_back(Ms(marks[i] - marks[i - 1]));
  Figures f;
  f.framesPerSecond = static_cast<double>(marks.size() - 2) / (Ms(end - start) / 1000.0);
  f.medianGapMs = Median(gaps);
  f.worstGapMs = *std::max_element(gaps.begin(), gaps.end());
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  if (argc >= 2 && std::atoi(argv[1]) > 0) {
    runs = std::atoi(argv[1]);
    // Moves the program name over the run count, so that QApplication gets an ordinary argv
    // without it. A first argument that is not a positive number stays for Qt.
    argv[1] = argv[0];
    --argc;
    ++argv;
  }
  QApplication app(argc, argv);
  if (QStyle* style = QStyleFactory::create(QStringLiteral("Fusion")))
    QApplication::setStyle(style);
  paydemo::QtPosWindow window(QStringLiteral("paydemo_direct"), 10020);
  window.Form().show();
  const auto shownBy = Clock::now() + std::chrono::seconds(5);
  while (!window.Form().isVisible() && Clock::now() < shownBy) QCoreApplication::processEvents();
  QCoreApplication::processEvents();

  const struct {
    const char* name;
    bool onWorker;
  } modes[] = {{"call on a worker", true}, {"call on the window thread", false}};
  std::vector<Figures> results[2];
  for (int run = 1; run <= runs; ++run) {
    for (int m = 0; m < 2; ++m) {
      const Figures f = HoldOnce(window, modes[m].onWorker);
      results[m].push_back(f);
      std::printf("run %d, %-26s frames/s %6.1f  median gap %7.1f ms  worst gap %7.1f ms\n", run,
                  modes[m].name, f.framesPerSecond, f.medianGapMs, f.worstGapMs);
    }
  }
  std::printf("\nMedians over %d runs of a %lld s held call, a frame asked for every %d ms\n", runs,
              static_cast<long long>(kHold.count()), kFrameMs);
  for (int m = 0; m < 2; ++m) {
    // Each column's median is taken on its own, so the three figures of a row may come from
    // different runs.
    std::vector<double> fps, median, worst;
    for (const Figures& f : results[m]) {
      fps.push_back(f.framesPerSecond);
      median.push_back(f.medianGapMs);
      worst.push_back(f.worstGapMs);
    }
    std::printf("  %-26s frames/s %6.1f  median gap %7.1f ms  worst gap %7.1f ms\n", modes[m].name,
                Median(fps), Median(median), Median(worst));
  }
  return 0;
}
