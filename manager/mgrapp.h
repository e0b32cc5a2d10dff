// Start-up of velmora3-manager and what its windows share: the application title, message boxes,
// the single-instance guard and the program folder.
#pragma once

#include <QMessageBox>
#include <QString>
#include <filesystem>
#include <utility>
#include <vector>

class QWidget;

namespace velmora {

inline constexpr const char* kAppTitle = "Velmora Middleware Manager";
inline constexpr const char* kInstanceGuardName = "FM_VelmoraManager";

// Modal message boxes with the application title as caption, kept on top: owned by the progress
// dialog (or another stays-on-top window) while one is shown, so that they are never hidden
// under it. ShowError has a single OK button.
QWidget* BoxOwner(QWidget* AParent);
void ShowError(QWidget* AParent, const QString& AText);
// Reads the stored manager password (key Setup/Manager of AHome's settings file) into
// APassword, decoded; a stored text that does not decode is kept as it is stored, so the dialog
// stays usable. A failure is shown in an error box over ADialog once the current event has
// returned (the dialogs call this while they are being shown).
void LoadManagerPassword(QWidget* ADialog, const std::filesystem::path& AHome, QString& APassword);
// A question with the given buttons (captions replaced); the last one is the default and the
// answer to Esc. Returns the button chosen.
QMessageBox::StandardButton AskBox(
    QWidget* AParent, const QString& AText,
    const std::vector<std::pair<QMessageBox::StandardButton, QString>>& AButtons);

// A system-wide guard keyed by kInstanceGuardName: an exclusive flock on a file of that name in
// the user's runtime folder ($XDG_RUNTIME_DIR, else /run/user/UID, else /tmp with the user id
// appended). The lock goes with the process, however it ends; the descriptor is close-on-exec so
// that no program started by the manager keeps it.
class TVLInstanceGuard {
 public:
  enum class TResult { Acquired, AlreadyRunning, Failed };

  TVLInstanceGuard() = default;
  ~TVLInstanceGuard();
  TVLInstanceGuard(const TVLInstanceGuard&) = delete;
  TVLInstanceGuard& operator=(const TVLInstanceGuard&) = delete;

  // Only AlreadyRunning means a second copy; Failed (no folder, no permission) lets the start go
  // on.
  TResult Acquire();
  static std::filesystem::path LockFile();

 private:
  int FFd = -1;
};

// The folder the manager works in: AHome when given, else the folder of the executable.
std::filesystem::path ManagerHome(const QString& AHome);

// Program entry of velmora3-manager: [--home DIR]. Returns 0 on every path but a bad command
// line.
int RunManager(int argc, char** argv);

}  // namespace velmora
