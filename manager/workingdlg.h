// TDlgWorking: the progress dialog of the service operations, a log that grows while it stays
// open. Destroyed when closed; at most one is open at a time (FindDlgWorking).
#pragma once

#include <QDialog>

class QPlainTextEdit;
class QPushButton;

namespace velmora {

class TDlgWorking : public QDialog {
  Q_OBJECT

 public:
  explicit TDlgWorking(QWidget* AOwner);

  QPlainTextEdit* MLog;
  QPushButton* BtnClose;

  // Appends AText as a line of its own; a text ending in CR LF leaves an empty line after it.
  void AddLine(const QString& AText);

 public slots:
  void BtnCloseClick();

 protected:
  bool eventFilter(QObject* AWatched, QEvent* AEvent) override;
  void closeEvent(QCloseEvent* AEvent) override;
  void reject() override;

 private:
  bool MLogKeyDown(int AKey, Qt::KeyboardModifiers AModifiers);
};

// The open progress dialog (object name "DlgWorking") among the program's windows, or null.
TDlgWorking* FindDlgWorking();

}  // namespace velmora
