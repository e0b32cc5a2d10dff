// What goes wrong for an administrator: another writer of the files (velmora3-admin run as a
// process of its own), a stop that takes long (a client in a long query on the real service),
// starts that fail, boxes under the progress dialog, a folder that cannot be written, the mouse
// wheel, the grid's captions and a port typed wrong. Then the service panel.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableView>
#include <QTableWidget>
#include <QWheelEvent>
#include <chrono>
#include <thread>

#include "common/connlist.h"
#include "control/svcctl.h"
#include "manager/conntablemodel.h"
#include "manager/mainfrm.h"
#include "manager/svcpanel.h"
#include "manager/workingdlg.h"
#include "qthelpers.h"
#include "tests/support/net.h"

// Declared by hand for posix_spawn, so each program started here inherits this process's
// environment, including what the test main sets.
extern char** environ;

namespace velmora {
namespace {

using test::FreeServicePort;
using test::Pump;
using test::ReadAll;
using test::TModals;
using test::TTempDir;
using test::WaitFor;
using test::WriteAll;

// Folder of the built programs, taken from the build definition VELMORA_BIN_DIR.
const std::string kBin = VELMORA_BIN_DIR;
const std::string kService = kBin + "/velmora3";

// Runs a program of the build to its end; its exit code (-1 when it could not run or was killed).
int RunProgram(std::vector<std::string> AArgs, pid_t* ABackground = nullptr) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Only stdin and stdout go to /dev/null; stderr stays shared with the test process.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  // a.data() gives non-const pointers into AArgs, which is held by value and outlives the spawn
  // call.
  for (auto& a : AArgs) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must be a full path, such as kBin +
  // "/velmora3-admin".
  const int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // A failed spawn returns -1, the same value as a program killed by a signal.
  if (rc != 0) return -1;
  // In background mode the caller gets the pid and must kill and reap it itself, as the slow-stop
  // test does with its client.
  if (ABackground) {
    *ABackground = pid;
    return 0;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A program ended by a signal fails WIFEXITED and so counts as -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Prepends the admin program and --home, so the tool works on the window's folder:
// {"set","KillTime","30"} runs as velmora3-admin --home <home> set KillTime 30.
int Admin(const std::filesystem::path& AHome, std::vector<std::string> AArgs) {
  AArgs.insert(AArgs.begin(), {kBin + "/velmora3-admin", "--home", AHome.string()});
  return RunProgram(std::move(AArgs));
}

// Each test gets a fresh temporary home, a recorder of message boxes with preset answers, and at
// most one main window at a time.
class Faults : public ::testing::Test {
 protected:
  // Without a given control the window drives the real service through its pid file in this home;
  // a test passes its own control to point at a missing program.
  void Open(std::unique_ptr<TVLServiceControl> AControl = nullptr) {
    if (!AControl) AControl = std::make_unique<TVLPidFileControl>(kService, FHome.Path());
    FWin = std::make_unique<TFrmMain>(FHome.Path(), std::move(AControl));
    FWin->show();
    Pump();
  }
  // Waits up to 30 s for a running operation before destroying the window, then stops any service
  // this home still runs, so no process keeps serving a port into the next test.
  void TearDown() override {
    if (FWin) {
      WaitFor([this] { return !FWin->Busy(); }, 30000);
      FWin.reset();
    }
    TVLPidFileControl(kService, FHome.Path()).Stop();
  }
  // Pumps events after the click so the click's handlers have run before the test reads any state.
  void Click(QAbstractButton* AButton) {
    QTest::mouseClick(AButton, Qt::LeftButton);
    Pump(5);
  }
  // Clicks and waits until the operation, its refresh included, is over.
  void Operate(QAbstractButton* AButton) {
    Click(AButton);
    // An ASSERT inside a helper returns only from the helper; the calling test goes on.
    ASSERT_TRUE(WaitFor([this] { return !FWin->Busy(); }, 30000));
  }
  QString Log() {
    TDlgWorking* d = FindDlgWorking();
    // The placeholder keeps failure messages readable when no progress dialog exists.
    return d ? d->MLog->toPlainText() : QString("(no progress dialog)");
  }
  // Raw text of the settings file, searched for whole "Key=value" lines by the tests.
  std::string Ini() { return ReadAll(FHome / "Velmora3.ini"); }
  TVLConnRows Rows() { return LoadConnList(FHome / "Velmora3.dat"); }

  TTempDir FHome;
  TModals FModals;
  std::unique_ptr<TFrmMain> FWin;
};

// The window and velmora3-admin write the same two files; the window must either keep the other
// writer's changes or, on a conflict, ask the user.
TEST_F(Faults, AnotherWritersChangesSurviveTheManager) {
  // OLD exists before the window opens, so the window starts with one row.
  Admin(FHome.Path(), {"conn", "add", "--id", "OLD", "--provider", "SQLite"});
  Open();
  TFrmMain& w = *FWin;
  // Unchanged window: closing keeps what velmora3-admin wrote meanwhile.
  ASSERT_EQ(Admin(FHome.Path(), {"conn", "add", "--id", "NEW", "--provider", "SQLite"}), 0);
  ASSERT_EQ(Admin(FHome.Path(), {"set", "KillTime", "30"}), 0);
  // close() returns true without any box because the window itself changed nothing.
  EXPECT_TRUE(w.close());
  EXPECT_NE(Ini().find("KillTime=30\n"), std::string::npos) << Ini();
  // Two rows, OLD and NEW: closing did not write back the window's one-row copy.
  ASSERT_EQ(Rows().size(), 2u);
  EXPECT_TRUE(FModals.Boxes.empty());

  // Unchanged window, explicit save: the window takes the file as it is now.
  Open();
  ASSERT_EQ(Admin(FHome.Path(), {"set", "KillTime", "45"}), 0);
  // With no edits of its own, Save reloads the file instead of writing, so the spin box shows 45.
  Click(FWin->BtnSave);
  EXPECT_EQ(FWin->EKillTime->value(), 45);
  EXPECT_NE(Ini().find("KillTime=45\n"), std::string::npos);
  EXPECT_TRUE(FModals.Boxes.empty());

  // Edits on both sides: the user chooses; Cancel writes nothing.
  FWin->EMaxConn->setValue(77);
  ASSERT_EQ(Admin(FHome.Path(), {"set", "KillTime", "50"}), 0);
  FModals.Answers = {QMessageBox::Cancel};
  Click(FWin->BtnSave);
  ASSERT_EQ(FModals.Boxes.size(), 1u);
  EXPECT_TRUE(FModals.Boxes[0].Text.contains("Velmora3.ini was changed by another program"));
  EXPECT_NE(Ini().find("KillTime=50\n"), std::string::npos);
  EXPECT_EQ(Ini().find("MaxConn=77"), std::string::npos);
  // Reload: the window shows the file, its own change is gone.
  FModals.Answers = {QMessageBox::Yes};
  Click(FWin->BtnSave);
  EXPECT_EQ(FWin->EKillTime->value(), 50);
  // The window's 77 is gone; MaxConn falls back to 300 from the reloaded file.
  EXPECT_EQ(FWin->EMaxConn->value(), 300);
  // Overwrite: the window's contents win.
  FWin->EMaxConn->setValue(78);
  ASSERT_EQ(Admin(FHome.Path(), {"set", "KillTime", "55"}), 0);
  FModals.Answers = {QMessageBox::Save};
  Click(FWin->BtnSave);
  EXPECT_NE(Ini().find("MaxConn=78\n"), std::string::npos);
  // KillTime is 50 and not 55: the window's value from the earlier reload overwrote the admin
  // tool's change.
  EXPECT_NE(Ini().find("KillTime=50\n"), std::string::npos);

  // The list: a row edited here while velmora3-admin removes another.
  FModals.Boxes.clear();
  FWin->DBEServer->setFocus();
  QTest::keyClicks(FWin->DBEServer, "host");
  ASSERT_EQ(Admin(FHome.Path(), {"conn", "remove", "OLD"}), 0);
  FModals.Answers = {QMessageBox::Yes};  // reload
  Click(FWin->BtnSave);
  ASSERT_EQ(FModals.Boxes.size(), 1u);
  // This box names the list file; the settings file had no outside change this time.
  EXPECT_TRUE(FModals.Boxes[0].Text.contains("Velmora3.dat"));
  EXPECT_EQ(FWin->TblMaster->rowCount(), 1);
  EXPECT_TRUE(FWin->close());
  ASSERT_EQ(Rows().size(), 1u);
  // After the reload only NEW is left, and closing writes nothing back.
  EXPECT_EQ(Rows()[0].ConnectionID, "NEW");
}

// Twelve threads each run two admin processes at once; exactly 12 rows prove that no add was lost
// to a concurrent writer. The set values are not checked.
TEST(AdminLock, ParallelWritersLoseNothing) {
  TTempDir home;
  std::vector<std::thread> runs;
  for (int i = 0; i < 12; ++i)
    runs.emplace_back([&home, i] {
      Admin(home.Path(), {"conn", "add", "--id", "C" + std::to_string(i), "--provider", "SQLite"});
      // Odd i sets MaxConn and even i sets KillTime, each to 100 + i; for i = 3 that is MaxConn
      // 103.
      Admin(home.Path(), {"set", i % 2 ? "MaxConn" : "KillTime", std::to_string(100 + i)});
    });
  for (auto& t : runs) t.join();
  EXPECT_EQ(LoadConnList(home / "Velmora3.dat").size(), 12u);
}

TEST_F(Faults, SlowStopLeavesTheWindowLiveAndTheLabelTrue) {
  const int port = FreeServicePort();
  // Default=SLOW names the one connection added below.
  WriteAll(FHome / "Velmora3.ini",
           "[Setup]\nPort=" + std::to_string(port) + "\nLoginCheck=0\nDefault=SLOW\n");
  WriteAll(FHome / "slow.db", "");  // an empty SQLite database
  ASSERT_EQ(Admin(FHome.Path(), {"conn", "add", "--id", "SLOW", "--provider", "SQLite",
                                 "--database", (FHome / "slow.db").string()}),
            0);
  Open();
  TFrmMain& w = *FWin;
  Operate(w.BtnStart);
  ASSERT_EQ(w.LState->text(), "The Service has started!") << Log().toStdString();
  // A client in a query that runs for many seconds.
  pid_t client = -1;
  // The recursive query counts to 40,000,000, which keeps the service busy through the stop; the
  // client runs in the background and is killed at the end.
  RunProgram({kBin + "/velmora3-client", "--port", std::to_string(port), "--conn", "SLOW", "query",
              "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 40000000) "
              "SELECT count(*) FROM c"},
             &client);
  // Gives the client time to connect and start its query before the stop is requested.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  // The pid is read before the stop so the loop below can probe the process directly.
  const pid_t service = TVLPidFileControl(kService, FHome.Path()).RunningPid();
  ASSERT_GT(service, 0);

  QElapsedTimer clock;
  clock.start();
  Click(w.BtnStop);
  // The click must return within one second; the stop has to run without blocking the event loop.
  EXPECT_LT(clock.elapsed(), 1000) << "the click blocked the window";
  // While the process lives the label never claims a running or a stopped service.
  int tickedWhileStopping = 0;
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, [&] { ++tickedWhileStopping; });
  // The 50 ms timer fires only while the event loop runs, so its count shows that the window kept
  // working.
  tick.start(50);
  bool sawStopping = false;
  while (w.Busy() && clock.elapsed() < 30000) {
    // The label is checked only while the process lives: kill with signal 0 sends nothing, and
    // waitpid with WNOHANG returns 0 only for a child that has not ended.
    if (::kill(service, 0) == 0 && ::waitpid(service, nullptr, WNOHANG) == 0) {
      EXPECT_NE(w.LState->text(), "The Service has started!");
      sawStopping = sawStopping || w.LState->text() == "The Service is stopping...";
    }
    QTest::qWait(20);
  }
  EXPECT_TRUE(sawStopping);
  EXPECT_GT(tickedWhileStopping, 2);  // timers ran: the window was painted and answered
  // Not busy here means the loop ended because the operation finished, not because of the 30 s
  // cap.
  EXPECT_FALSE(w.Busy());
  // The stop request returns after a bounded wait; the label follows the process until it ends.
  EXPECT_TRUE(WaitFor([&] { return w.LState->text() == "The Service has stopped!"; }, 90000))
      << w.LState->text().toStdString();
  EXPECT_TRUE(Log().endsWith("> Stop Service ------------------------------\n    Success!\n"))
      << Log().toStdString();
  ::kill(client, SIGKILL);
  ::waitpid(client, nullptr, 0);
}

TEST_F(Faults, StatePollingFollowsStartsMadeElsewhere) {
  const int port = FreeServicePort();
  // Only the port is set; the rest of the settings stay as the admin tool writes them.
  ASSERT_EQ(Admin(FHome.Path(), {"set", "Port", std::to_string(port)}), 0);
  Open();
  EXPECT_EQ(FWin->LState->text(), "The Service has stopped!");
  // A second controller on the same home starts and stops the service outside the window, so the
  // label can only follow through polling.
  TVLPidFileControl other(kService, FHome.Path());
  ASSERT_TRUE(other.Start());
  EXPECT_TRUE(WaitFor([this] { return FWin->LState->text() == "The Service has started!"; },
                      TFrmMain::kPollInterval * 3));
  ASSERT_TRUE(other.Stop());
  EXPECT_TRUE(WaitFor([this] { return FWin->LState->text() == "The Service has stopped!"; },
                      TFrmMain::kPollInterval * 3));
}

TEST_F(Faults, ErrorsShowAboveTheProgressDialog) {
  const int port = FreeServicePort();
  WriteAll(FHome / "Velmora3.ini", "[Setup]\nPort=" + std::to_string(port) + "\n");
  Open();
  // BtnNew adds a row with an empty ConnID, so the save that precedes the start fails.
  Click(FWin->BtnNew);  // a row without ConnID: the save before the start fails
  Operate(FWin->BtnStart);
  ASSERT_EQ(FModals.Boxes.size(), 1u);
  EXPECT_EQ(FModals.Boxes[0].Text, "Field 'ConnID' must have a value");
  // The box belongs to the progress dialog and stays above it, so the dialog cannot hide the
  // error.
  EXPECT_EQ(FModals.Boxes[0].Owner, "DlgWorking");
  EXPECT_TRUE(FModals.Boxes[0].OnTop);
}

TEST_F(Faults, FailedStartsSayWhy) {
  struct TCase {
    const char* Name;
    std::string Ini;
    bool MissingProgram;
    const char* InLog;  // in the progress dialog and in the box
  };
  // A port taken by another program.
  int busyPort = 0;
  // The socket listens until it is closed after the loop, which keeps busyPort taken for the first
  // case.
  const int fd = test::ListenOnFreePort(busyPort);
  const std::string busy = std::to_string(busyPort);
  const TCase cases[] = {
      {"port in use", "[Setup]\nPort=" + busy + "\n", false, "could not start"},
      {"fresh folder (Port 0)", "", false, "Port must be from 1 to 65535, not 0"},
      {"no velmora3", "[Setup]\nPort=" + std::to_string(FreeServicePort()) + "\n", true,
       "no-such-velmora3"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    FModals.Boxes.clear();
    // Each case starts from its own settings file; the fresh-folder case writes none at all.
    std::filesystem::remove(FHome / "Velmora3.ini");
    if (!c.Ini.empty()) WriteAll(FHome / "Velmora3.ini", c.Ini);
    Open(std::make_unique<TVLPidFileControl>(
        c.MissingProgram ? FHome / "no-such-velmora3" : std::filesystem::path(kService),
        FHome.Path()));
    Operate(FWin->BtnStart);
    EXPECT_FALSE(Log().contains("Success!")) << Log().toStdString();
    // Only the two cases other than the fresh folder must log "Failed!"; the fresh case is checked
    // through its box text alone.
    if (!std::string(c.Name).starts_with("fresh")) {
      EXPECT_TRUE(Log().contains("Failed!"));
    }
    ASSERT_EQ(FModals.Boxes.size(), 1u);
    EXPECT_TRUE(FModals.Boxes[0].Text.contains(c.InLog)) << FModals.Boxes[0].Text.toStdString();
    EXPECT_EQ(FWin->LState->text(), "The Service has stopped!");
    // The dialog and window are closed and destroyed, and events pumped, so the next case's Open
    // starts from nothing.
    if (TDlgWorking* d = FindDlgWorking()) d->close();
    FWin->close();
    FWin.reset();
    Pump();
  }
  ::close(fd);
}

TEST_F(Faults, UnwritableFolderCanBeClosedWithoutSaving) {
  // A directory at the settings file's path cannot be replaced by a file, so every save fails.
  std::filesystem::create_directory(FHome / "Velmora3.ini");  // cannot be replaced
  Open();
  // Opening already reports the problem; that box is waited for and then cleared.
  WaitFor([this] { return !FModals.Boxes.empty(); }, 1000);
  FModals.Boxes.clear();
  FModals.Answers = {QMessageBox::Cancel};
  // Cancel keeps the window open, so close() returns false.
  EXPECT_FALSE(FWin->close());
  ASSERT_EQ(FModals.Boxes.size(), 1u);
  EXPECT_TRUE(FModals.Boxes[0].Text.contains("Close without saving?"));
  FModals.Answers = {QMessageBox::Discard};
  EXPECT_TRUE(FWin->close());
  // Discard closes without writing, so the list file is never created.
  EXPECT_FALSE(std::filesystem::exists(FHome / "Velmora3.dat"));
}

TEST_F(Faults, WheelEditsOnlyTheFocusedControl) {
  Open();
  TFrmMain& w = *FWin;
  w.EDefault->setFocus();
  Pump();
  auto wheel = [](QWidget* AWidget) {
    // The event aims at the widget's centre with an angle delta of (0, 120), one wheel notch up,
    // and sendEvent delivers it at once.
    const QPointF at(AWidget->width() / 2.0, AWidget->height() / 2.0);
    QWheelEvent e(at, AWidget->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton,
                  Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(AWidget, &e);
  };
  w.TblMaster->Append();
  Pump();
  // Focus moves away from every spin box and the combo box before any of them is wheeled.
  w.EDefault->setFocus();
  const QString provider = w.DBCBoxProviderName->currentText();
  for (QSpinBox* s : {w.EPort, w.EMaxConn, w.EKillTime}) {
    const int before = s->value();
    wheel(s);
    EXPECT_EQ(s->value(), before) << s->objectName().toStdString();
  }
  wheel(w.DBCBoxProviderName);
  EXPECT_EQ(w.DBCBoxProviderName->currentText(), provider);
  // Focused, the wheel edits as usual.
  w.EKillTime->setFocus();
  Pump();
  const int before = w.EKillTime->value();
  wheel(w.EKillTime);
  // The focused spin box takes the notch as one step up, so its value grows by exactly 1.
  EXPECT_EQ(w.EKillTime->value(), before + 1);
}

TEST_F(Faults, GridCaptionsFitAndABadPortStaysForCorrection) {
  TVLDBParam a, b;
  a.ConnectionID = "A";
  a.ProviderName = b.ProviderName = "SQLite";
  // Only row A sets a port; B keeps the default.
  a.Port = 5;
  b.ConnectionID = "B";
  // The list file is written as encoded bytes, so the window opens with rows A and B.
  WriteAll(FHome / "Velmora3.dat", [&] {
    const TBytes bytes = EncodeConnList({a, b});
    return std::string(bytes.begin(), bytes.end());
  }());
  Open();
  TFrmMain& w = *FWin;
  // Every column is at least as wide as its header's size hint, so no caption is cut off.
  for (int c = 0; c < TVLConnTableModel::ColumnCount; ++c)
    EXPECT_GE(w.DBGMaster->columnWidth(c), w.DBGMaster->horizontalHeader()->sectionSizeHint(c))
        << c;
  w.DBPort->setFocus();
  w.DBPort->selectAll();
  // Ten digits exceed any port number; leaving the row must raise one box, keep the text as typed,
  // and keep row 0 current for correction.
  QTest::keyClicks(w.DBPort, "9999999999");
  w.DBGMaster->setCurrentIndex(w.TblMaster->index(1, 0));
  Pump();
  ASSERT_EQ(FModals.Boxes.size(), 1u);
  EXPECT_EQ(w.DBPort->text(), "9999999999");
  EXPECT_EQ(w.TblMaster->CurrentRow(), 0);
}

TEST_F(Faults, ServicePanelShowsTheServiceItsClientsAndLog) {
  const int port = FreeServicePort();
  WriteAll(FHome / "Velmora3.ini", "[Setup]\nPort=" + std::to_string(port) + "\nLoginCheck=0\n");
  WriteAll(FHome / "lite.db", "");  // an empty SQLite database
  ASSERT_EQ(Admin(FHome.Path(), {"conn", "add", "--id", "LITE", "--provider", "SQLite",
                                 "--database", (FHome / "lite.db").string()}),
            0);
  ASSERT_EQ(Admin(FHome.Path(), {"conn", "add", "--id", "BAD", "--provider", "PostgreSQL",
                                 "--server", "127.0.0.1", "--port", "1", "--database", "x"}),
            0);
  Open();
  TFrmMain& w = *FWin;
  Operate(w.BtnStart);
  Click(w.BtnInfo);
  auto* panel = w.findChild<TDlgService*>("DlgService");
  ASSERT_NE(panel, nullptr);
  // Called directly instead of waiting for the panel's own refresh.
  panel->RefreshService();
  EXPECT_TRUE(panel->LSvcState->text().startsWith("running"))
      << panel->LSvcState->text().toStdString();
  EXPECT_EQ(panel->LSvcPid->text().toInt(), TVLPidFileControl(kService, FHome.Path()).RunningPid());
  EXPECT_EQ(panel->LSvcPorts->text(), QString::number(port));
  EXPECT_NE(panel->LSvcUptime->text(), "-");

  Click(panel->BtnClients);
  ASSERT_TRUE(WaitFor([panel] { return !panel->Querying(); }));
  ASSERT_EQ(panel->TblClients->rowCount(), 1) << panel->LClients->text().toStdString();
  // The panel shows a single client, from the loopback address.
  EXPECT_EQ(panel->TblClients->item(0, 0)->text(), "127.0.0.1");

  panel->ReloadLog();
  EXPECT_TRUE(panel->MLogView->toPlainText().contains("The Service Started!"));
  // With follow on, the log view picks up lines the service appends later, such as the one for the
  // client-list request.
  panel->CBoxFollow->setChecked(true);
  Click(panel->BtnClients);  // the service logs the client list
  ASSERT_TRUE(WaitFor([panel] { return !panel->Querying(); }));
  EXPECT_TRUE(WaitFor([panel] { return panel->MLogView->toPlainText().contains("UserList"); }));

  // Every key of the key table, with what the file holds or the default.
  panel->ReloadSettings();
  // One row per entry of kSetupKeys; row 1 is Port, showing the value the file holds.
  ASSERT_EQ(panel->TblSettings->rowCount(), static_cast<int>(std::size(kSetupKeys)));
  EXPECT_EQ(panel->TblSettings->item(1, 0)->text(), "Port");
  EXPECT_EQ(panel->TblSettings->item(1, 1)->text(), QString::number(port));

  // Restart: a new process serves the same port.
  const pid_t before = TVLPidFileControl(kService, FHome.Path()).RunningPid();
  Click(panel->BtnRestart);
  ASSERT_TRUE(WaitFor([&w] { return !w.Busy(); }, 30000));
  const pid_t after = TVLPidFileControl(kService, FHome.Path()).RunningPid();
  EXPECT_GT(after, 0) << Log().toStdString();
  // A different pid proves a new process and not a stop that never happened.
  EXPECT_NE(after, before);
  EXPECT_TRUE(PortAccepts(port));

  // The connection test of the row shown, with the service's backends.
  struct TCase {
    int Row;
    const char* Expect;
  };
  // The grid holds BAD in row 0 and LITE in row 1, as these cases expect.
  for (const TCase& c : {TCase{1, "Success: 'LITE' connected."}, TCase{0, "Failed: "}}) {
    w.DBGMaster->setCurrentIndex(w.TblMaster->index(c.Row, 0));
    Pump();
    Click(panel->BtnTest);
    ASSERT_TRUE(WaitFor([panel] { return !panel->Querying(); }, 20000));
    EXPECT_TRUE(panel->LTestResult->text().startsWith(c.Expect))
        << panel->LTestResult->text().toStdString();
  }
  // Even the failed connection test showed no box; its result goes to LTestResult.
  EXPECT_TRUE(FModals.Boxes.empty());
}

}  // namespace
}  // namespace velmora
