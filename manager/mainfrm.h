// TFrmMain: the main window. Edits section Setup of the settings file and the connection list of
// the manager's folder, saves both, starts and stops the service with a progress log and opens
// the change-password dialog.
#pragma once

#include <QWidget>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "common/connlist.h"
#include "common/filewrite.h"
#include "common/mgrconfig.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTableView;
class QTimer;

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
  QSpinBox* DBPoolSize;  // PoolSize: 0 (no pool) to kMaxPoolSize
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
  QPushButton* BtnInfo;  // opens the service panel (state, clients, log, connection test)
  // Refreshes LState every kPollInterval milliseconds while no operation runs, so that starts
  // and stops made elsewhere show.
  QTimer* FPoll;
  static constexpr int kPollInterval = 1500;

  std::filesystem::path u_Path;
  QString u_Dir;
  bool u_IsDownKey = false;

  // Why a save runs: its checks differ (see SaveSettings).
  enum class TSaveMode { Explicit, Start, Close };
  // Writes the settings file, then the connection list, under the home folder's lock. A file
  // changed on disk since it was loaded is never overwritten unseen: without edits in the window
  // it is reloaded instead; with edits the user chooses (reload and lose them, overwrite, or
  // cancel). A Port outside 1..65535 is refused before a start always, otherwise when it was
  // edited. Returns false when the user cancelled. Raises TVLError (the settings file has then
  // possibly been written already, as on the first failure the rest is skipped).
  bool SaveSettings(TSaveMode AMode = TSaveMode::Explicit);
  // Queries the service, shows the state in LState, returns the state code (0: none obtained).
  int CheckServiceState();
  void ShowState(int AState);
  TVLServiceControl& ServiceControl() { return *FControl; }
  // True while a service operation runs (its work on a thread of its own, then the refresh).
  bool Busy() const { return FBusy; }
  // The connection row shown in the editors, with their text (the connection test's input).
  TVLDBParam EditedRow();
  // Stop, wait until the service is gone, start (from the service panel).
  void Restart();

 public slots:
  void BtnSaveClick();
  void BtnCloseClick();
  void BtnNewClick();
  void BtnDelClick();
  void BtnPubFSelectClick();
  void BtnChgPwClick();
  void BtnStartClick();
  void CBoxLoginClick();
  void BtnInfoClick();

 protected:
  void showEvent(QShowEvent* AEvent) override;
  void closeEvent(QCloseEvent* AEvent) override;
  bool eventFilter(QObject* AWatched, QEvent* AEvent) override;

 private:
  void BuildControls();
  void FormShow();
  void LoadSettings();
  void LoadConnList();
  // The settings as the window shows them.
  TVLMgrSettings WindowSettings();
  // The two halves of SaveSettings; both raise TVLError, return false when cancelled.
  bool SaveSetupSection(TSaveMode AMode);
  bool SaveConnList();
  // Asks what to do with AFile changed on disk while the window holds edits of it.
  enum class TConflict { Reload, Overwrite, Cancel };
  TConflict AskConflict(const QString& AFile);
  // Service operations: AWork runs on a thread of its own (it alone uses FControl meanwhile);
  // its result line (and reason, when it failed) goes to the progress dialog, then Finish.
  struct TOpResult {
    QString Line;
    QString Reason;
    bool Failed = false;
  };
  void RunOperation(std::function<TOpResult()> AWork, std::function<void()> AThen = {});
  TOpResult StartAndWait(int APort);
  // Enables the dialog's close button and refreshes LState after kRefreshDelay; AError is then
  // shown.
  void Finish(const QString& AError);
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
  // What was loaded (or last saved): the files' bytes and the window's values then.
  std::optional<TVLFileStamp> FIniStamp, FDatStamp;
  TVLMgrSettings FLoadedSettings;
  TVLConnRows FLoadedRows;
  std::thread FWorker;
  bool FLoaded = false;
  bool FShowing = false;  // DSMasterDataChange is filling the controls
  bool FBusy = false;     // a service operation runs
};

}  // namespace velmora
