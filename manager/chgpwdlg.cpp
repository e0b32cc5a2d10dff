/*
 * Provides a small fixed-size dialog that changes the manager password. Each time the program
 * shows the dialog, it loads the stored password into u_Passwd. The OK button then checks the
 * confirmation box, then the old password, and only then writes the new value to the settings
 * file. The dialog filters the keys of all its boxes and buttons: Enter and the arrow keys move
 * the focus around a fixed cycle, and the password boxes drop any character outside the printable
 * ASCII range.
 */
#include "manager/chgpwdlg.h"

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QShowEvent>

#include "common/mgrconfig.h"
#include "manager/mgrapp.h"

namespace velmora {

namespace {
// Applied through setMaxLength, so typed and pasted text both stop at 20 characters.
constexpr int kMaxPasswordLength = 20;
}

TDlgChgPw::TDlgChgPw(std::filesystem::path AHome, QWidget* AOwner)
    : QDialog(AOwner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint |
                          Qt::MSWindowsFixedSizeDialogHint),
      FHome(std::move(AHome)) {
  setObjectName("DlgChgPw");
  setWindowTitle("암호 변경");
  setFixedSize(287, 107);
  QFont f;
  f.setFamilies({"굴림체", "GulimChe", "NanumGothicCoding", "NanumGothic", "monospace"});
  f.setPointSize(9);
  setFont(f);

  auto label = [this](const char* AName, const char* ACaption, int AY) {
    auto* l = new QLabel(ACaption, this);
    l->setObjectName(AName);
    l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    l->setGeometry(6, AY, 72, 22);
    return l;
  };
  // Pasted text passes the same rule as typed characters: '!' to '~' only.
  auto* validator = new QRegularExpressionValidator(QRegularExpression("[!-~]*"), this);
  // Every box shares the one validator and installs the dialog as its event filter, so eventFilter
  // sees each key before the box does.
  auto edit = [this, validator](const char* AName, int AY) {
    auto* e = new QLineEdit(this);
    e->setObjectName(AName);
    e->setEchoMode(QLineEdit::Password);
    e->setStyleSheet("lineedit-password-character: 42");  // '*'
    e->setMaxLength(kMaxPasswordLength);
    e->setValidator(validator);
    e->setGeometry(82, AY, 100, 22);
    e->installEventFilter(this);
    return e;
  };
  Label1 = label("Label1", "이전암호:", 12);
  EOld = edit("EOld", 12);
  Label2 = label("Label2", "변경 암호:", 42);
  ENew = edit("ENew", 42);
  Label3 = label("Label3", "암호 확인:", 72);
  EConf = edit("EConf", 72);
  Label1->setBuddy(EOld);
  Label2->setBuddy(ENew);
  Label3->setBuddy(EConf);

  BtnOK = new QPushButton("암호변경(&O)", this);
  BtnOK->setObjectName("BtnOK");
  BtnOK->setGeometry(192, 12, 88, 36);
  BtnClose = new QPushButton("취소(&X)", this);
  BtnClose->setObjectName("BtnClose");
  BtnClose->setGeometry(192, 58, 88, 36);
  // Turning off the default buttons stops Enter from pressing BtnOK; FormKeyDown uses Enter to
  // move the focus instead.
  for (QPushButton* b : {BtnOK, BtnClose}) {
    b->setAutoDefault(false);
    b->setDefault(false);
    b->installEventFilter(this);
  }
  setTabOrder(EOld, ENew);
  setTabOrder(ENew, EConf);
  setTabOrder(EConf, BtnOK);
  setTabOrder(BtnOK, BtnClose);

  connect(BtnOK, &QPushButton::clicked, this, &TDlgChgPw::BtnOKClick);
  connect(BtnClose, &QPushButton::clicked, this, &TDlgChgPw::BtnCloseClick);

  // With no owner the dialog keeps Qt's default placement.
  if (AOwner) {
    const QPoint c = AOwner->geometry().center();
    move(c.x() - width() / 2, c.y() - height() / 2);
  }
}

void TDlgChgPw::showEvent(QShowEvent* AEvent) {
  QDialog::showEvent(AEvent);
  // Spontaneous show events come from the window system, such as a restore after minimizing; only
  // the program's own show reloads the password and resets the focus.
  if (!AEvent->spontaneous()) FormShow();
}

void TDlgChgPw::FormShow() {
  EOld->setFocus();
  // u_Passwd is loaded again on every show; it is what BtnOKClick compares the old box against.
  LoadManagerPassword(this, FHome, u_Passwd);
}

void TDlgChgPw::BtnOKClick() {
  // The confirmation is checked first, so a mismatch there is reported even when the old password
  // is also wrong.
  if (ENew->text() != EConf->text()) {
    ShowError(this, "\"변경 암호\"와 \"암호 확인\" 내용이 다릅니다!");
    ENew->setFocus();
    ENew->selectAll();
    return;
  }
  if (EOld->text() != u_Passwd) {
    ShowError(this, "\"이전 암호\"가 설정된 값과 다릅니다!");
    EOld->setFocus();
    EOld->selectAll();
    return;
  }
  try {
    // Any exception from reading, writing or saving keeps the dialog open and shows its message;
    // accept is reached only after UpdateFile succeeds.
    TVLIniFile ini(SettingsFileIn(FHome));
    WriteManagerPassword(ini, ENew->text().toStdString());
    ini.UpdateFile();
  } catch (const std::exception& e) {
    ShowError(this, QString::fromStdString(e.what()));
    return;
  }
  accept();
}

void TDlgChgPw::BtnCloseClick() {
  reject();
}

bool TDlgChgPw::EOldKeyPress(const QKeyEvent* AEvent) {
  const QString text = AEvent->text();
  if (text.isEmpty()) return false;  // not a character: cursor keys, shifts, ...
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    // Qt's editing commands (Ctrl+C, Ctrl+V, Tab, ...) arrive as control characters: they insert
    // nothing and stay the box's own business.
    if (u < 32 && u != 8 && (AEvent->modifiers() & Qt::ControlModifier)) continue;
    // Backspace (8) and Tab (9) are always passed through to the box.
    if (u == 8 || u == 9) continue;
    // Space (32), DEL (127) and any non-ASCII character are swallowed; 'a' (97) passes.
    if (u < 33 || u > 126) return true;
  }
  return false;
}

