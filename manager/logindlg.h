// The password gate TDlgLogin: four attempts at the manager password stored in key Manager of
// the settings file in the manager's folder.
#pragma once

#include <QDialog>
#include <filesystem>

class QLabel;
class QLineEdit;
class QPushButton;

namespace velmora {

class TDlgLogin : public QDialog {
  Q_OBJECT

 public:
  explicit TDlgLogin(std::filesystem::path AHome, QWidget* AParent = nullptr);

  QLabel* Label2;
  QLineEdit* EPassword;
  QPushButton* BtnOK;
  QPushButton* BtnCancel;

  int u_Cnt = 0;
  QString u_Passwd;  // the decoded stored password (the raw text when it cannot be decoded)
  bool rtn_OK = false;

 public slots:
  void BtnOKClick();
  void BtnCancelClick();

 protected:
  void showEvent(QShowEvent* AEvent) override;
  void reject() override;

 private:
  void FormCreate();
  void FormShow();

  std::filesystem::path FHome;
};

// Shows the gate modally; true when the password was accepted.
bool RunLogin(const std::filesystem::path& AHome);

}  // namespace velmora
