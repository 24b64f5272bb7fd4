#pragma once
// Message boxes that stay within the screen, however long their text.

class QMessageBox;

namespace paydemo {

// Shows `box` on the screen of its parent (or the primary one) and keeps it within that screen's
// free area: a text too tall for it scrolls in place, so that the OK button stays in reach.
// Call it instead of show(); exec() may follow.
void ShowWithinScreen(QMessageBox& box);

}  // namespace paydemo
