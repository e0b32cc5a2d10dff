/*
 * Runs the start-up of velmora3-manager and provides the message boxes and single-instance guard
 * its windows share. RunManager answers --version and --help before Qt starts, then parses --home
 * and takes the per-user flock guard. It then resolves and checks the home folder, sets the code
 * page from the settings file, and runs the login dialog followed by the main window. ShowError
 * and AskBox both pick their owner through BoxOwner. The guard object lives in RunManager, so the
 * lock is held for the whole session.
 */
#include "manager/mgrapp.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/codepage.h"
#include "common/error.h"
#include "common/homefolder.h"
#include "common/inifile.h"
#include "common/mgrconfig.h"
#include "common/password.h"
#include "common/program.h"
#include "common/version.h"
#include "control/svcctl.h"
#include "manager/logindlg.h"
#include "manager/mainfrm.h"

namespace velmora {

// The first visible stays-on-top window wins. AParent itself and other message boxes are skipped,
// so a box never becomes owned by another box; with no such window the result is AParent, which
// may be null.
QWidget* BoxOwner(QWidget* AParent) {
  // A window kept above the others (the progress dialog) would hide a box owned by anything
  // else: such a window, when one is shown, owns the box instead.
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && w != AParent && (w->windowFlags() & Qt::WindowStaysOnTopHint) &&
        !qobject_cast<QMessageBox*>(w))
      return w;
  return AParent;
}

void ShowError(QWidget* AParent, const QString& AText) {
  QMessageBox box(QMessageBox::Critical, kAppTitle, AText, QMessageBox::Ok, BoxOwner(AParent));
  box.setObjectName("ErrorBox");
  box.setWindowFlag(Qt::WindowStaysOnTopHint);
  box.exec();
}

void LoadManagerPassword(QWidget* ADialog, const std::filesystem::path& AHome, QString& APassword) {
  QString error;
  try {
    const TVLIniFile ini(SettingsFileIn(AHome));
    const std::string stored = ini.ReadString(kSetupSection, kManagerPasswordKey, "");
    // The raw text is stored first, so if DecodeManagerPassword throws, APassword keeps the stored
    // form.
    APassword = QString::fromStdString(stored);
    APassword = QString::fromStdString(DecodeManagerPassword(stored));
  } catch (const std::exception& e) {
    error = QString::fromStdString(e.what());
  }
  // The error text is captured by value, because the local is gone when the deferred call runs.
  if (!error.isEmpty())
    QTimer::singleShot(0, ADialog, [ADialog, error] { ShowError(ADialog, error); });
}

QMessageBox::StandardButton AskBox(
    QWidget* AParent, const QString& AText,
    const std::vector<std::pair<QMessageBox::StandardButton, QString>>& AButtons) {
  QMessageBox box(QMessageBox::Warning, kAppTitle, AText, QMessageBox::NoButton, BoxOwner(AParent));
  box.setObjectName("AskBox");
  box.setWindowFlag(Qt::WindowStaysOnTopHint);
  for (const auto& [button, caption] : AButtons) box.addButton(button)->setText(caption);
  box.setDefaultButton(AButtons.back().first);
  box.setEscapeButton(AButtons.back().first);
  return static_cast<QMessageBox::StandardButton>(box.exec());
}

TVLInstanceGuard::~TVLInstanceGuard() {
  // Closing the descriptor releases the flock taken in Acquire.
  if (FFd >= 0) ::close(FFd);
}

std::filesystem::path TVLInstanceGuard::LockFile() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime) return std::filesystem::path(runtime) / kInstanceGuardName;
  const std::filesystem::path userRun = "/run/user/" + std::to_string(::getuid());
  std::error_code ec;
  // The error_code overload makes a failing check count as no folder instead of throwing.
  if (std::filesystem::is_directory(userRun, ec)) return userRun / kInstanceGuardName;
  // For example, uid 1000 gives /tmp/FM_VelmoraManager-1000.
  return std::filesystem::path("/tmp") /
         (std::string(kInstanceGuardName) + "-" + std::to_string(::getuid()));
}

TVLInstanceGuard::TResult TVLInstanceGuard::Acquire() {
  // O_NOFOLLOW makes a symbolic link at the lock path fail the open, which yields Failed.
  const int fd = ::open(LockFile().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return TResult::Failed;
  // LOCK_NB returns at once with EWOULDBLOCK when another process holds the lock, instead of
  // waiting.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    return err == EWOULDBLOCK ? TResult::AlreadyRunning : TResult::Failed;
  }
  FFd = fd;
  return TResult::Acquired;
}

std::filesystem::path ManagerHome(const QString& AHome) {
  const std::filesystem::path home =
      AHome.isEmpty() ? DefaultHome(ProgramFolder()) : std::filesystem::path(AHome.toStdString());
  // lexically_normal folds "." and ".." without touching the disk, so "./a/../h" becomes
  // "<cwd>/h".
  return std::filesystem::absolute(home).lexically_normal();
}

int RunManager(int argc, char** argv) {
  // Answered before Qt starts, so they work without a display.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--version") {
      std::printf("velmora3-manager %s\n", kVersion);
      return 0;
    }
    if (arg == "--help" || arg == "-h") {
      std::printf(
          "usage: velmora3-manager [--home DIR]\n"
          "  --home DIR  folder of Velmora3.ini and Velmora3.dat (default: the program folder;\n"
          "              %s for a program installed in a system folder)\n"
          "  --version   print the version and exit\n",
          PackagedHome().c_str());
      return 0;
    }
  }
  QApplication app(argc, argv);
  QString homeArg;
  const QStringList args = QApplication::arguments();
  // Anything but the two --home forms is a usage error with exit code 2. A trailing "--home"
  // without a value also ends up there.
  for (int i = 1; i < args.size(); ++i) {
    if (args[i] == "--home" && i + 1 < args.size()) {
      homeArg = args[++i];
    } else if (args[i].startsWith("--home=")) {
      // "--home=" is 7 characters, so "--home=/srv/v" yields "/srv/v".
      homeArg = args[i].mid(7);
    } else {
      std::fprintf(stderr, "usage: velmora3-manager [--home DIR]\n");
      return 2;
    }
  }

  TVLInstanceGuard guard;
  if (guard.Acquire() == TVLInstanceGuard::TResult::AlreadyRunning) {
    ShowError(nullptr, "이미 프로그램이 실행중입니다!");
    return 0;
  }
  QApplication::setApplicationName(kAppTitle);
  QGuiApplication::setDesktopFileName("velmora3-manager");

  std::filesystem::path home;
  try {
    home = ManagerHome(homeArg);
    if (!std::filesystem::is_directory(home))
      throw TVLError("The folder '" + home.string() + "' does not exist");
    // The 8-bit form of the manager password follows the CodePage key, as in the service.
    SetCodePage(
        TVLIniFile(SettingsFileIn(home)).ReadString(kSetupSection, SetupKey("CodePage").Key, ""));
  } catch (const std::exception& e) {
    ShowError(nullptr, QString::fromStdString(e.what()));
    // The start goes on after the error only when the folder exists, for example when reading the
    // code page failed.
    if (home.empty() || !std::filesystem::is_directory(home)) return 0;
  }

  // A cancelled or failed login ends the program.
  if (!RunLogin(home)) return 0;
  // The main window takes ownership of the service control.
  TFrmMain main(home, MakeServiceControl(home));
  main.show();
  QApplication::exec();
  return 0;
}

}  // namespace velmora
