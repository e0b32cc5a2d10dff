// The change-password dialog TDlgChgPw: checks, messages, focus, the character filter, the
// keyboard rules and the one key it writes.
#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>

#include "common/password.h"
#include "control/svcctl.h"
#include "manager/chgpwdlg.h"
#include "manager/mainfrm.h"
#include "qthelpers.h"

namespace velmora {
namespace {

using test::Bytes;
using test::Pump;
using test::ReadAll;
using test::TModals;
using test::TTempDir;
using test::WriteAll;

// The box text when the new password and its confirmation differ; the next constant is the text
// when the old password does not match the stored one.
const QString kMismatch = "\"변경 암호\"와 \"암호 확인\" 내용이 다릅니다!";
const QString kWrongOld = "\"이전 암호\"가 설정된 값과 다릅니다!";

// SetUp writes a file with a comment line and no Manager key. The tests compare whole file texts,
// so a change must append exactly one line and keep everything else byte for byte.
class ChangePassword : public ::testing::Test {
 protected:
  void SetUp() override {
    FIniText = "; settings\n[Setup]\nPort=15432\nTestMode_CMD=1\n";
    WriteAll(FHome / "Velmora3.ini", FIniText);
  }
  std::unique_ptr<TDlgChgPw> Show() {
    auto dlg = std::make_unique<TDlgChgPw>(FHome.Path(), nullptr);
    dlg->show();
    dlg->activateWindow();
    // An error box shown while it opens takes the activation: not waited for long then.
    (void)QTest::qWaitForWindowActive(dlg.get(), 1000);
    Pump();
    return dlg;
  }
  // Sets the three fields directly, bypassing the typed-character filter that
  // TypedCharactersAreFilteredAndLimited exercises.
  void Fill(TDlgChgPw& ADlg, const QString& AOld, const QString& ANew, const QString& AConf) {
    ADlg.EOld->setText(AOld);
    ADlg.ENew->setText(ANew);
    ADlg.EConf->setText(AConf);
  }
  void Ok(TDlgChgPw& ADlg) {
    QTest::mouseClick(ADlg.BtnOK, Qt::LeftButton);
    Pump(5);
  }
  // Read back as raw text, so any rewrite of other lines or of the comment shows up in the
  // comparisons.
  std::string Ini() { return ReadAll(FHome / "Velmora3.ini"); }

