#include "window/message_box_fit.h"

#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <algorithm>

namespace paydemo {

namespace {

QScreen* ScreenOf(const QMessageBox& box) {
  if (const QWidget* parent = box.parentWidget(); parent && parent->screen()) {
    return parent->screen();
  }
  return QGuiApplication::primaryScreen();
}

// QMessageBox sizes itself to its whole text and never scrolls it. When the text would need more
// than this share of the screen's height, its label moves into a scroll area of that height,
// which the box then sizes itself around; the rest of the height is left for the title bar, the
// button row and the margins.
void FitTextToScreen(QMessageBox& box, const QRect& area) {
  auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
  auto* grid = qobject_cast<QGridLayout*>(box.layout());
  if (!label || !grid) return;
  const int room = area.height() * 2 / 3;
  // QMessageBox wraps a text wider than about half the screen; measure it as it will be shown.
  const int widest = std::max(area.width() / 2, 200);
  int width = label->sizeHint().width();
  int height = label->sizeHint().height();
  if (width > widest) {
    label->setWordWrap(true);
    width = widest;
    height = label->heightForWidth(width);
  }
  if (height <= room) return;
  auto* scroll = new QScrollArea(&box);
  scroll->setObjectName(QStringLiteral("paydemo_msgbox_scroll"));
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  delete grid->replaceWidget(label, scroll);
  scroll->setWidget(label);
  scroll->setFixedHeight(room);
  scroll->setMinimumWidth(width + scroll->verticalScrollBar()->sizeHint().width() + 4);
  // Without the box's own label in sight, a screen reader names the scrolled text by the box.
  scroll->setAccessibleName(box.windowTitle());
}

}  // namespace

void ShowWithinScreen(QMessageBox& box) {
  QScreen* screen = ScreenOf(box);
  const QRect area = screen ? screen->availableGeometry() : QRect();
  if (area.isValid()) FitTextToScreen(box, area);
  box.show();
  if (!area.isValid()) return;
  // Centred over its parent, a box may still hang over an edge of the screen.
  QRect frame = box.frameGeometry();
  frame.moveLeft(std::clamp(frame.left(), area.left(),
                            std::max(area.left(), area.right() - frame.width() + 1)));
  frame.moveTop(std::clamp(frame.top(), area.top(),
                           std::max(area.top(), area.bottom() - frame.height() + 1)));
  if (frame.topLeft() != box.frameGeometry().topLeft()) box.move(frame.topLeft());
}

}  // namespace paydemo
