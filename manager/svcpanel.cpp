/*
 * Builds a non-modal panel with five tabs over the main window: the service's state and its
 * systemd unit, the connected clients, the service log, the setup keys from the settings file, and
 * a test of the row the main window is editing. A one-second timer refreshes the Service tab and,
 * with Follow checked, appends new log lines; both run on the user-interface thread. The clients
 * query and the connection test share one worker thread through RunQuery, which lets one query run
 * at a time and hands the result back through a queued call. Installing or removing the unit runs
 * the service program synchronously and then refreshes the Service tab.
 */
#include "manager/svcpanel.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QScrollBar>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <fstream>
#include <memory>

#include "common/codepage.h"
#include "common/error.h"
#include "common/filewrite.h"
#include "common/inifile.h"
#include "common/program.h"
#include "common/settings.h"
#include "control/adminquery.h"
#include "control/svcctl.h"
#include "manager/mainfrm.h"
#include "manager/mgrapp.h"

namespace velmora {

namespace {

// Formats seconds as [Nd ]HH:MM:SS, with the day part only from one full day on. For example,
// 93784 gives 1d 02:03:04: 93784/86400 = 1, 93784/3600 % 24 = 2, 93784/60 % 60 = 3 and 93784 % 60
// = 4. A negative count prints "-".
QString Duration(long ASeconds) {
  if (ASeconds < 0) return "-";
  return QString("%1%2:%3:%4")
      .arg(ASeconds >= 86400 ? QString::number(ASeconds / 86400) + "d " : QString())
      .arg(ASeconds / 3600 % 24, 2, 10, QChar('0'))
      .arg(ASeconds / 60 % 60, 2, 10, QChar('0'))
      .arg(ASeconds % 60, 2, 10, QChar('0'));
}

// The bytes of AFile from AFrom to its last complete line, decoded; AFrom moves past them.
QString NewLines(const std::filesystem::path& AFile, std::uintmax_t& AFrom, bool AAnsi) {
  // Reading stops at the last newline, so a line that is still being written waits for the next
  // call. For example, with AFrom 0 and the file holding "a\nb", it returns "a", sets AFrom to 2
  // and leaves "b". A file that cannot be opened returns empty and leaves AFrom as it was.
  std::ifstream in(AFile, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  const auto size = static_cast<std::uintmax_t>(in.tellg());
  // A file now shorter than the offset already shown is read again from its start instead of
  // seeking past its end.
  if (size < AFrom) AFrom = 0;
  in.seekg(static_cast<std::streamoff>(AFrom));
  std::string text(size - AFrom, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  const auto end = text.rfind('\n');
  if (end == std::string::npos) return {};
  text.resize(end + 1);
  AFrom += text.size();
  // AAnsi text is converted with AnsiToUtf8 and other text goes through SanitizeUtf8. CR is then
  // dropped so CR LF lines show once, and the last newline is cut because appendPlainText adds its
  // own line break.
  QString lines = QString::fromStdString(AAnsi ? AnsiToUtf8(text) : SanitizeUtf8(text));
  lines.remove('\r');
  if (lines.endsWith('\n')) lines.chop(1);
  return lines;
}

}  // namespace

// FHome is taken from the owner's u_Path. The unit's home folder is compared with it, and the
// output and log files are located from it.
TDlgService::TDlgService(TFrmMain* AOwner)
    : QDialog(AOwner, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      FMain(AOwner),
      FHome(AOwner->u_Path) {
  setObjectName("DlgService");
  setWindowTitle("서비스 정보");
  resize(640, 420);
  auto* root = new QVBoxLayout(this);
  Tabs = new QTabWidget(this);
  root->addWidget(Tabs);

  // Service
  auto* svc = new QWidget;
  auto* form = new QFormLayout(svc);
  LSvcState = new QLabel(svc);
  LSvcPid = new QLabel(svc);
  LSvcPorts = new QLabel(svc);
  LSvcUptime = new QLabel(svc);
  LUnit = new QLabel(svc);
  LUnit->setWordWrap(true);
  LHint = new QLabel(
      "The running service reads its settings only when it starts: after Save, Restart it.", svc);
  LHint->setWordWrap(true);
  form->addRow("State:", LSvcState);
  form->addRow("Process id:", LSvcPid);
  form->addRow("Listening:", LSvcPorts);
  form->addRow("Uptime:", LSvcUptime);
  form->addRow("systemd unit:", LUnit);
  form->addRow(LHint);
  auto* buttons = new QHBoxLayout;
  BtnRestart = new QPushButton("Restart", svc);
  BtnRestart->setObjectName("BtnRestart");
  BtnInstall = new QPushButton("Install unit", svc);
  BtnInstall->setObjectName("BtnInstall");
  BtnUninstall = new QPushButton("Uninstall unit", svc);
  BtnUninstall->setObjectName("BtnUninstall");
  buttons->addWidget(BtnRestart);
  buttons->addStretch(1);
  buttons->addWidget(BtnInstall);
  buttons->addWidget(BtnUninstall);
  form->addRow(buttons);
  Tabs->addTab(svc, "Service");

  // Clients
  auto* cl = new QWidget;
  auto* clLayout = new QVBoxLayout(cl);
  TblClients = new QTableWidget(0, 4, cl);
  TblClients->setObjectName("TblClients");
  TblClients->setHorizontalHeaderLabels({"IP", "ConnTime", "GroupID", "UserID"});
  TblClients->setEditTriggers(QAbstractItemView::NoEditTriggers);
  TblClients->horizontalHeader()->setStretchLastSection(true);
  TblClients->setColumnWidth(1, 170);
  auto* clRow = new QHBoxLayout;
  BtnClients = new QPushButton("&Refresh", cl);
  BtnClients->setObjectName("BtnClients");
  LClients = new QLabel(cl);
  LClients->setWordWrap(true);
  clRow->addWidget(BtnClients);
  clRow->addWidget(LClients, 1);
  clLayout->addWidget(TblClients);
  clLayout->addLayout(clRow);
  Tabs->addTab(cl, "Clients");

  // Log
  auto* lg = new QWidget;
  auto* lgLayout = new QVBoxLayout(lg);
  MLogView = new QPlainTextEdit(lg);
  MLogView->setObjectName("MLogView");
  MLogView->setReadOnly(true);
  MLogView->setLineWrapMode(QPlainTextEdit::NoWrap);
  auto* lgRow = new QHBoxLayout;
  BtnLogReload = new QPushButton("Reload", lg);
  CBoxFollow = new QCheckBox("Follow", lg);
  CBoxFollow->setObjectName("CBoxFollow");
  lgRow->addWidget(BtnLogReload);
  lgRow->addWidget(CBoxFollow);
  lgRow->addStretch(1);
  lgLayout->addWidget(MLogView);
  lgLayout->addLayout(lgRow);
  Tabs->addTab(lg, "Log");

  // Settings: one row per key of the key table, so keys added there show here; the main window
  // edits the manager's keys, the others are set with velmora3-admin set KEY VALUE.
  TblSettings = new QTableWidget(0, 3);
  TblSettings->setObjectName("TblSettings");
  TblSettings->setHorizontalHeaderLabels({"Key", "Value", "Description"});
  TblSettings->setEditTriggers(QAbstractItemView::NoEditTriggers);
  TblSettings->horizontalHeader()->setStretchLastSection(true);
  TblSettings->verticalHeader()->setVisible(false);
  Tabs->addTab(TblSettings, "Settings");
  // The Settings tab is rebuilt from the file each time it is shown, so values saved in the
  // meantime appear without reopening the panel.
  connect(Tabs, &QTabWidget::currentChanged, this, [this] {
    if (Tabs->currentWidget() == TblSettings) ReloadSettings();
  });

  // Connection test
  auto* ct = new QWidget;
  auto* ctLayout = new QVBoxLayout(ct);
  LTestRow = new QLabel(ct);
  BtnTest = new QPushButton("Test connection", ct);
  BtnTest->setObjectName("BtnTest");
  LTestResult = new QLabel(ct);
  LTestResult->setObjectName("LTestResult");
  LTestResult->setWordWrap(true);
  LTestResult->setTextInteractionFlags(Qt::TextSelectableByMouse);
  ctLayout->addWidget(LTestRow);
  ctLayout->addWidget(BtnTest, 0, Qt::AlignLeft);
  ctLayout->addWidget(LTestResult, 1, Qt::AlignTop);
  Tabs->addTab(ct, "Connection test");

  // Restart goes through the main window, whose Busy state RefreshService also reads.
  connect(BtnRestart, &QPushButton::clicked, this, [this] { FMain->Restart(); });
  connect(BtnInstall, &QPushButton::clicked, this, [this] { InstallUnit(true); });
  connect(BtnUninstall, &QPushButton::clicked, this, [this] { InstallUnit(false); });
  connect(BtnClients, &QPushButton::clicked, this, &TDlgService::RefreshClients);
  connect(BtnLogReload, &QPushButton::clicked, this, &TDlgService::ReloadLog);
  connect(BtnTest, &QPushButton::clicked, this, &TDlgService::TestConnection);
  // Every tab switch refreshes the connection-test label from the row the main window is editing,
  // so the label names the row a test would use.
  connect(Tabs, &QTabWidget::currentChanged, this, [this] {
    const TVLDBParam row = FMain->EditedRow();
    LTestRow->setText("Connection: " + QString::fromStdString(row.ConnectionID) + " (" +
                      QString::fromStdString(row.ProviderName) + ")");
  });
  FTimer = new QTimer(this);
  FTimer->setInterval(1000);
  // The timer keeps running while the panel is hidden but does nothing then. While the panel is
  // visible, it refreshes the Service tab each second and, with Follow checked, appends new log
  // lines.
  connect(FTimer, &QTimer::timeout, this, [this] {
    if (!isVisible()) return;
    RefreshService();
    if (CBoxFollow->isChecked()) FollowLog();
  });
  FTimer->start();
  // The first fill happens here, so the labels and the log are not empty during the first second.
  RefreshService();
  ReloadLog();
}

TDlgService::~TDlgService() {
  // Destroying a std::thread that is still joinable calls std::terminate, so the worker is joined
  // here. This can wait for a query that is still running.
  if (FWorker.joinable()) FWorker.join();
}

// The port comes from the main window's edit field, not from the running service, so the clients
// query asks whatever port is being edited.
int TDlgService::ConfiguredPort() const {
  return FMain->EPort->value();
}

void TDlgService::RefreshService() {
  // While the main window runs an operation the service is not queried, but the unit part below is
  // still refreshed.
  if (FMain->Busy()) {
    LSvcState->setText("(an operation runs)");
  } else {
    // The state is also passed to the main window, so both windows show the same value.
    const TVLServiceInfo info = QueryServiceInfo(FMain->ServiceControl());
    FMain->ShowState(info.State);
    LSvcState->setText(QString::fromLatin1(ServiceStateText(info.State)) + " (" +
                       QString::fromStdString(FMain->ServiceControl().Kind()) + ")");
    LSvcPid->setText(info.Pid > 0 ? QString::number(info.Pid) : "-");
    QStringList ports;
    for (int p : info.ListeningPorts) ports << QString::number(p);
    LSvcPorts->setText(ports.isEmpty() ? (info.Pid > 0 ? "(not visible to this user)" : "-")
                                       : ports.join(", "));
    LSvcUptime->setText(Duration(info.UptimeSeconds));
  }
  const auto unit = ServiceUnitFile();
  // Install and Uninstall are enabled by whether the unit file exists, so only the button that
  // applies can be pressed.
  if (!std::filesystem::exists(unit)) {
    LUnit->setText("not installed (" + QString::fromStdString(unit.string()) + ")");
    BtnInstall->setEnabled(true);
    BtnUninstall->setEnabled(false);
  } else {
    const auto home = ServiceUnitHome();
    // Both paths go through weakly_canonical, so a trailing slash or a symbolic link does not
    // count as a different folder. An empty unit home never counts as the same folder and is shown
    // in red.
    const bool same = !home.empty() && std::filesystem::weakly_canonical(home) ==
                                           std::filesystem::weakly_canonical(FHome);
    LUnit->setText(
        QString("installed; --home %1 %2")
            .arg(QString::fromStdString(home.string()),
                 same ? "(the folder being edited)" : "— NOT the folder being edited here"));
    LUnit->setStyleSheet(same ? "" : "color: red");
    BtnInstall->setEnabled(false);
    BtnUninstall->setEnabled(true);
  }
}

void TDlgService::RunQuery(std::function<QString()> AWork,
                           std::function<void(const QString&)> AThen) {
  // Only one query runs at a time: a call made while one runs returns at once, and its work never
  // runs.
  if (FQuerying) return;
  // The previous thread has already posted its result but may still be ending. It must be joined
  // before FWorker is assigned, because assigning to a joinable std::thread calls std::terminate.
  if (FWorker.joinable()) FWorker.join();
  FQuerying = true;
  FWorker = std::thread([this, AWork = std::move(AWork), AThen = std::move(AThen)] {
    const QString result = AWork();
    // The result and AThen are copied into a call queued to this object's thread. This makes the
    // FQuerying reset and AThen run on the user-interface thread, never on the worker.
    QMetaObject::invokeMethod(
        this,
        [this, result, AThen] {
          FQuerying = false;
          AThen(result);
        },
        Qt::QueuedConnection);
  });
}

void TDlgService::RefreshClients() {
  const int port = ConfiguredPort();
  LClients->setText("asking the service on port " + QString::number(port) + "...");
  // The worker fills rows and the callback reads it only after the worker has posted. The string
  // the worker returns carries only an error, and an empty string means success.
  auto rows = std::make_shared<std::vector<TVLClientRow>>();
  RunQuery(
      [port, rows]() -> QString {
        try {
          *rows = QueryConnectedClients(port);
          return {};
        } catch (const std::exception& e) {
          return QString::fromStdString(e.what());
        }
      },
      [this, rows](const QString& AError) {
        // The table is emptied on failure too, so an old list never shows beside an error.
        TblClients->setRowCount(0);
        if (!AError.isEmpty()) {
          LClients->setText("No list: " + AError +
                            (FMain->CBoxLogin->isChecked()
                                 ? " (with Login Check on, the service lists its clients only to "
                                   "a session that has logged in)"
                                 : ""));
          return;
        }
        for (const auto& r : *rows) {
          const int i = TblClients->rowCount();
          TblClients->insertRow(i);
          const std::string* cells[] = {&r.IP, &r.ConnTime, &r.GroupID, &r.UserID};
          for (int c = 0; c < 4; ++c)
            TblClients->setItem(i, c, new QTableWidgetItem(QString::fromStdString(*cells[c])));
        }
        // The count includes the connection this query itself opened.
        LClients->setText(QString::number(rows->size()) + " connected (this query included)");
      });
}

void TDlgService::ReloadLog() {
  // The output file is shown whole, read from a local offset of 0, so it is never followed.
  // Today's log is then restarted from its beginning through FollowLog.
  MLogView->clear();
  std::uintmax_t from = 0;
  const QString out = NewLines(ServiceOutputFile(FHome), from, false);
  if (!out.isEmpty())
    MLogView->appendPlainText("== " + QString::fromStdString(ServiceOutputFile(FHome).string()) +
                              "\n" + out);
  FLogFile = TodaysServiceLog(FHome);
  FLogShown = 0;
  MLogView->appendPlainText("== " + QString::fromStdString(FLogFile.string()));
  FollowLog();
}

void TDlgService::FollowLog() {
  // The name of today's log can change between calls. A new file is announced with a heading and
  // read from its start.
  if (TodaysServiceLog(FHome) != FLogFile) {
    FLogFile = TodaysServiceLog(FHome);
    FLogShown = 0;
    MLogView->appendPlainText("== " + QString::fromStdString(FLogFile.string()));
  }
  // FLogShown moves past the lines read, so each tick appends only what was written since the last
  // one.
  const QString lines = NewLines(FLogFile, FLogShown, true);
  if (lines.isEmpty()) return;
  MLogView->appendPlainText(lines);  // newest last
  MLogView->verticalScrollBar()->setValue(MLogView->verticalScrollBar()->maximum());
}

void TDlgService::TestConnection() {
  // The row is copied here on the user-interface thread, and the worker gets its own copy. An
  // empty result string means the test succeeded.
  const TVLDBParam row = FMain->EditedRow();
  const QString name = QString::fromStdString(row.ConnectionID);
  LTestRow->setText("Connection: " + name + " (" + QString::fromStdString(row.ProviderName) + ")");
  LTestResult->setText("connecting...");
  LTestResult->setStyleSheet("");
  RunQuery([row] { return QString::fromStdString(velmora::TestConnection(row)); },
           [this, name](const QString& AError) {
             LTestResult->setText(AError.isEmpty() ? "Success: '" + name + "' connected."
                                                   : "Failed: " + AError);
             LTestResult->setStyleSheet(AError.isEmpty() ? "color: blue" : "color: red");
           });
}

void TDlgService::ReloadSettings() {
  TblSettings->setRowCount(0);
  // If the file cannot be read, the error is shown and the rows added so far stay; the columns are
  // still resized.
  try {
    const TVLIniFile ini(SettingsFileIn(FHome));
    for (const TVLSetting& key : kSetupKeys) {
      const int i = TblSettings->rowCount();
      TblSettings->insertRow(i);
      const bool present = ini.ValueExists(kSetupSection, key.Key);
      // Password keys show only whether they are set, never their value. Other keys missing from
      // the file show their default text instead of an empty value.
      QString value = key.Kind == TVLSettingKind::Password
                          ? (present ? "(set)" : "(none)")
                          : QString::fromStdString(ini.ReadString(kSetupSection, key.Key, ""));
      if (!present && key.Kind != TVLSettingKind::Password)
        value = "(default " + QString::fromStdString(key.DefaultText()) + ")";
      TblSettings->setItem(i, 0,
                           new QTableWidgetItem(QString::fromUtf8(key.Key.data(), key.Key.size())));
      TblSettings->setItem(i, 1, new QTableWidgetItem(value));
      TblSettings->setItem(
          i, 2,
          new QTableWidgetItem(QString::fromUtf8(key.Description.data(), key.Description.size())));
    }
  } catch (const std::exception& e) {
    ShowError(this, QString::fromStdString(e.what()));
  }
  TblSettings->resizeColumnsToContents();
}

void TDlgService::InstallUnit(bool AInstall) {
  // The service's own --install / --uninstall write (or remove) the unit; this program's
  // velmora3 serves the folder being edited.
  QProcess p;
  // The service program is looked for in this program's folder, not on the search path.
  const QString program = QString::fromStdString((ProgramFolder() / kServiceProgramName).string());
  QStringList args{AInstall ? "--install" : "--uninstall", "--silent"};
  if (AInstall) args << "--home" << QString::fromStdString(FHome.string());
  p.start(program, args);
  // This runs synchronously and blocks the panel for up to 30 seconds; a program that does not
  // finish in time is reported as a failure.
  const bool ran = p.waitForFinished(30000);
  const QString out =
      QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError()).trimmed();
  // A timeout, a crash and a nonzero exit all count as failure. The combined output, or QProcess's
  // own error text when there is no output, goes through ExplainRefusal before it is shown.
  if (!ran || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
    const std::string why = out.isEmpty() ? p.errorString().toStdString() : out.toStdString();
    ShowError(this, QString::fromStdString(ExplainRefusal(why)));
  }
  // The Service tab is refreshed whatever the outcome, so the buttons follow the unit file as it
  // now is.
  RefreshService();
}

}  // namespace velmora
