#pragma once
// A web view's picture is what its compositor last delivered, which comes some frames after
// loadFinished. A page with anything on it has been painted once a grab of the view is no longer
// of one colour, so a test waits for that instead of for a fixed time.

#include <QImage>
#include <QTest>
#include <QWidget>

namespace paydemo::testing {

inline bool OfOneColour(const QImage& image) {
  if (image.isNull()) return true;
  const QRgb first = image.pixel(0, 0);
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (image.pixel(x, y) != first) return false;
    }
  }
  return true;
}

// False when nothing showed within the limit.
inline bool WaitUntilPainted(QWidget& view, int limitMs = 5000) {
  return QTest::qWaitFor([&view] { return !OfOneColour(view.grab().toImage()); }, limitMs);
}

}  // namespace paydemo::testing
