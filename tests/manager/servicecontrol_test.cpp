// Service control end to end: the main window's buttons, the progress dialog and the status label
// over the pid-file controller and the real velmora3; the controllers' own failure paths.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <chrono>
#include <thread>

#include "control/svcctl.h"
#include "manager/conntablemodel.h"
#include "manager/mainfrm.h"
#include "manager/mgrapp.h"
#include "manager/workingdlg.h"
#include "qthelpers.h"
#include "tests/support/net.h"

namespace velmora {
namespace {

using test::CanConnect;
using test::FreeServicePort;
using test::Pump;
using test::ReadAll;
using test::TModals;
using test::TTempDir;
using test::WriteAll;

const std::string kService = std::string(VELMORA_BIN_DIR) + "/velmora3";
const QString kStartHeader = "> Start Service -----------------------------";
const QString kStopHeader = "> Stop Service ------------------------------";

// A listening socket on a free loopback port; ARelease closes it and leaves the port free.
struct TPort {
  int Fd = -1;
  int Number = 0;
  TPort() {
    Fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ::bind(Fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(Fd, 1);
    socklen_t len = sizeof a;
    ::getsockname(Fd, reinterpret_cast<sockaddr*>(&a), &len);
    Number = ntohs(a.sin_port);
  }
  void Release() {
    if (Fd >= 0) ::close(Fd);
    Fd = -1;
  }
  ~TPort() { Release(); }
};

class ServiceControl : public ::testing::Test {
 protected:
  void Open(std::unique_ptr<TVLServiceControl> AControl = nullptr) {
    if (!AControl) AControl = std::make_unique<TVLPidFileControl>(kService, FHome.Path());
    FWin = std::make_unique<TFrmMain>(FHome.Path(), std::move(AControl));
    FWin->show();
    Pump();
  }
  void TearDown() override {
    // Never leave a service behind, whatever failed.
    TVLPidFileControl(kService, FHome.Path()).Stop();
  }
  // Clicks and waits until the operation (it runs off the user-interface thread) and its
  // refresh are over.
  void Click(QPushButton* AButton) {
    QTest::mouseClick(AButton, Qt::LeftButton);
    Pump(5);
    if (FWin) test::WaitFor([this] { return !FWin->Busy(); }, 30000);
  }
  QString Log() {
    TDlgWorking* d = FindDlgWorking();
    return d ? d->MLog->toPlainText() : QString("(no progress dialog)");
  }
  std::string Ini() { return ReadAll(FHome / "Velmora3.ini"); }

