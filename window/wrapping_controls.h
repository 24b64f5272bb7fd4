#pragma once
// A push button and a check box whose captions wrap at spaces onto several lines. Qt's own
// controls draw a caption on one line only, and the window's long captions ("CreateSession/
// Browser Control") fit their controls only on two.

#include <QCheckBox>
#include <QPushButton>

namespace paydemo {

class WrappingPushButton : public QPushButton {
 public:
  using QPushButton::QPushButton;
  QSize sizeHint() const override;
  // Where the caption is drawn.
  QRect CaptionRect() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

class WrappingCheckBox : public QCheckBox {
 public:
  using QCheckBox::QCheckBox;
  QSize sizeHint() const override;
  QRect CaptionRect() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool hitButton(const QPoint& pos) const override;
};

// The caption's lines as drawn in `width` pixels with the widget's font: a test checks that
// nothing is cut off.
QRect WrappedTextBounds(const QWidget& widget, const QString& text, int width);

}  // namespace paydemo
