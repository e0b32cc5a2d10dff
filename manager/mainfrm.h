// TFrmMain: the main window. Edits section Setup of the settings file and the connection list of
// the manager's folder, saves both, starts and stops the service with a progress log and opens
// the change-password dialog.
#pragma once

#include <QWidget>
#include <filesystem>
#include <memory>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTableView;

namespace velmora {

class TVLConnTableModel;
class TVLServiceControl;

class TFrmMain : public QWidget {
  Q_OBJECT

 public:
  // AHome: the folder of both files. AControl: how the service is reached (owned).
  TFrmMain(std::filesystem::path AHome, std::unique_ptr<TVLServiceControl> AControl,
           QWidget* AParent = nullptr);
  ~TFrmMain() override;

  // Settings controls
  QLineEdit* EDefault;
  QSpinBox* EPort;
  QSpinBox* EMaxConn;
  QSpinBox* EKillTime;
  QCheckBox* CBoxTestMode;
  QCheckBox* CBoxLogin;
  QCheckBox* CBoxMultiAccess;
  QLineEdit* EPublicFolder;
  QPushButton* BtnPubFSelect;
  QLineEdit* EPrivateFolder;
  QPushButton* BtnPriFSelect;
  QPushButton* BtnChgPw;
  // TLS, the plain port's address list and login throttling
  QSpinBox* ETLSPort;
  QLineEdit* ETLSCertFile;
  QLineEdit* ETLSKeyFile;
  QLineEdit* ETLSCAFile;
  QComboBox* CBTLSClientCert;
  QLineEdit* EPlainAllow;
  QSpinBox* ELoginFailLimit;
  QSpinBox* ELoginFailPause;
  // Connection table
  TVLConnTableModel* TblMaster;
  QTableView* DBGMaster;
  QLineEdit* DBEConnID;
  QComboBox* DBCBoxProviderName;
  QLineEdit* DBEServer;
  QLineEdit* DBPort;
  QCheckBox* DBCheckBox1;
  QLineEdit* DBEDatabase;
  QLineEdit* DBEUserName;
  QLineEdit* DBEPassword;
  QLineEdit* DBELoginSQL;
  QLineEdit* DBEVerSQL;
  // Service control and commands
  QPushButton* BtnStart;
  QPushButton* BtnStop;
  QLabel* LState;
  QPushButton* BtnNew;
  QPushButton* BtnDel;
  QPushButton* BtnSave;
  QPushButton* BtnClose;

  std::filesystem::path u_Path;
  QString u_Dir;
  bool u_IsDownKey = false;

  // Writes the settings file, then the connection list. Raises TVLError (the settings file has
  // then possibly been written already, as on the first failure the rest is skipped).
  void SaveSettings();
  // Queries the service, shows the state in LState, returns the state code (0: none obtained).
  int CheckServiceState();
  TVLServiceControl& ServiceControl() { return *FControl; }

 public slots:
  void BtnSaveClick();
  void BtnCloseClick();
  void BtnNewClick();
  void BtnDelClick();
  void BtnPubFSelectClick();
  void BtnChgPwClick();
  void BtnStartClick();
  void CBoxLoginClick();

 protected:
  void showEvent(QShowEvent* AEvent) override;
  void closeEvent(QCloseEvent* AEvent) override;
  bool eventFilter(QObject* AWatched, QEvent* AEvent) override;

 private:
  void BuildControls();
  void FormShow();
  void LoadSettings();
  // The two halves of SaveSettings; both raise TVLError.
  void SaveSetupSection();
  void SaveConnList();
  // TblMasterBeforeInsert: false abandons the insertion.
  bool TblMasterBeforeInsert() const;
  void TblMasterAfterInsert();
  // Shows the current record in the data-bound controls.
  void DSMasterDataChange();
  // Writes the text of the data-bound controls into the current record (as a control does when
  // it loses the focus). Raises TVLError for a DBPort text that is not an integer.
  void UpdateRecord();
  // Posts the current record; shows the error and returns false when it cannot be posted.
  bool TryPost();
  void GridCurrentChanged(int ARow);
  void DBGMasterSearch();
  QString BrowseForFolder(const QString& ATitle);

  std::unique_ptr<TVLServiceControl> FControl;
  bool FLoaded = false;
  bool FShowing = false;  // DSMasterDataChange is filling the controls
  bool FBusy = false;     // a service operation runs
};

}  // namespace velmora