  TTempDir FHome;
  TModals FModals;
  std::unique_ptr<TFrmMain> FWin;
};

TEST_F(ServiceControl, StartAndStopTheRealServiceFromTheWindow) {
  const int port = FreeServicePort();
  Open();
  TFrmMain& w = *FWin;
  EXPECT_EQ(w.LState->text(), "The Service has stopped!");
  // The port exists only in the window: the start saves it first.
  w.EPort->setValue(port);
  Click(w.BtnStart);
  TDlgWorking* dlg = FindDlgWorking();
  ASSERT_NE(dlg, nullptr);
  EXPECT_EQ(dlg->windowTitle(), "작업 중...");
  EXPECT_EQ(dlg->size(), QSize(294, 263));
  EXPECT_TRUE(dlg->BtnClose->isEnabled());
  EXPECT_EQ(dlg->BtnClose->text(), "닫기(&X)");
  EXPECT_EQ(dlg->objectName(), "DlgWorking");
  EXPECT_TRUE(dlg->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_FALSE(dlg->windowFlags() & (Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint |
                                     Qt::WindowMaximizeButtonHint));
  EXPECT_FALSE(dlg->isModal());
  EXPECT_TRUE(dlg->MLog->isReadOnly());
  EXPECT_EQ(Log(), kStartHeader + "\n    Success!\n");
  EXPECT_NE(Ini().find("Port=" + std::to_string(port) + "\n"), std::string::npos);
  EXPECT_EQ(w.LState->text(), "The Service has started!");
  EXPECT_TRUE(w.LState->styleSheet().contains("blue"));
  bool connected = false;
  for (int i = 0; i < 250 && !connected; ++i) {
    connected = CanConnect(port);
    if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(connected);

  // Start while running: nothing is saved or started.
  w.EDefault->setText("CHANGED");
  Click(w.BtnStart);
  EXPECT_EQ(FindDlgWorking(), dlg);  // the same dialog, its log grows
  EXPECT_EQ(Ini().find("CHANGED"), std::string::npos);

  Click(w.BtnStop);
  EXPECT_EQ(w.LState->text(), "The Service has stopped!");
  EXPECT_TRUE(w.LState->styleSheet().contains("red"));
  EXPECT_FALSE(CanConnect(port));
  EXPECT_FALSE(std::filesystem::exists(FHome / "velmora3.pid"));
  Click(w.BtnStop);
  EXPECT_EQ(Log(), kStartHeader + "\n    Success!\n\n" + kStartHeader +
                       "\n    해당 서비스가 이미 실행중입니다!\n\n" + kStopHeader +
                       "\n    Success!\n\n" + kStopHeader +
                       "\n    해당 서비스가 실행중이지 않습니다!\n");
  std::string log;
  for (const auto& e : std::filesystem::directory_iterator(FHome / "Log")) log += ReadAll(e.path());
  EXPECT_NE(log.find("The Service Started!"), std::string::npos);
  EXPECT_NE(log.find("The Service Stopped!"), std::string::npos);

  // Ctrl+A selects the whole log; only Ctrl is tested, so Ctrl+Shift+A does too.
  for (Qt::KeyboardModifiers mods :
       {Qt::KeyboardModifiers(Qt::ControlModifier), Qt::ControlModifier | Qt::ShiftModifier}) {
    dlg->MLog->moveCursor(QTextCursor::End);
    QTest::keyClick(dlg->MLog, Qt::Key_A, mods);
    EXPECT_EQ(dlg->MLog->textCursor().selectedText().size(), dlg->MLog->toPlainText().size());
  }

  // Closed, the next operation starts with a new, empty log.
  Click(dlg->BtnClose);
  Pump(20);
  EXPECT_EQ(FindDlgWorking(), nullptr);
  Click(w.BtnStop);
  EXPECT_EQ(Log(), kStopHeader + "\n    해당 서비스가 실행중이지 않습니다!\n");
  EXPECT_TRUE(FModals.Boxes.empty());
}

TEST_F(ServiceControl, CloseButtonIsDisabledUntilTheRefresh) {
  Open();
  TFrmMain& w = *FWin;
  // Samples taken while the operation and its refresh run; one that lands after the refresh
  // (the poll below notices the end a little later) says nothing about the wait.
  std::vector<bool> enabled;
  QTimer probe;
  QObject::connect(&probe, &QTimer::timeout, [&] {
    TDlgWorking* d = FindDlgWorking();
    if (d && w.Busy()) enabled.push_back(d->BtnClose->isEnabled());
  });
  probe.start(100);
  Click(w.BtnStop);  // not running: no request, only the message and the one-second wait
  probe.stop();
  ASSERT_GE(enabled.size(), 2u);
  for (bool e : enabled) EXPECT_FALSE(e);
  EXPECT_TRUE(FindDlgWorking()->BtnClose->isEnabled());
}

TEST_F(ServiceControl, FailedSaveStartsNothing) {
  Open();
  TFrmMain& w = *FWin;
  w.EPort->setValue(FreeServicePort());
  Click(w.BtnNew);  // a row without ConnID
  Click(w.BtnStart);
  EXPECT_EQ(Log(), kStartHeader);  // no result line
  ASSERT_EQ(FModals.Boxes.size(), 1u);
  EXPECT_EQ(FModals.Boxes[0].Text, "Field 'ConnID' must have a value");
  EXPECT_TRUE(FindDlgWorking()->BtnClose->isEnabled());
  EXPECT_EQ(w.ServiceControl().QueryState(), kSvcStopped);
  EXPECT_FALSE(std::filesystem::exists(FHome / "velmora3.pid"));
}

TEST_F(ServiceControl, ServiceThatEndsAtOnceIsReportedWithItsReason) {
  TPort busy;  // the port is taken: velmora3 exits right after it was started
  WriteAll(FHome / "Velmora3.ini", "[Setup]\nPort=" + std::to_string(busy.Number) + "\n");
  Open();
  TFrmMain& w = *FWin;
  Click(w.BtnStart);
  const std::string out = ReadAll(FHome / "velmora3.out");
  ASSERT_NE(out.find("velmora3"), std::string::npos);
  const QString reason = QString::fromStdString(out).trimmed();
  EXPECT_EQ(Log(), kStartHeader + "\n    Failed!\n    " + reason + "\n");
  EXPECT_EQ(w.LState->text(), "The Service has stopped!");
  ASSERT_EQ(FModals.Boxes.size(), 1u);
  EXPECT_EQ(FModals.Boxes[0].Text, "The service could not be started:\n" + reason);
}

TEST_F(ServiceControl, ServiceThatCannotBeQueried) {
  if (std::filesystem::exists("/run/dbus/system_bus_socket"))
    GTEST_SKIP() << "a system bus runs here";
  // systemd's controller where no systemd runs: no state, requests refused.
  Open(std::make_unique<TVLSystemdControl>());
  TFrmMain& w = *FWin;
  EXPECT_EQ(w.ServiceControl().QueryState(), kSvcUnknown);
  EXPECT_FALSE(w.ServiceControl().LastError().empty());
  EXPECT_EQ(w.LState->text(), "The Service has stopped!");
  w.EPort->setValue(FreeServicePort());
  Click(w.BtnStart);
  Click(w.BtnStop);
  const QString why = QString::fromStdString(w.ServiceControl().LastError());
  EXPECT_FALSE(why.isEmpty());
  EXPECT_EQ(Log(), kStartHeader + "\n    Failed!\n    " + why + "\n\n" + kStopHeader +
                       "\n    해당 서비스가 실행중이지 않습니다!\n");
  EXPECT_FALSE(w.ServiceControl().Stop());
  ASSERT_EQ(FModals.Boxes.size(), 1u);
  EXPECT_EQ(FModals.Boxes[0].Text, "The service could not be started: " + why);
}

TEST(PidFileControl, StalePidFilesAndMissingProgram) {
  TTempDir home;
  TVLPidFileControl ctl(kService, home.Path());
  EXPECT_EQ(ctl.QueryState(), kSvcStopped);
  EXPECT_FALSE(ctl.Stop());
  // A pid file naming a live process that is not this service, or holding no number.
  for (const std::string& text : {std::to_string(::getpid()) + "\n", std::string("junk"),
                                  std::string(""), std::string("999999999\n")}) {
    WriteAll(home / "velmora3.pid", text);
    EXPECT_EQ(ctl.QueryState(), kSvcStopped) << text;
    EXPECT_FALSE(ctl.Stop()) << text;
  }
  EXPECT_EQ(::kill(::getpid(), 0), 0);  // still alive: nothing was signalled
  TVLPidFileControl missing(home / "no-such-velmora3", home.Path());
  EXPECT_FALSE(missing.Start());
  EXPECT_NE(missing.LastError().find("no-such-velmora3"), std::string::npos);
}

TEST(PidFileControl, ServiceDoesNotInheritTheInstanceLock) {
  TTempDir home;
  WriteAll(home / "Velmora3.ini", "[Setup]\nPort=" + std::to_string(FreeServicePort()) + "\n");
  TVLPidFileControl ctl(kService, home.Path());
  {
    TVLInstanceGuard guard;
    ASSERT_EQ(guard.Acquire(), TVLInstanceGuard::TResult::Acquired);
    ASSERT_TRUE(ctl.Start());
    EXPECT_GT(ctl.RunningPid(), 0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The manager is gone, the service runs on: the next manager starts.
  TVLInstanceGuard next;
  EXPECT_EQ(next.Acquire(), TVLInstanceGuard::TResult::Acquired);
  EXPECT_EQ(ctl.QueryState(), kSvcRunning) << ReadAll(home / "velmora3.out");
  EXPECT_TRUE(ctl.Stop());
  EXPECT_EQ(ctl.QueryState(), kSvcStopped);
}

}  // namespace
}  // namespace velmora
