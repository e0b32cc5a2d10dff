// The main window TFrmMain: loading, saving (files compared byte for byte), the connection table,
// the check-box rule, the folder pickers and the keyboard.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableView>

#include "common/connlist.h"
#include "control/svcctl.h"
#include "manager/conntablemodel.h"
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

// Builds a fully filled row whose text fields all derive from AId, so rows stay distinguishable in
// cells, searches and saved files; Row("A") gives Server "srv-A", Database "/data/A.db" and
// Password "pw-A", with UseUnicode on and both SQL fields set.
TVLDBParam Row(const std::string& AId, const std::string& AProvider = "SQLite",
               std::int32_t APort = 0) {
  TVLDBParam r;
  r.ConnectionID = AId;
  r.ProviderName = AProvider;
  r.Server = "srv-" + AId;
  r.Port = APort;
  r.Database = "/data/" + AId + ".db";
  r.UserName = "user";
  r.Password = "pw-" + AId;
  r.UseUnicode = true;
  r.LoginSQL = "SELECT 1";
  r.VerSQL = "SELECT 2";
  return r;
}

// Encodes the rows with EncodeConnList and turns the bytes into a string, so the result can be
// written as the list file or compared byte for byte with what the window saved.
std::string Packet(const TVLConnRows& ARows) {
  const TBytes b = EncodeConnList(ARows);
  return std::string(b.begin(), b.end());
}

class MainWindow : public ::testing::Test {
 protected:
  // The window and its pid-file controller share the temporary home folder, so every settings,
  // list and pid file a test touches lies inside FHome.
  void Open() {
    FWin = std::make_unique<TFrmMain>(
        FHome.Path(), std::make_unique<TVLPidFileControl>(
                          std::string(VELMORA_BIN_DIR) + "/velmora3", FHome.Path()));
    FWin->show();
    FWin->activateWindow();
    // An error box shown while loading takes the activation: not waited for long then.
    (void)QTest::qWaitForWindowActive(FWin.get(), 1000);
    Pump();
  }
  std::string Ini() { return ReadAll(FHome / "Velmora3.ini"); }
  std::string Dat() { return ReadAll(FHome / "Velmora3.dat"); }
  void SetIni(const std::string& AText) { WriteAll(FHome / "Velmora3.ini", AText); }
  void SetRows(const TVLConnRows& ARows) { WriteAll(FHome / "Velmora3.dat", Packet(ARows)); }
  TVLConnRows SavedRows() { return LoadConnList(FHome / "Velmora3.dat"); }
  QString Cell(int ARow, int ACol) { return FWin->TblMaster->index(ARow, ACol).data().toString(); }
  // Setting the view's current index is what moves the model's current row; the short pump lets
  // that change reach the edit fields before the test reads them.
  void SelectRow(int ARow) {
    FWin->DBGMaster->setCurrentIndex(FWin->TblMaster->index(ARow, 0));
    Pump(5);
  }
  void Click(QAbstractButton* AButton) {
    QTest::mouseClick(AButton, Qt::LeftButton);
    Pump(5);
  }
  // Focus plus selectAll makes the typed keys replace the old text; real key clicks, unlike
  // setText, go through the edit's validator and change signals the way a user's typing does.
  void Type(QLineEdit* AEdit, const QString& AText) {
    AEdit->setFocus();
    AEdit->selectAll();
    QTest::keyClicks(AEdit, AText);
  }

  // Members are destroyed in reverse order, so the window goes first, then the modal answerer, and
  // the temporary home folder is removed last, after nothing writes into it any more.
  TTempDir FHome;
  TModals FModals;
  std::unique_ptr<TFrmMain> FWin;
};