  TTempDir FHome;
  TModals FModals;
  std::string FIniText;
};

// A fixed 287 by 107 dialog kept on top, with three masked fields of at most 20 characters and the
// focus starting on the old password.
TEST_F(ChangePassword, ControlsAndLayout) {
  auto d = Show();
  EXPECT_EQ(d->windowTitle(), "암호 변경");
  EXPECT_EQ(d->size(), QSize(287, 107));
  EXPECT_EQ(d->minimumSize(), d->maximumSize());
  EXPECT_TRUE(d->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_EQ(d->Label1->text(), "이전암호:");
  EXPECT_EQ(d->Label2->text(), "변경 암호:");
  EXPECT_EQ(d->Label3->text(), "암호 확인:");
  EXPECT_EQ(d->BtnOK->text(), "암호변경(&O)");
  EXPECT_EQ(d->BtnClose->text(), "취소(&X)");
  for (QLineEdit* e : {d->EOld, d->ENew, d->EConf}) {
    EXPECT_EQ(e->echoMode(), QLineEdit::Password);
    EXPECT_EQ(e->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, e), '*');
    EXPECT_EQ(e->maxLength(), 20);
  }
  EXPECT_EQ(QApplication::focusWidget(), d->EOld);
  EXPECT_EQ(d->font().pointSize(), 9);
  EXPECT_EQ(d->font().families().value(0), "굴림체");
}

// With no Manager key, an empty old password is accepted, and the key is appended after the
// existing lines.
TEST_F(ChangePassword, FirstPasswordIsStoredInKeyManagerOnly) {
  auto d = Show();
  Fill(*d, "", "Ab1!~", "Ab1!~");
  Ok(*d);
  EXPECT_TRUE(FModals.Boxes.empty());
  EXPECT_FALSE(d->isVisible());
  EXPECT_EQ(d->result(), QDialog::Accepted);
  EXPECT_EQ(Ini(), FIniText + "Manager=" + EncodeManagerPassword("Ab1!~") + "\n");

  // A second change is checked against the first; an empty new password stores empty text.
  auto again = Show();
  Fill(*again, "", "", "");
  Ok(*again);
  ASSERT_EQ(FModals.Texts(), std::vector<QString>{kWrongOld});
  EXPECT_TRUE(again->isVisible());
  Fill(*again, "Ab1!~", "", "");
  Ok(*again);
  EXPECT_FALSE(again->isVisible());
  EXPECT_EQ(Ini(), FIniText + "Manager=\n");
}

// The confirmation is compared before the old password, and both comparisons are case-sensitive.
// The focus goes to ENew on a mismatch and to EOld on a wrong old password, with its text
// selected, and the file is not touched.
TEST_F(ChangePassword, ConfirmationIsCheckedBeforeTheOldPassword) {
  WriteAll(FHome / "Velmora3.ini", FIniText + "Manager=" + EncodeManagerPassword("old") + "\n");
  const std::string before = Ini();
  auto d = Show();
  struct {
    QString Old, New, Conf, Message;
    QLineEdit* TDlgChgPw::*Focus;
  } cases[] = {
      {"wrong", "new1", "new2", kMismatch, &TDlgChgPw::ENew},  // both wrong: mismatch first
      {"old", "new1", "New1", kMismatch, &TDlgChgPw::ENew},    // case counts
      {"wrong", "new1", "new1", kWrongOld, &TDlgChgPw::EOld},
      {"OLD", "new1", "new1", kWrongOld, &TDlgChgPw::EOld},
  };
  for (const auto& c : cases) {
    FModals.Boxes.clear();
    Fill(*d, c.Old, c.New, c.Conf);
    d->EConf->setFocus();
    Ok(*d);
    ASSERT_EQ(FModals.Boxes.size(), 1u);
    EXPECT_EQ(FModals.Boxes[0].Text, c.Message);
    EXPECT_EQ(FModals.Boxes[0].Icon, QMessageBox::Critical);
    // The member pointer picks the field that must hold the focus in this case.
    QLineEdit* focus = (*d).*(c.Focus);
    EXPECT_EQ(d->focusWidget(), focus);
    EXPECT_EQ(focus->selectedText(), focus->text());
    EXPECT_TRUE(d->isVisible());
    EXPECT_EQ(Ini(), before);
  }
}

// Typing "a b~" keeps "ab~", because the space is dropped, and é and 한 are dropped too. Backspace
// then removes the "~", leaving "ab". The second typing run stops at the 20-character limit.
TEST_F(ChangePassword, TypedCharactersAreFilteredAndLimited) {
  auto d = Show();
  for (QLineEdit* e : {d->EOld, d->ENew, d->EConf}) {
    e->setFocus();
    QTest::keyClicks(e, "a b~");
    for (const QString& c : {QString::fromUtf8("é"), QString::fromUtf8("한")}) {
      QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, c);
      QApplication::sendEvent(e, &press);
    }
    QTest::keyClick(e, Qt::Key_Backspace);
    EXPECT_EQ(e->text(), "ab") << Bytes(e->objectName());
    e->clear();
    QTest::keyClicks(e, "!0123456789ABCDEFGHIJKLM");
    EXPECT_EQ(e->text(), "!0123456789ABCDEFGHI");  // 20 characters
  }
  Ok(*d);
  EXPECT_EQ(FModals.Texts(), std::vector<QString>{kWrongOld});  // no password is stored yet
}

// The longest accepted password, 20 characters, is stored as 40 characters.
TEST_F(ChangePassword, LongestPasswordIsFortyHexDigits) {
  auto d = Show();
  const QString pw = "!~!~!~!~!~!~!~!~!~!~";
  Fill(*d, "", pw, pw);
  Ok(*d);
  const std::string stored = EncodeManagerPassword(pw.toStdString());
  EXPECT_EQ(stored.size(), 40u);
  EXPECT_EQ(Ini(), FIniText + "Manager=" + stored + "\n");
}

// Return and keypad Enter move the focus forward in a cycle, EConf to BtnOK to BtnClose to EOld.
// Up moves back and Down moves forward. None of them presses a button.
TEST_F(ChangePassword, KeyboardMovesFocusAndNeverPressesAButton) {
  auto d = Show();
  Fill(*d, "", "a", "a");
  d->EConf->setFocus();
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  EXPECT_EQ(QApplication::focusWidget(), d->BtnOK);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  EXPECT_EQ(QApplication::focusWidget(), d->BtnClose);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Enter, Qt::KeypadModifier);
  EXPECT_EQ(QApplication::focusWidget(), d->EOld);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Up);
  EXPECT_EQ(QApplication::focusWidget(), d->BtnClose);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Up);
  EXPECT_EQ(QApplication::focusWidget(), d->BtnOK);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
  EXPECT_EQ(QApplication::focusWidget(), d->BtnClose);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
  EXPECT_EQ(QApplication::focusWidget(), d->EOld);
  EXPECT_TRUE(d->isVisible());
  EXPECT_EQ(Ini(), FIniText);  // Enter on the buttons changed nothing
  // Alt+X closes without a change, in either case of the letter.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_X, Qt::AltModifier);
  Pump(300);  // a mnemonic clicks its button after a short animation
  EXPECT_FALSE(d->isVisible());
  EXPECT_EQ(d->result(), QDialog::Rejected);
  EXPECT_EQ(Ini(), FIniText);
  EXPECT_TRUE(FModals.Boxes.empty());
}

