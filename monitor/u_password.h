#pragma once

#include <QDialog>
#include <string>

class QLineEdit;

// The small window that asks for the password of a broker account when Connect needs one. It
// never runs a loop of its own: it is shown and left to the main loop, so the timer goes on
// ticking and each of its buttons is one more handler of that loop. OK and Return accept; Cancel,
// Escape and closing the window reject. Main thread only; it belongs to the main window.
class TPasswordDialog : public QDialog {
 public:
  // Account as the title names it: "Tarvisk: password for alice@broker".
  TPasswordDialog(QWidget* Parent, const std::string& Account);

  QLineEdit* TbxPassword;

  // The typed password, taken out of the field, which is left empty; the copies made on the way
  // are overwritten, and the caller overwrites the one returned once done with it (Wipe.h).
  std::string TakePassword();
};
