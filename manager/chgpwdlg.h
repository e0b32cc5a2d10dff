// TDlgChgPw: replaces the manager password (key Manager of the settings file in the manager's
// folder) after checking the confirmation and the old password.
#pragma once

#include <QDialog>
#include <filesystem>

class QLabel;
class QLineEdit;
class QPushButton;

namespace velmora {

class TDlgChgPw : public QDialog {
  Q_OBJECT

 public:
  TDlgChgPw(std::filesystem::path AHome, QWidget* AOwner);

  QLabel* Label1;
  QLineEdit* EOld;
  QLabel* Label2;
  QLineEdit* ENew;
  QLabel* Label3;
  QLineEdit* EConf;
  QPushButton* BtnOK;
  QPushButton* BtnClose;

  QString u_Passwd;  // the decoded stored password (the raw text when it cannot be decoded)

 public slots:
  void BtnOKClick();
  void BtnCloseClick();

 protected:
  void showEvent(QShowEvent* AEvent) override;
  bool eventFilter(QObject* AWatched, QEvent* AEvent) override;

 private:
  void FormShow();
  // True when the typed character of AEvent is to be discarded.
  static bool EOldKeyPress(const QKeyEvent* AEvent);
  // True when the key was consumed.
  bool FormKeyDown(const QKeyEvent* AEvent);
  void MoveFocus(int AStep);

  std::filesystem::path FHome;
};

}  // namespace velmora
