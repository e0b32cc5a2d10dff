// Test main of the manager: one QApplication on the offscreen platform for every test, and the
// service controllers told to use the pid file (also on a machine that runs systemd).
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdio>
#include <cstdlib>

#include "common/codepage.h"
#include "tests/support/files.h"

namespace {
// The offscreen platform says so for every window it shows; nothing else is kept quiet.
QtMessageHandler GPrevious = nullptr;

void DropPlatformNotes(QtMsgType AType, const QMessageLogContext& AContext, const QString& AText) {
  if (AText.startsWith("This plugin does not support")) return;
  if (GPrevious)
    GPrevious(AType, AContext, AText);
  else
    std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(AType, AContext, AText)));
}
}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  setenv("VELMORA_SERVICE_CONTROL", "pidfile", 1);
  // The instance lock of the tests lives in a folder of their own.
  static velmora::test::TTempDir runtime;
  setenv("XDG_RUNTIME_DIR", runtime.Path().c_str(), 1);
  velmora::SetCodePage("");
  GPrevious = qInstallMessageHandler(DropPlatformNotes);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
