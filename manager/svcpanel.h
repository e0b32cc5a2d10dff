// TDlgService: the service panel of the main window ("서비스 정보..."): the service as it is
// (state, pid, listening ports, uptime, Restart, the systemd unit and its home folder), the
// clients connected to it (its own client-list command), its log with follow mode, and a test of
// the connection row shown in the main window. Not modal; one per main window, which owns it.
#pragma once

#include <QDialog>
#include <QString>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <thread>

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTableWidget;
class QTabWidget;
class QTimer;

namespace velmora {

class TFrmMain;

class TDlgService : public QDialog {
  Q_OBJECT

 public:
  explicit TDlgService(TFrmMain* AOwner);
  ~TDlgService() override;

  QTabWidget* Tabs;
  // Service
  QLabel* LSvcState;
  QLabel* LSvcPid;
  QLabel* LSvcPorts;
  QLabel* LSvcUptime;
  QLabel* LUnit;
  QLabel* LHint;
  QPushButton* BtnRestart;
  QPushButton* BtnInstall;
  QPushButton* BtnUninstall;
  // Clients
  QTableWidget* TblClients;
  QPushButton* BtnClients;
  QLabel* LClients;
  // Log
  QPlainTextEdit* MLogView;
  QCheckBox* CBoxFollow;
  QPushButton* BtnLogReload;
  // Settings: every key of section Setup (the key table), as the file holds it
  QTableWidget* TblSettings;
  // Connection test
  QLabel* LTestRow;
  QPushButton* BtnTest;
  QLabel* LTestResult;

  // True while a clients query or a connection test runs on its thread.
  bool Querying() const { return FQuerying; }

 public slots:
  void RefreshService();
  void RefreshClients();
  void ReloadLog();
  void FollowLog();
  void TestConnection();
  void InstallUnit(bool AInstall);
  void ReloadSettings();

 private:
  // Runs AWork on a thread of its own and AThen with its result on the user-interface thread.
  void RunQuery(std::function<QString()> AWork, std::function<void(const QString&)> AThen);
  int ConfiguredPort() const;

  TFrmMain* FMain;
  std::filesystem::path FHome;
  QTimer* FTimer;
  std::thread FWorker;
  bool FQuerying = false;
  std::filesystem::path FLogFile;
  std::uintmax_t FLogShown = 0;
};

}  // namespace velmora
