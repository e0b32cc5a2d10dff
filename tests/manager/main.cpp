// Test main of the manager: one QApplication on the offscreen platform for every test, and the
// service controllers told to use the pid file (also on a machine that runs systemd).
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "../common/testutil.h"
#include "common/codepage.h"

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  setenv("VELMORA_SERVICE_CONTROL", "pidfile", 1);
  // The instance lock of the tests lives in a folder of their own.
  static velmora::test::TTempDir runtime;
  setenv("XDG_RUNTIME_DIR", runtime.Path().c_str(), 1);
  velmora::SetCodePage("");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
