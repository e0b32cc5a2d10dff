/*
 * Password gate that compares the typed text with the manager password, which is loaded on each
 * programmatic show. It accepts on a match and rejects after the fourth mismatch. RunLogin runs it
 * modally and reports the outcome through rtn_OK.
 */
#include "manager/logindlg.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>

#include "common/mgrconfig.h"
#include "manager/mgrapp.h"

namespace velmora {

// A fixed-size dialog with only a title and a close button; its controls use absolute geometry.
TDlgLogin::TDlgLogin(std::filesystem::path AHome, QWidget* AParent)
    : QDialog(AParent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      FHome(std::move(AHome)) {
  setObjectName("DlgLogin");
  setWindowTitle("Login");
  setFixedSize(204, 95);

  Label2 = new QLabel("Password:", this);
  Label2->setObjectName("Label2");
  Label2->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  Label2->setGeometry(8, 20, 60, 22);

  EPassword = new QLineEdit(this);
  EPassword->setObjectName("EPassword");
  EPassword->setEchoMode(QLineEdit::Password);
  EPassword->setStyleSheet("lineedit-password-character: 46");  // '.'
  EPassword->setGeometry(72, 20, 124, 22);
  Label2->setBuddy(EPassword);

  BtnOK = new QPushButton("OK", this);
  BtnOK->setObjectName("BtnOK");
  BtnOK->setGeometry(40, 58, 75, 27);
  BtnCancel = new QPushButton("Cancel", this);
  BtnCancel->setObjectName("BtnCancel");
  BtnCancel->setGeometry(121, 58, 75, 27);
  // Neither button is the default: Enter in the password box is handled by the box itself.
  for (QPushButton* b : {BtnOK, BtnCancel}) {
    b->setAutoDefault(false);
    b->setDefault(false);
  }
  setTabOrder(EPassword, BtnOK);
  setTabOrder(BtnOK, BtnCancel);

  connect(BtnOK, &QPushButton::clicked, this, &TDlgLogin::BtnOKClick);
  connect(BtnCancel, &QPushButton::clicked, this, &TDlgLogin::BtnCancelClick);
  // EPasswordKeyPress: Enter acts as OK.
  connect(EPassword, &QLineEdit::returnPressed, this, &TDlgLogin::BtnOKClick);
  // Resets the attempt count, the stored password and the result before the first show.
  FormCreate();
}

void TDlgLogin::FormCreate() {
  u_Cnt = 0;
  u_Passwd.clear();
  rtn_OK = false;
}

void TDlgLogin::showEvent(QShowEvent* AEvent) {
  QDialog::showEvent(AEvent);
  // Spontaneous shows, such as a restore by the window system, skip FormShow, so the password is
  // read only when the program shows the dialog.
  if (!AEvent->spontaneous()) FormShow();
}

void TDlgLogin::FormShow() {
  EPassword->setFocus();
  LoadManagerPassword(this, FHome, u_Passwd);
}

void TDlgLogin::BtnOKClick() {
  ++u_Cnt;
  // Three wrong entries leave u_Cnt at 3 and the dialog open; a fourth wrong entry makes it 4,
  // shows the message, then rejects.
  if (EPassword->text() == u_Passwd) {
    rtn_OK = true;
    accept();
    return;
  }
  ShowError(this, "암호가 일치하지 않습니다!");
  if (u_Cnt > 3) done(QDialog::Rejected);
}

void TDlgLogin::BtnCancelClick() {
  done(QDialog::Rejected);
}

void TDlgLogin::reject() {
  // Esc and the title-bar close take the same path as Cancel, so rtn_OK stays false.
  BtnCancelClick();  // Esc and the title-bar close
}

bool RunLogin(const std::filesystem::path& AHome) {
  TDlgLogin dlg(AHome);
  dlg.exec();
  // rtn_OK turns true only on a matching password, so the outcome does not depend on exec's return
  // value.
  return dlg.rtn_OK;
}

}  // namespace velmora