// The undecodable value is reported in a box after the dialog opens. Typing the stored text itself
// as the old password is then accepted and replaces the key; the file had no comment line, so the
// whole text is compared.
TEST_F(ChangePassword, UndecodableStoredValueIsReportedAndTheDialogStaysUsable) {
  WriteAll(FHome / "Velmora3.ini", "[Setup]\nManager=XYZ1\n");
  auto d = Show();
  EXPECT_TRUE(test::WaitFor([this] { return !FModals.Boxes.empty(); }));
  ASSERT_EQ(FModals.Boxes.size(), 1u);
  EXPECT_TRUE(d->isVisible());
  Fill(*d, "XYZ1", "fresh", "fresh");
  Ok(*d);
  EXPECT_EQ(ReadAll(FHome / "Velmora3.ini"),
            "[Setup]\nManager=" + EncodeManagerPassword("fresh") + "\n");
}

// The main window's button must open the dialog with the window as parent. The handler fills it
// and calls BtnOKClick directly, with an empty old password because no key is stored yet.
TEST_F(ChangePassword, OpenedFromTheMainWindow) {
  TFrmMain w(FHome.Path(), std::make_unique<TVLPidFileControl>(
                               std::string(VELMORA_BIN_DIR) + "/velmora3", FHome.Path()));
  w.show();
  Pump();
  int opened = 0;
  FModals.Handlers["DlgChgPw"] = [&](QWidget* ADlg) {
    ++opened;
    EXPECT_EQ(ADlg->parentWidget(), &w);
    auto* d = static_cast<TDlgChgPw*>(ADlg);
    d->ENew->setText("pw");
    d->EConf->setText("pw");
    d->BtnOKClick();
  };
  QTest::mouseClick(w.BtnChgPw, Qt::LeftButton);
  Pump();
  EXPECT_EQ(opened, 1);
  EXPECT_NE(Ini().find("Manager=" + EncodeManagerPassword("pw") + "\n"), std::string::npos);
  // Nothing else of the window was saved by it.
  EXPECT_EQ(Ini().find("MaxConn"), std::string::npos);
}

}  // namespace
}  // namespace velmora
