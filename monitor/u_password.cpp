#include "u_password.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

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

std::string TPasswordDialog::TakePassword() {
  std::string Password = TbxPassword->text().toStdString();
  TbxPassword->clear();
  return Password;
}
