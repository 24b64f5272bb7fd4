#include "window/wrapping_controls.h"

#include <QPainter>
#include <QStyleOptionButton>
#include <QStylePainter>

namespace paydemo {

namespace {
constexpr int kTextFlags = Qt::TextWordWrap | Qt::TextShowMnemonic;
}

QRect WrappedTextBounds(const QWidget& widget, const QString& text, int width) {
  return widget.fontMetrics().boundingRect(QRect(0, 0, width, 10000), kTextFlags, text);
}

QSize WrappingPushButton::sizeHint() const { return size(); }

// The text area of a button: its frame and the focus rectangle's margin off each side. Captions
// wrap greedily in it, so its width decides where a caption breaks.
QRect WrappingPushButton::CaptionRect() const { return rect().adjusted(5, 3, -5, -3); }

void WrappingPushButton::paintEvent(QPaintEvent*) {
  QStylePainter painter(this);
  QStyleOptionButton option;
  initStyleOption(&option);
  const QString caption = option.text;
  option.text.clear();
  painter.drawControl(QStyle::CE_PushButton, option);
  painter.drawItemText(CaptionRect(), Qt::AlignCenter | kTextFlags, option.palette, isEnabled(),
                       caption, QPalette::ButtonText);
  if (hasFocus()) {
    QStyleOptionFocusRect focus;
    focus.initFrom(this);
    focus.rect = style()->subElementRect(QStyle::SE_PushButtonFocusRect, &option, this);
    painter.drawPrimitive(QStyle::PE_FrameFocusRect, focus);
  }
}

QSize WrappingCheckBox::sizeHint() const { return size(); }

QRect WrappingCheckBox::CaptionRect() const {
  QStyleOptionButton option;
  initStyleOption(&option);
  const QRect indicator = style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, this);
  const int spacing = style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, &option, this);
  return QRect(indicator.right() + 1 + spacing, 0, width() - indicator.right() - 1 - spacing,
               height());
}

void WrappingCheckBox::paintEvent(QPaintEvent*) {
  QStylePainter painter(this);
  QStyleOptionButton option;
  initStyleOption(&option);
  option.rect = style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, this);
  painter.drawPrimitive(QStyle::PE_IndicatorCheckBox, option);
  const QRect textRect = CaptionRect();
  painter.drawItemText(textRect, Qt::AlignLeft | Qt::AlignVCenter | kTextFlags, palette(),
                       isEnabled(), text(), QPalette::WindowText);
  if (hasFocus()) {
    QStyleOptionFocusRect focus;
    focus.initFrom(this);
    focus.rect =
        painter.boundingRect(textRect, Qt::AlignLeft | Qt::AlignVCenter | kTextFlags, text())
            .adjusted(-1, 0, 1, 0);
    painter.drawPrimitive(QStyle::PE_FrameFocusRect, focus);
  }
}

// The whole control takes the click, caption included: the wrapped caption is part of the
// target, so a click on its second line ticks the box too.
bool WrappingCheckBox::hitButton(const QPoint& pos) const { return rect().contains(pos); }

}  // namespace paydemo