void TDlgChgPw::MoveFocus(int AStep) {
  // With no widget focused, at stays 0; adding n keeps the index positive: from EOld, a step of -1
  // gives (0-1+5)%5=4, which is BtnClose.
  QWidget* const order[] = {EOld, ENew, EConf, BtnOK, BtnClose};
  constexpr int n = 5;
  int at = 0;
  for (int i = 0; i < n; ++i)
    if (order[i]->hasFocus()) at = i;
  order[(at + AStep + n) % n]->setFocus(AStep > 0 ? Qt::TabFocusReason : Qt::BacktabFocusReason);
}

bool TDlgChgPw::FormKeyDown(const QKeyEvent* AEvent) {
  // The keypad flag is dropped so that the keypad Enter counts as a key without modifiers.
  const auto mods = AEvent->modifiers() & ~Qt::KeypadModifier;
  if (AEvent->key() == Qt::Key_X && mods == Qt::AltModifier) {
    BtnCloseClick();
    return true;
  }
  if (mods != Qt::NoModifier) return false;
  // Enter moves the focus even on BtnOK, so the keyboard presses that button only through its
  // mnemonic or Space.
  switch (AEvent->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Down:
      MoveFocus(1);
      return true;
    case Qt::Key_Up:
      MoveFocus(-1);
      return true;
    default:
      return false;
  }
}

bool TDlgChgPw::eventFilter(QObject* AWatched, QEvent* AEvent) {
  if (AEvent->type() == QEvent::KeyPress) {
    auto* k = static_cast<QKeyEvent*>(AEvent);
    if (FormKeyDown(k)) return true;
    // FormKeyDown runs first, so navigation keys are consumed before the character check, which
    // applies to the three password boxes only.
    if ((AWatched == EOld || AWatched == ENew || AWatched == EConf) && EOldKeyPress(k)) return true;
  }
  return QDialog::eventFilter(AWatched, AEvent);
}

}  // namespace velmora
