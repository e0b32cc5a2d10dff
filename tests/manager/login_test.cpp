// The password gate TDlgLogin, driven through its controls.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>

#include "common/password.h"
#include "manager/logindlg.h"
#include "qthelpers.h"

namespace velmora {
namespace {

using test::Pump;
using test::TModals;
using test::TTempDir;
using test::WriteAll;

// Text of every wrong-password box.
const QString kWrong = "암호가 일치하지 않습니다!";

class Login : public ::testing::Test {
 protected:
  void Store(const std::string& AStoredText) {
    // The stored text goes in verbatim as the Manager value under [Setup].
    WriteAll(FHome / "Velmora3.ini", "[Setup]\nPort=1\nManager=" + AStoredText + "\n");
  }
  // Types AText into the password box (replacing what is there) and presses OK or Enter.
  void Try(TDlgLogin& ADlg, const QString& AText, bool AEnter) {
    // Cleared first, so each attempt replaces the previous text instead of adding to it.
    ADlg.EPassword->clear();
    QTest::keyClicks(ADlg.EPassword, AText);
    if (AEnter)
      QTest::keyClick(ADlg.EPassword, Qt::Key_Return);
    else
      QTest::mouseClick(ADlg.BtnOK, Qt::LeftButton);
    Pump(5);
  }

  TTempDir FHome;
  TModals FModals;
};

TEST_F(Login, ControlsAndLayout) {
  TDlgLogin dlg(FHome.Path());
  dlg.show();
  Pump();
  EXPECT_EQ(dlg.windowTitle(), "Login");
  EXPECT_EQ(dlg.size(), QSize(204, 95));
  // Equal minimum and maximum sizes keep the dialog at its fixed size.
  EXPECT_EQ(dlg.minimumSize(), dlg.maximumSize());
  EXPECT_EQ(dlg.Label2->text(), "Password:");
  EXPECT_TRUE(dlg.Label2->alignment() & Qt::AlignRight);
  EXPECT_EQ(dlg.EPassword->echoMode(), QLineEdit::Password);
  EXPECT_EQ(dlg.EPassword->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr,
                                              dlg.EPassword),
            '.');
  EXPECT_EQ(dlg.EPassword->text(), "");
  EXPECT_EQ(dlg.BtnOK->text(), "OK");
  EXPECT_EQ(dlg.BtnCancel->text(), "Cancel");
  EXPECT_FALSE(dlg.BtnOK->isDefault());
  // Tab from the password box goes straight to OK.
  EXPECT_EQ(dlg.EPassword->nextInFocusChain(), dlg.BtnOK);
  EXPECT_EQ(dlg.u_Cnt, 0);
  EXPECT_FALSE(dlg.rtn_OK);
}

TEST_F(Login, NoSettingsFileAcceptsTheEmptyPasswordAtOnce) {
  for (bool enter : {false, true}) {
    TDlgLogin dlg(FHome.Path());
    dlg.show();
    Pump();
    Try(dlg, "", enter);
    EXPECT_TRUE(dlg.rtn_OK) << "enter=" << enter;
    EXPECT_FALSE(dlg.isVisible());
    // u_Cnt counts attempts, the accepted one included.
    EXPECT_EQ(dlg.u_Cnt, 1);
  }
  EXPECT_TRUE(FModals.Boxes.empty());
}

TEST_F(Login, ThreeWrongThenRightPasses) {
  Store(EncodeManagerPassword("Secret!1"));
  TDlgLogin dlg(FHome.Path());
  dlg.show();
  Pump();
  // A difference in letter case is a wrong password.
  Try(dlg, "secret!1", false);
  EXPECT_TRUE(dlg.isVisible());
  // A wrong attempt leaves the typed text in the box; Try clears it before the next one.
  EXPECT_EQ(dlg.EPassword->text(), "secret!1");  // left as typed
  Try(dlg, "Secret!", true);
  Try(dlg, "", false);
  EXPECT_TRUE(dlg.isVisible());
  Try(dlg, "Secret!1", true);
  EXPECT_TRUE(dlg.rtn_OK);
  EXPECT_FALSE(dlg.isVisible());
  // Four attempts: three rejected, one accepted.
  EXPECT_EQ(dlg.u_Cnt, 4);
  EXPECT_EQ(FModals.Texts(), (std::vector<QString>{kWrong, kWrong, kWrong}));
  EXPECT_EQ(FModals.Boxes[0].Icon, QMessageBox::Critical);
}

TEST_F(Login, FourthWrongPasswordEndsTheGate) {
  Store(EncodeManagerPassword("pw"));
  TDlgLogin dlg(FHome.Path());
  dlg.show();
  Pump();
  // Odd attempts click OK and even ones press Enter; after the fourth rejection the dialog closes
  // with rtn_OK false.
  for (int i = 1; i <= 4; ++i) {
    EXPECT_TRUE(dlg.isVisible()) << i;
    Try(dlg, "nope", i % 2 == 0);
  }
  EXPECT_FALSE(dlg.isVisible());
  EXPECT_FALSE(dlg.rtn_OK);
  EXPECT_EQ(FModals.Texts(), (std::vector<QString>(4, kWrong)));
}

TEST_F(Login, StoredValues) {
  struct {
    const char* Name;
    std::string Stored;
    QString Accepted;
    bool Reported;
  } cases[] = {
      {"odd last digit ignored", EncodeManagerPassword("abc") + "7", "abc", false},
      {"empty value", "", "", false},
      // Not hexadecimal: reported, and the dialog compares against the raw text.
      {"not hexadecimal", "ZZ12", "ZZ12", true},
  };
  for (const auto& c : cases) {
    Store(c.Stored);
    FModals.Boxes.clear();
    TDlgLogin dlg(FHome.Path());
    dlg.show();
    // A reported value raises its box after the dialog shows, so the test waits for it; otherwise
    // it pumps long enough for a box that should not appear.
    if (c.Reported)
      EXPECT_TRUE(test::WaitFor([this] { return !FModals.Boxes.empty(); })) << c.Name;
    else
      Pump(50);
    ASSERT_EQ(FModals.Boxes.size(), c.Reported ? 1u : 0u) << c.Name;
    EXPECT_TRUE(dlg.isVisible()) << c.Name;
    Try(dlg, c.Accepted, true);
    EXPECT_TRUE(dlg.rtn_OK) << c.Name;
  }
}

TEST_F(Login, CancelEscAndCloseEndTheGate) {
  const std::function<void(TDlgLogin&)> ways[] = {
      [](TDlgLogin& d) { QTest::mouseClick(d.BtnCancel, Qt::LeftButton); },
      [](TDlgLogin& d) { QTest::keyClick(d.EPassword, Qt::Key_Escape); },
      [](TDlgLogin& d) { d.close(); },
  };
  for (const auto& way : ways) {
    TDlgLogin dlg(FHome.Path());
    dlg.show();
    Pump();
    // Types nothing; each way ends the gate without any attempt, so u_Cnt stays 0.
    QTest::keyClicks(dlg.EPassword, "");
    way(dlg);
    Pump(5);
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_FALSE(dlg.rtn_OK);
    EXPECT_EQ(dlg.u_Cnt, 0);
  }
  EXPECT_TRUE(FModals.Boxes.empty());
}

}  // namespace
}  // namespace velmora