TEST_F(MainWindow, ControlsCaptionsAndLayout) {
  Open();
  TFrmMain& w = *FWin;
  EXPECT_EQ(w.windowTitle(), "Velmora Middleware Manager");
  // Equal minimum and maximum sizes mean the window cannot be resized; only minimizing is offered.
  EXPECT_EQ(w.size(), QSize(1018, 428));
  EXPECT_EQ(w.minimumSize(), w.maximumSize());
  EXPECT_TRUE(w.windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(w.windowFlags() & Qt::WindowMaximizeButtonHint);
  const std::pair<QAbstractButton*, const char*> captions[] = {{w.CBoxTestMode, "Test Mode"},
                                                               {w.CBoxLogin, "Login Check"},
                                                               {w.CBoxMultiAccess, "다중접속허용"},
                                                               {w.BtnChgPw, "암호변경"},
                                                               {w.BtnPubFSelect, "..."},
                                                               {w.BtnPriFSelect, "..."},
                                                               {w.DBCheckBox1, "Unicode"},
                                                               {w.BtnStart, "서비스 시작"},
                                                               {w.BtnStop, "서비스 종료"},
                                                               {w.BtnNew, "등록(&N)"},
                                                               {w.BtnDel, "삭제(&D)"},
                                                               {w.BtnSave, "저장(&S)"},
                                                               {w.BtnClose, "닫기(&X)"}};
  for (const auto& [button, caption] : captions) EXPECT_EQ(button->text(), caption);
  // Every label of the design is there.
  QStringList labels;
  for (QLabel* l : w.findChildren<QLabel*>()) labels << l->text();
  // Each label is checked on its own, so a missing one is named in the failure message.
  for (const char* l : {"Default ID:", "Port:", "Max Connection:", "Kill Time:", "분",
                        "Public Folder:", "Private Folder:", "ConnID:", "ProviderName:", "Server:",
                        "Database:", "User Name:", "Password:", "Login SQL:", "Version SQL:"})
    EXPECT_TRUE(labels.contains(l)) << l;
  // The two folder pickers, and the start and stop buttons, differ only by their Tag property, 0
  // and 1.
  EXPECT_EQ(w.BtnPubFSelect->property("Tag").toInt(), 0);
  EXPECT_EQ(w.BtnPriFSelect->property("Tag").toInt(), 1);
  EXPECT_EQ(w.BtnStart->property("Tag").toInt(), 0);
  EXPECT_EQ(w.BtnStop->property("Tag").toInt(), 1);
  // Without tab focus the pickers are skipped by Tab, which is why TabOrder does not list them.
  EXPECT_FALSE(w.BtnPubFSelect->focusPolicy() & Qt::TabFocus);
  EXPECT_FALSE(w.BtnPriFSelect->focusPolicy() & Qt::TabFocus);
  // Each spin box spans the whole int range, so values such as the MaxConn of -5 in a later test
  // are accepted as typed.
  for (QSpinBox* s : {w.EPort, w.EMaxConn, w.EKillTime}) {
    EXPECT_EQ(s->minimum(), INT_MIN);
    EXPECT_EQ(s->maximum(), INT_MAX);
    EXPECT_EQ(s->singleStep(), 1);
  }
  QStringList providers;
  for (int i = 0; i < w.DBCBoxProviderName->count(); ++i)
    providers << w.DBCBoxProviderName->itemText(i);
  EXPECT_EQ(providers, (QStringList{"ADO", "IBX", "InterBase", "MySQL", "Oracle", "PostgreSQL",
                                    "SQL Server", "SQLite"}));
  // An editable combo box lets a provider outside the list be typed, and also an empty one, which
  // NewRowDefaultsAndRequiredFields relies on.
  EXPECT_TRUE(w.DBCBoxProviderName->isEditable());
  const std::pair<QLineEdit*, int> limits[] = {
      {w.DBEConnID, 32},    {w.DBEServer, 32},
      {w.DBEDatabase, 254}, {w.DBEUserName, 50},
      {w.DBEPassword, 50},  {w.DBELoginSQL, 254},
      {w.DBEVerSQL, 254},   {w.DBCBoxProviderName->lineEdit(), 32}};
  for (const auto& [edit, max] : limits)
    EXPECT_EQ(edit->maxLength(), max) << Bytes(edit->objectName());
  EXPECT_EQ(w.DBEPassword->echoMode(), QLineEdit::Normal);
  // The grid: read-only, whole rows, titles and widths, record numbers.
  EXPECT_EQ(w.DBGMaster->editTriggers(), QAbstractItemView::NoEditTriggers);
  EXPECT_EQ(w.DBGMaster->selectionBehavior(), QAbstractItemView::SelectRows);
  EXPECT_TRUE(w.DBGMaster->horizontalHeader()->sectionsMovable());
  const char* titles[] = {"ConnID",   "ProviderName", "Server",  "Port",    "Database",
                          "UserName", "Password",     "Unicode", "PoolSize"};
  const int widths[] = {96, 86, 120, 36, 378, 89, 96, 43, 50};
  // Asserted rather than expected, because the loop below indexes the nine-entry title and width
  // arrays.
  ASSERT_EQ(w.TblMaster->columnCount(), 9);
  for (int c = 0; c < 9; ++c) {
    EXPECT_EQ(w.TblMaster->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString(), titles[c]);
    // Never narrower than the caption: "ProviderName" and "Unicode" need more than designed.
    EXPECT_EQ(w.DBGMaster->columnWidth(c),
              std::max(widths[c], w.DBGMaster->horizontalHeader()->sectionSizeHint(c)))
        << titles[c];
  }
  // The status label before the first refresh, and after it.
  EXPECT_EQ(w.LState->text(), "The Service has stopped!");
  EXPECT_TRUE(w.LState->styleSheet().contains("red"));
  EXPECT_TRUE(w.LState->font().bold());
  EXPECT_TRUE(w.LState->alignment() & Qt::AlignRight);
}

TEST_F(MainWindow, TabOrder) {
  Open();
  TFrmMain& w = *FWin;
  const QList<QWidget*> expected{
      w.EDefault,        w.EPort,           w.EMaxConn,        w.EKillTime,
      w.CBoxTestMode,    w.CBoxLogin,       w.CBoxMultiAccess, w.EPublicFolder,
      w.EPrivateFolder,  w.ETLSPort,        w.ETLSCertFile,    w.ETLSKeyFile,
      w.ETLSCAFile,      w.CBTLSClientCert, w.EPlainAllow,     w.ELoginFailLimit,
      w.ELoginFailPause, w.DBGMaster,       w.DBEConnID,       w.DBCBoxProviderName,
      w.DBEServer,       w.DBPort,          w.DBCheckBox1,     w.DBPoolSize,
      w.DBEDatabase,     w.DBEUserName,     w.DBEPassword,     w.DBELoginSQL,
      w.DBEVerSQL,       w.BtnStart,        w.BtnStop,         w.BtnNew,
      w.BtnDel,          w.BtnSave,         w.BtnClose,        w.BtnChgPw};
  // A row, so that the connection's fields are enabled and take part.
  SetRows({Row("A")});
  // The window already loaded when it opened, so the freshly written list is loaded again
  // explicitly.
  w.TblMaster->Load(FHome / "Velmora3.dat");
  Pump();
  w.EDefault->setFocus();
  QList<QWidget*> seen;
  // Records where the focus is and presses Tab, once per expected widget; a focus that leaves the
  // list shows up as a wrong or null entry.
  for (int i = 0; i < expected.size(); ++i) {
    QWidget* f = QApplication::focusWidget();
    // A spin box or a combo box counts for the inner edit that holds the focus.
    while (f && !expected.contains(f)) f = f->parentWidget();
    seen << f;
    // The key goes to the real focus widget, not to the ancestor just recorded, so inner editors
    // handle Tab themselves.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  }
  ASSERT_EQ(seen.size(), expected.size());
  for (int i = 0; i < expected.size(); ++i)
    EXPECT_EQ(seen[i], expected[i]) << i << " " << Bytes(expected[i]->objectName()) << " got "
                                    << (seen[i] ? Bytes(seen[i]->objectName()) : "null");
}

TEST_F(MainWindow, NoFilesShowDefaultsAndCloseWritesBoth) {
  Open();
  TFrmMain& w = *FWin;
  EXPECT_EQ(w.EDefault->text(), "");
  EXPECT_EQ(w.EPort->value(), 0);
  EXPECT_EQ(w.EMaxConn->value(), 300);
  EXPECT_EQ(w.EKillTime->value(), 10);
  EXPECT_EQ(w.EPublicFolder->text(), "");
  EXPECT_EQ(w.EPrivateFolder->text(), "");
  EXPECT_TRUE(w.CBoxLogin->isChecked());
  EXPECT_TRUE(w.CBoxMultiAccess->isChecked());
  EXPECT_TRUE(w.CBoxMultiAccess->isEnabled());
  EXPECT_FALSE(w.CBoxTestMode->isChecked());
  EXPECT_EQ(w.TblMaster->rowCount(), 0);
  EXPECT_TRUE(w.TblMaster->IsOpen());
  EXPECT_FALSE(w.DBEConnID->isEnabled());
  // Closing without a change writes both files.
  EXPECT_TRUE(w.close());
  // With no settings file the lines end in "\n"; TestMode and LoginCheck are absent because off
  // and on are their defaults and default values are not written.
  EXPECT_EQ(Ini(),
            "[Setup]\nDefault=\nPort=0\nMaxConn=300\nKillTime=10\nPublicFolder=\n"
            "PrivateFolder=\nMultiAccess=1\n");
  // The list file holds the encoding of an empty row list, not an empty file.
  EXPECT_EQ(Dat(), Packet({}));
  EXPECT_TRUE(FModals.Boxes.empty());
}

TEST_F(MainWindow, OddSettingsFileLoadsAndSavesKeepingOtherKeys) {
  // The file uses CRLF, a comment, unknown keys and a second section; 0x2AF9 reads as 11001 and
  // $1E as 30, both checked just below.
  SetIni(
      "; kept comment\r\n[Setup]\r\nTestMode_CMD=1\r\nPort=0x2AF9\r\nMultiAccess=yes\r\n"
      "LoginCheck=2\r\nTestMode=1\r\nManager=414243\r\nKillTime=$1E\r\n\r\n[Other]\r\nx=1\r\n");
  Open();
  TFrmMain& w = *FWin;
  EXPECT_EQ(w.EPort->value(), 11001);
  EXPECT_EQ(w.EKillTime->value(), 30);
  EXPECT_EQ(w.EMaxConn->value(), 300);
  EXPECT_TRUE(w.CBoxMultiAccess->isChecked());  // "yes" is no number: the default
  EXPECT_TRUE(w.CBoxLogin->isChecked());        // 2 is true
  EXPECT_TRUE(w.CBoxTestMode->isChecked());
  // Edit and save twice: TestMode off deletes it, LoginCheck on deletes it, the rest stays.
  w.EDefault->setText("MAIN");
  w.EMaxConn->setValue(-5);
  w.CBoxTestMode->setChecked(false);
  w.EPublicFolder->setText("/srv/pub/");
  // Known keys are rewritten in place in the file's own CRLF style, unknown keys and the other
  // section keep their place, new keys go at the end of [Setup] before its blank line, and
  // TestMode and LoginCheck disappear.
  const std::string expected =
      "; kept comment\r\n[Setup]\r\nTestMode_CMD=1\r\nPort=11001\r\nMultiAccess=1\r\n"
      "Manager=414243\r\nKillTime=30\r\nDefault=MAIN\r\nMaxConn=-5\r\nPublicFolder=/srv/pub/\r\n"
      "PrivateFolder=\r\n\r\n[Other]\r\nx=1\r\n";
  Click(w.BtnSave);
  EXPECT_EQ(Ini(), expected);
  // The second save must give the same bytes: a save of an unchanged window is stable.
  Click(w.BtnSave);
  EXPECT_EQ(Ini(), expected);
  // Test mode on and login check off are written as "1" and "0".
  w.CBoxTestMode->setChecked(true);
  w.CBoxLogin->setChecked(false);
  Click(w.BtnSave);
  EXPECT_NE(Ini().find("MultiAccess=1\r\n"), std::string::npos);
  // Non-default values reappear as new keys, appended after PrivateFolder in the order TestMode,
  // LoginCheck.
  EXPECT_NE(Ini().find("PrivateFolder=\r\nTestMode=1\r\nLoginCheck=0\r\n"), std::string::npos);
  EXPECT_NE(Ini().find("TestMode_CMD=1\r\n"), std::string::npos);
  EXPECT_TRUE(FModals.Boxes.empty());
}

TEST_F(MainWindow, MultiAccessRule) {
  // Loading does not force MultiAccess on: with login check off the box stays unchecked and is
  // only disabled.
  SetIni("[Setup]\nLoginCheck=0\nMultiAccess=0\n");
  Open();
  TFrmMain& w = *FWin;
  EXPECT_FALSE(w.CBoxLogin->isChecked());
  EXPECT_FALSE(w.CBoxMultiAccess->isChecked());
  EXPECT_FALSE(w.CBoxMultiAccess->isEnabled());
  Click(w.BtnSave);
  EXPECT_NE(Ini().find("MultiAccess=0\n"), std::string::npos);
  EXPECT_NE(Ini().find("LoginCheck=0\n"), std::string::npos);
  // Login check on: multiple access becomes editable and keeps its state.
  Click(w.CBoxLogin);
  EXPECT_TRUE(w.CBoxMultiAccess->isEnabled());
  EXPECT_FALSE(w.CBoxMultiAccess->isChecked());
  // Off again: multiple access is switched on and locked.
  Click(w.CBoxLogin);
  EXPECT_TRUE(w.CBoxMultiAccess->isChecked());
  EXPECT_FALSE(w.CBoxMultiAccess->isEnabled());
  Click(w.BtnSave);
  EXPECT_NE(Ini().find("MultiAccess=1\n"), std::string::npos);
}

TEST_F(MainWindow, GridIsSortedByConnIDAndFollowsTheCurrentRow) {
  TVLDBParam second = Row("A", "ADO", 7);
  second.Server = "second-A";
  // File order is B, A(MySQL, 3306), C, A(ADO, 7, server "second-A"); a stable sort by ConnID
  // gives A(srv-A), A(second-A), B, C.
  SetRows({Row("B"), Row("A", "MySQL", 3306), Row("C"), second});
  Open();
  TFrmMain& w = *FWin;
  ASSERT_EQ(w.TblMaster->rowCount(), 4);
  // Sorted by ConnID; equal IDs keep their file order.
  EXPECT_EQ(Cell(0, 0), "A");
  EXPECT_EQ(Cell(0, 2), "srv-A");
  EXPECT_EQ(Cell(1, 2), "second-A");
  EXPECT_EQ(Cell(2, 0), "B");
  EXPECT_EQ(Cell(3, 0), "C");
  EXPECT_EQ(Cell(0, 3), "3306");
  EXPECT_EQ(Cell(0, 6), "pw-A");  // the password in plain text
  EXPECT_EQ(Cell(0, 7), "True");
  // Vertical header numbers count from one, so row index 2 shows 3.
  EXPECT_EQ(w.TblMaster->headerData(2, Qt::Vertical, Qt::DisplayRole).toInt(), 3);
  EXPECT_FALSE(w.TblMaster->flags(w.TblMaster->index(0, 0)) & Qt::ItemIsEditable);
  // The first row is current and shown in the fields.
  EXPECT_EQ(w.DBEConnID->text(), "A");
  EXPECT_EQ(w.DBCBoxProviderName->currentText(), "MySQL");
  EXPECT_EQ(w.DBPort->text(), "3306");
  EXPECT_EQ(w.DBELoginSQL->text(), "SELECT 1");
  // Row 2 holds B after sorting.
  SelectRow(2);
  EXPECT_EQ(w.DBEConnID->text(), "B");
  EXPECT_EQ(w.DBEServer->text(), "srv-B");
  EXPECT_EQ(w.DBEVerSQL->text(), "SELECT 2");
  // Enter in the grid moves on to the ConnID box.
  w.DBGMaster->setFocus();
  QTest::keyClick(w.DBGMaster, Qt::Key_Return);
  EXPECT_EQ(QApplication::focusWidget(), w.DBEConnID);
}

TEST_F(MainWindow, GridTextSearch) {
  SetRows({Row("A"), Row("B"), Row("C")});
  Open();
  TFrmMain& w = *FWin;
  w.DBGMaster->setFocus();
  // Each search is answered with the given text through the dialog named DBGMasterSearch; "PW-c"
  // must reach C's password "pw-C" in row 2, "srv-" lands on row 0, and "zz" leaves row 0 current.
  for (const auto& [text, row] : {std::pair{"PW-c", 2}, std::pair{"srv-", 0}, std::pair{"zz", 0}}) {
    FModals.Handlers["DBGMasterSearch"] = [text = QString(text)](QWidget* ADlg) {
      auto* d = static_cast<QInputDialog*>(ADlg);
      d->setTextValue(text);
      d->accept();
    };
    QTest::keyClick(w.DBGMaster, Qt::Key_F, Qt::ControlModifier);
    Pump(5);
    EXPECT_EQ(w.TblMaster->CurrentRow(), row) << text;
    EXPECT_EQ(w.DBEConnID->text(), w.TblMaster->RowAt(row).ConnectionID.c_str());
  }
}

TEST_F(MainWindow, EditsGoIntoTheCurrentRowAndAreSavedInFileOrder) {
  // File order B, A is shown sorted as A, B, so row 1 is B.
  SetRows({Row("B"), Row("A")});
  Open();
  TFrmMain& w = *FWin;
  SelectRow(1);  // B
  Type(w.DBEServer, "db.example");
  EXPECT_EQ(Cell(1, 2), "db.example");  // the grid shows the edited row at once
  Type(w.DBPort, "5432");
  w.DBCBoxProviderName->setFocus();
  // The combo gets the focus first, so the change is taken as a user edit of the current row.
  w.DBCBoxProviderName->setCurrentIndex(w.DBCBoxProviderName->findText("PostgreSQL"));
  Click(w.DBCheckBox1);
  // Renaming B to Z moves it to the end of the grid once posted (by a change of row).
  Type(w.DBEConnID, "Z");
  SelectRow(0);
  EXPECT_EQ(Cell(1, 0), "Z");
  EXPECT_EQ(w.DBEConnID->text(), "A");
  Click(w.BtnSave);
  TVLDBParam z = Row("B");
  z.ConnectionID = "Z";
  z.Server = "db.example";
  z.Port = 5432;
  z.ProviderName = "PostgreSQL";
  z.UseUnicode = false;
  // The saved list keeps file order, not grid order: Z stays where B was, before A, and every
  // field not edited keeps B's value.
  EXPECT_EQ(SavedRows(), (TVLConnRows{z, Row("A")}));
  EXPECT_TRUE(FModals.Boxes.empty());
}

TEST_F(MainWindow, PortBoxTakesOnlyIntegers) {
  SetRows({Row("A")});
  Open();
  TFrmMain& w = *FWin;
  w.DBPort->setFocus();
  w.DBPort->selectAll();
  // Non-digit keys are dropped as typed: "1x2y" leaves "12".
  QTest::keyClicks(w.DBPort, "1x2y");
  EXPECT_EQ(w.DBPort->text(), "12");
  // A sign alone is no integer: refused when written into the row.
  w.DBPort->selectAll();
  // A lone sign passes the typing filter but is refused when the row is posted.
  QTest::keyClicks(w.DBPort, "-");
  Click(w.BtnSave);
  ASSERT_EQ(FModals.Boxes.size(), 1u);
  EXPECT_EQ(FModals.Boxes[0].Text, "'-' is not a valid integer value");
  // An empty list maps to -1, so the check tells a missing list apart from a row with port 0.
  EXPECT_EQ(SavedRows().empty() ? -1 : SavedRows()[0].Port, 0);
}

TEST_F(MainWindow, NewRowDefaultsAndRequiredFields) {
  SetRows({Row("A")});
  Open();
  TFrmMain& w = *FWin;
  const std::string datBefore = Dat();
  // The new row is appended as row 1, gets the focus on ConnID and starts with provider ADO,
  // Unicode on and port 0.
  Click(w.BtnNew);
  ASSERT_EQ(w.TblMaster->rowCount(), 2);
  EXPECT_EQ(w.TblMaster->CurrentRow(), 1);
  EXPECT_EQ(QApplication::focusWidget(), w.DBEConnID);
  EXPECT_EQ(w.DBEConnID->text(), "");
  EXPECT_EQ(w.DBCBoxProviderName->currentText(), "ADO");
  EXPECT_TRUE(w.DBCheckBox1->isChecked());
  EXPECT_EQ(w.DBPort->text(), "0");
  // Saving with an empty ConnID: the settings are written, the list is not.
  w.EDefault->setText("NEW");
  Click(w.BtnSave);
  ASSERT_EQ(FModals.Boxes.size(), 1u);
  EXPECT_EQ(FModals.Boxes[0].Text, "Field 'ConnID' must have a value");
  // A row that fails its check stops the list from being written, while the settings file is still
  // saved.
  EXPECT_EQ(Dat(), datBefore);
  EXPECT_NE(Ini().find("Default=NEW\n"), std::string::npos);
  // Leaving the row is refused as well: it stays current and in editing.
  SelectRow(0);
  EXPECT_EQ(FModals.Boxes.size(), 2u);
  EXPECT_EQ(w.TblMaster->CurrentRow(), 1);
  // A missing provider is named as well.
  Type(w.DBEConnID, "NEW");
  w.DBCBoxProviderName->setEditText("");
  Click(w.BtnSave);
  ASSERT_EQ(FModals.Boxes.size(), 3u);
  EXPECT_EQ(FModals.Boxes[2].Text, "Field 'ProviderName' must have a value");
  w.DBCBoxProviderName->setEditText("ADO");
  Click(w.BtnSave);
  // No further box: with both required fields filled the save goes through.
  EXPECT_EQ(FModals.Boxes.size(), 3u);
  TVLDBParam added;
  added.ConnectionID = "NEW";
  added.ProviderName = "ADO";
  added.UseUnicode = true;
  // The new row follows A in the file, and every field not set by the test keeps its empty or zero
  // default.
  EXPECT_EQ(SavedRows(), (TVLConnRows{Row("A"), added}));
}

TEST_F(MainWindow, DeleteAsksAndRemovesTheCurrentRow) {
  Open();
  TFrmMain& w = *FWin;
  // With no rows the delete button asks nothing and removes nothing.
  Click(w.BtnDel);  // empty table: nothing asked
  EXPECT_TRUE(FModals.Boxes.empty());
  SetRows({Row("A"), Row("B"), Row("C")});
  w.TblMaster->Load(FHome / "Velmora3.dat");
  Pump();
  SelectRow(1);
  // No keeps the row: the count stays 3.
  FModals.Answers = {QMessageBox::No};
  Click(w.BtnDel);
  ASSERT_EQ(FModals.Boxes.size(), 1u);
  EXPECT_EQ(FModals.Boxes[0].Title, "자료 삭제");
  EXPECT_EQ(FModals.Boxes[0].Text, "선택된 자료를 삭제하시겠습니까?");
  EXPECT_EQ(FModals.Boxes[0].Icon, QMessageBox::Question);
  EXPECT_EQ(w.TblMaster->rowCount(), 3);
  FModals.Answers = {QMessageBox::Yes};
  Click(w.BtnDel);
  EXPECT_EQ(w.TblMaster->rowCount(), 2);
  // After deleting B at row 1, C moves up into that row and becomes the shown one.
  EXPECT_EQ(w.DBEConnID->text(), "C");
  EXPECT_EQ(SavedRows(), (TVLConnRows{Row("A"), Row("B"), Row("C")}));  // not before a save
  // The list was written behind the window's back (SetRows): the save asks; Overwrite.
  FModals.Answers = {QMessageBox::Save};
  Click(w.BtnSave);
  EXPECT_EQ(SavedRows(), (TVLConnRows{Row("A"), Row("C")}));
}

TEST_F(MainWindow, DownArrowNeverAddsARow) {
  SetRows({Row("A"), Row("B")});
  Open();
  TFrmMain& w = *FWin;
  w.DBGMaster->setFocus();
  SelectRow(1);
  // Five Downs on the last row must not append a row, as they would at a grid's end by default.
  for (int i = 0; i < 5; ++i) QTest::keyClick(w.DBGMaster, Qt::Key_Down);
  EXPECT_EQ(w.TblMaster->rowCount(), 2);
  // While Down is held, an insertion is abandoned silently; after its release it works.
  QTest::keyPress(w.DBGMaster, Qt::Key_Down);
  EXPECT_TRUE(w.u_IsDownKey);
  Click(w.BtnNew);
  EXPECT_EQ(w.TblMaster->rowCount(), 2);
  QTest::keyRelease(w.DBGMaster, Qt::Key_Down);
  EXPECT_FALSE(w.u_IsDownKey);
  Click(w.BtnNew);
  EXPECT_EQ(w.TblMaster->rowCount(), 3);
  EXPECT_TRUE(FModals.Boxes.empty());
}

TEST_F(MainWindow, DamagedListIsNeverOverwritten) {
  SetIni("[Setup]\nPort=15432\n");
  const std::string damaged = "this is not a connection list";
  WriteAll(FHome / "Velmora3.dat", damaged);
  Open();
  // The load error is reported from the event loop after Open returns, so the test waits for the
  // box.
  EXPECT_TRUE(test::WaitFor([this] { return !FModals.Boxes.empty(); }));
  TFrmMain& w = *FWin;
  ASSERT_EQ(FModals.Boxes.size(), 1u);
  EXPECT_FALSE(FModals.Boxes[0].Text.isEmpty());
  // A list that cannot be decoded leaves the table closed, so New adds nothing and Save writes
  // only the settings.
  EXPECT_FALSE(w.TblMaster->IsOpen());
  EXPECT_EQ(w.TblMaster->rowCount(), 0);
  EXPECT_EQ(w.LState->text(), "The Service has Stopped!");  // not refreshed
  Click(w.BtnNew);
  EXPECT_EQ(w.TblMaster->rowCount(), 0);
  w.EDefault->setText("X");
  Click(w.BtnSave);
  EXPECT_EQ(FModals.Boxes.size(), 2u);
  EXPECT_NE(Ini().find("Default=X\n"), std::string::npos);
  // Besides the second box from the save, the damaged file keeps its exact bytes.
  EXPECT_EQ(ReadAll(FHome / "Velmora3.dat"), damaged);
  // Closing reports it once more and closes: there is nothing of the list to lose.
  EXPECT_TRUE(w.close());
  EXPECT_EQ(FModals.Boxes.size(), 3u);
  EXPECT_EQ(ReadAll(FHome / "Velmora3.dat"), damaged);
}

TEST_F(MainWindow, CloseIsRefusedWhileARowCannotBeSaved) {
  Open();
  TFrmMain& w = *FWin;
  Click(w.BtnNew);
  // Closing tries to post the new row; its empty ConnID makes the close fail and the window stays
  // shown.
  EXPECT_FALSE(w.close());
  EXPECT_EQ(FModals.Boxes.size(), 1u);
  EXPECT_TRUE(w.isVisible());
  Type(w.DBEConnID, "OK");
  // Once the row is valid, closing posts it and writes the list.
  EXPECT_TRUE(w.close());
  ASSERT_EQ(SavedRows().size(), 1u);
  EXPECT_EQ(SavedRows()[0].ConnectionID, "OK");
}

TEST_F(MainWindow, UnwritableSettingsFileKeepsTheWindowOpen) {
  // A folder where the settings file should be: it can be neither read nor replaced.
  std::filesystem::create_directory(FHome / "Velmora3.ini");
  Open();
  EXPECT_TRUE(test::WaitFor([this] { return !FModals.Boxes.empty(); }));
  TFrmMain& w = *FWin;
  ASSERT_EQ(FModals.Boxes.size(), 1u);  // the read, reported; the defaults are shown
  EXPECT_EQ(w.EMaxConn->value(), 300);
  // The failed settings write stops the close before the list file is written, which is why it
  // does not exist yet.
  EXPECT_FALSE(w.close());
  EXPECT_EQ(FModals.Boxes.size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(FHome / "Velmora3.dat"));  // the rest was skipped
  std::filesystem::remove(FHome / "Velmora3.ini");
  // With the folder gone both files are written and the close succeeds.
  EXPECT_TRUE(w.close());
  EXPECT_TRUE(std::filesystem::exists(FHome / "Velmora3.dat"));
}

TEST_F(MainWindow, FolderPickers) {
  TTempDir chosen;
  Open();
  TFrmMain& w = *FWin;
  w.EPublicFolder->setText("/keep/me");
  QString title, start;
  // Handlers run once, keyed by the dialog's object name; this one records the title and start
  // folder and cancels.
  FModals.Handlers["BrowseForFolder"] = [&](QWidget* ADlg) {
    auto* d = static_cast<QFileDialog*>(ADlg);
    title = d->windowTitle();
    start = d->directory().absolutePath();
    d->reject();
  };
  Click(w.BtnPubFSelect);
  EXPECT_EQ(title, "공개용 폴더를 선택하세요!");
  // u_Dir holds the field's text when the picker opens; cancelling leaves the field unchanged and
  // gives it the focus back.
  EXPECT_EQ(w.u_Dir, "/keep/me");
  EXPECT_EQ(w.EPublicFolder->text(), "/keep/me");  // cancelled: unchanged
  EXPECT_EQ(w.focusWidget(), w.EPublicFolder);

  w.EPrivateFolder->setText(QString::fromStdString(chosen.Path().string()));
  FModals.Handlers["BrowseForFolder"] = [&](QWidget* ADlg) {
    auto* d = static_cast<QFileDialog*>(ADlg);
    title = d->windowTitle();
    start = d->directory().absolutePath();
    // The subfolder is selected and accept is called by name through the meta-object system; it is
    // created below, before the click that runs this handler.
    d->selectFile(QString::fromStdString((chosen / "sub").string()));
    QMetaObject::invokeMethod(d, "accept");
  };
  std::filesystem::create_directory(chosen / "sub");
  Click(w.BtnPriFSelect);
  EXPECT_EQ(title, "비공개용 폴더를 선택하세요!");
  // The dialog opens in the folder already in the field.
  EXPECT_EQ(start, QString::fromStdString(chosen.Path().string()));  // pre-selected
  EXPECT_EQ(w.EPrivateFolder->text(), QString::fromStdString((chosen / "sub").string()));
}

}  // namespace
}  // namespace velmora
