#include "u_password.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "Wipe.h"
#include "u_window.h"

TPasswordDialog::TPasswordDialog(QWidget* Parent, const std::string& Account) : QDialog(Parent) {
  setWindowTitle(QString::fromUtf8(PasswordCaptionStart + Account));
  setModal(false);
  setAttribute(Qt::WA_DeleteOnClose);

  auto* Prompt = new QLabel(QString::fromUtf8("Password for " + Account + ":"), this);
  TbxPassword = new QLineEdit(this);
  TbxPassword->setEchoMode(QLineEdit::Password);
  auto* Buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(Buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(Buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

  auto* Layout = new QVBoxLayout(this);
  Layout->addWidget(Prompt);
  Layout->addWidget(TbxPassword);
  Layout->addWidget(Buttons);
  TbxPassword->setFocus();
}

// The field's text is shared with this copy until the field lets go of it; from then on the
// copy, and the UTF-8 bytes made from it, are ours alone to overwrite. What the field keeps
// besides (its undo history, the text a key press replaced) is Qt's.
std::string TPasswordDialog::TakePassword() {
  QString Typed = TbxPassword->text();
  TbxPassword->clear();
  QByteArray Bytes = Typed.toUtf8();
  std::string Password(Bytes.constData(), static_cast<size_t>(Bytes.size()));
  Tarvisk::Wipe(Bytes.data(), static_cast<size_t>(Bytes.size()));
  Tarvisk::Wipe(Typed.data(), static_cast<size_t>(Typed.size()) * sizeof(QChar));
  return Password;
}
