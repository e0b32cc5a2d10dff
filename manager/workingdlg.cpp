#include "manager/workingdlg.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QPushButton>

namespace velmora {

TDlgWorking::TDlgWorking(QWidget* AOwner)
    : QDialog(AOwner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowStaysOnTopHint | Qt::MSWindowsFixedSizeDialogHint) {
  setObjectName("DlgWorking");
  setWindowTitle("작업 중...");
  setAttribute(Qt::WA_DeleteOnClose);  // FormClose
  setFixedSize(294, 263);

  MLog = new QPlainTextEdit(this);
  MLog->setObjectName("MLog");
  MLog->setReadOnly(true);
  MLog->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  MLog->setLineWrapMode(QPlainTextEdit::NoWrap);
  MLog->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  MLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  MLog->setGeometry(6, 6, 282, 214);
  MLog->installEventFilter(this);

  BtnClose = new QPushButton("닫기(&X)", this);
  BtnClose->setObjectName("BtnClose");
  BtnClose->setGeometry(106, 228, 82, 28);
  BtnClose->setAutoDefault(false);
  BtnClose->setEnabled(false);
  connect(BtnClose, &QPushButton::clicked, this, &TDlgWorking::BtnCloseClick);

  if (AOwner) {
    const QPoint c = AOwner->geometry().center();
    move(c.x() - width() / 2, c.y() - height() / 2);
  }
}

void TDlgWorking::AddLine(const QString& AText) {
  // A memo line holding CR LF shows as that line and an empty one.
  const QStringList lines = AText.split("\r\n");
  for (const QString& l : lines) MLog->appendPlainText(l);
}

void TDlgWorking::BtnCloseClick() {
  close();
}

bool TDlgWorking::MLogKeyDown(int AKey, Qt::KeyboardModifiers AModifiers) {
  // Only Ctrl is tested: Ctrl+Shift+A selects all as well.
  if (AKey == Qt::Key_A && (AModifiers & Qt::ControlModifier)) {
    MLog->selectAll();
    return true;
  }
  return false;
}

bool TDlgWorking::eventFilter(QObject* AWatched, QEvent* AEvent) {
  if (AWatched == MLog && AEvent->type() == QEvent::KeyPress) {
    auto* k = static_cast<QKeyEvent*>(AEvent);
    if (MLogKeyDown(k->key(), k->modifiers())) return true;
  }
  return QDialog::eventFilter(AWatched, AEvent);
}

void TDlgWorking::closeEvent(QCloseEvent* AEvent) {
  // While an operation runs (close button disabled) the dialog cannot be closed.
  if (!BtnClose->isEnabled()) {
    AEvent->ignore();
    return;
  }
  AEvent->accept();  // not QDialog's, which would go through reject()
}

void TDlgWorking::reject() {
  if (BtnClose->isEnabled()) QDialog::reject();  // Esc closes only what the close button would
}

TDlgWorking* FindDlgWorking() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == QLatin1String("DlgWorking") && w->isVisible())
      if (auto* d = qobject_cast<TDlgWorking*>(w)) return d;
  return nullptr;
}

}  // namespace velmora
