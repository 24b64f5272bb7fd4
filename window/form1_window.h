#pragma once
// Form1, the "POS Emulator" window: the operator's panel on the left, the embedded browser on
// the right. It owns its controls and draws its lines; what the controls do is wired up by
// QtPosWindow.

#include <QWidget>

namespace paydemo {

class BrowserPanel;

// Places and sizes are laid out in twips; at 96 dpi 15 twips make one pixel, and Qt's own
// high-DPI scaling takes it from there.
constexpr int TwipsToPixels(int twips) { return (twips * 2 + 15) / 30; }

struct TwipsLine {
  const char* name;
  int x1, y1, x2, y2;
};

class Form1Window : public QWidget {
  Q_OBJECT

 public:
  // `clientHeightTwips`: 10020 for paydemo_direct, 10050 for paydemo_object.
  explicit Form1Window(int clientHeightTwips, QWidget* parent = nullptr);

  // A control by its objectName; null when there is none of that name and kind.
  template <typename T>
  T* Control(const QString& name) const {
    return findChild<T*>(name, Qt::FindDirectChildrenOnly);
  }
  BrowserPanel& Browser() const { return *browser_; }

  // While a service call runs the window is busy, and assistive technology reads it so.
  void SetBusy(bool busy);
  bool IsBusy() const { return busy_; }

  static const TwipsLine kLines[4];

 signals:
  // The operator (or the program) has closed the window.
  void Closing();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  BrowserPanel* browser_ = nullptr;
  bool busy_ = false;
};

}  // namespace paydemo
