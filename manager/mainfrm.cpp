/*
 * Main window of the manager: it edits the service's settings file and connection list, and it
 * starts and stops the service. The settings fields map to a TVLMgrSettings through LoadSettings
 * and WindowSettings. The list lives in TblMaster: DSMasterDataChange copies the current row into
 * the fields, and UpdateRecord copies edits back. Both files load on the first show together with
 * their stamps; each save (Save, close, start) compares those stamps and asks only when both sides
 * changed. Service operations run on FWorker and are queued back to the GUI thread, with FBusy set
 * until Finish's delayed refresh.
 */
#include "manager/mainfrm.h"
#include "manager/livepanel.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QEventLoop>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QSpinBox>
#include <QStandardPaths>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <climits>

#include "common/error.h"
#include "common/mgrconfig.h"
#include "control/svcctl.h"
#include "manager/chgpwdlg.h"
#include "manager/conntablemodel.h"
#include "manager/mgrapp.h"
#include "manager/svcpanel.h"
#include "manager/workingdlg.h"

namespace velmora {

namespace {

constexpr int kLabelWidth = 92;  // first label of a row, so that the edits line up
// Milliseconds between the end of a service operation and the refresh of LState.
constexpr int kRefreshDelay = 1000;
// Seconds a start waits for the service to listen on its port or to end.
constexpr int kStartWaitSeconds = 8;

// A positive AWidth fixes the width so the first labels of the rows line up; 0 keeps the natural
// width, as used for labels inside a row.
QLabel* RowLabel(const char* AText, QWidget* AParent, int AWidth = kLabelWidth) {
  auto* l = new QLabel(AText, AParent);
  l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  if (AWidth > 0) l->setFixedWidth(AWidth);
  return l;
}

// AMaxLength 0 keeps QLineEdit's own limit.
QLineEdit* NamedEdit(const char* AName, int AMaxLength, QWidget* AParent) {
  auto* e = new QLineEdit(AParent);
  e->setObjectName(AName);
  if (AMaxLength > 0) e->setMaxLength(AMaxLength);
  return e;
}

QSpinBox* NamedSpin(const char* AName, QWidget* AParent) {
  auto* s = new QSpinBox(AParent);
  s->setObjectName(AName);
  // The full int range means the box never clamps a value the file holds; SaveSetupSection checks
  // the port instead.
  s->setRange(INT_MIN, INT_MAX);  // no bounds
  s->setSingleStep(1);
  s->setFixedWidth(66);
  s->setFocusPolicy(Qt::StrongFocus);  // the wheel neither focuses nor edits it (eventFilter)
  return s;
}

QPushButton* NamedButton(const char* AName, const char* ACaption, QWidget* AParent) {
  auto* b = new QPushButton(ACaption, AParent);
  b->setObjectName(AName);
  b->setAutoDefault(false);
  return b;
}

}  // namespace

// Takes ownership of the service control, which both the GUI thread and the operations on FWorker
// call.
TFrmMain::TFrmMain(std::filesystem::path AHome, std::unique_ptr<TVLServiceControl> AControl,
                   QWidget* AParent)
    : QWidget(AParent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                           Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      u_Path(std::move(AHome)),
      FControl(std::move(AControl)) {
  setObjectName("FrmMain");
  setWindowTitle(kAppTitle);
  setFixedSize(1018, 428);
  QFont f = font();
  f.setFamilies({"Tahoma", "DejaVu Sans", "NanumGothic"});
  f.setPointSize(8);
  setFont(f);
  BuildControls();
  // FormCreate
  u_IsDownKey = false;
  // Keystrokes are seen by the window before the focused control.
  qApp->installEventFilter(this);
  // Centres the window on the primary screen's available area; without a screen it keeps its
  // default position.
  if (const QScreen* s = QGuiApplication::primaryScreen()) {
    const QPoint c = s->availableGeometry().center();
    move(c.x() - width() / 2, c.y() - height() / 2);
  }
}

TFrmMain::~TFrmMain() {
  // Removed first, because the application-wide filter would otherwise keep calling into this
  // object.
  qApp->removeEventFilter(this);
  // The operation's thread uses FControl and posts its result to this window.
  if (FWorker.joinable()) FWorker.join();
}

void TFrmMain::BuildControls() {
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(8, 6, 8, 6);
  root->setSpacing(4);

  // 1. settings of the service
  auto* r1 = new QHBoxLayout;
  EDefault = NamedEdit("EDefault", 0, this);
  EDefault->setFixedWidth(100);
  EPort = NamedSpin("EPort", this);
  EMaxConn = NamedSpin("EMaxConn", this);
  EKillTime = NamedSpin("EKillTime", this);
  CBoxTestMode = new QCheckBox("Test Mode", this);
  CBoxTestMode->setObjectName("CBoxTestMode");
  CBoxLogin = new QCheckBox("Login Check", this);
  CBoxLogin->setObjectName("CBoxLogin");
  CBoxMultiAccess = new QCheckBox("다중접속허용", this);
  CBoxMultiAccess->setObjectName("CBoxMultiAccess");
  CBoxMultiAccess->setChecked(true);
  // Starts checked and disabled; CBoxLoginClick enables it only while Login Check is checked.
  CBoxMultiAccess->setEnabled(false);
  BtnChgPw = NamedButton("BtnChgPw", "암호변경", this);
  r1->addWidget(RowLabel("Default ID:", this));
  r1->addWidget(EDefault);
  r1->addSpacing(6);
  r1->addWidget(RowLabel("Port:", this, 0));
  r1->addWidget(EPort);
  r1->addSpacing(6);
  r1->addWidget(RowLabel("Max Connection:", this, 0));
  r1->addWidget(EMaxConn);
  r1->addSpacing(6);
  r1->addWidget(RowLabel("Kill Time:", this, 0));
  r1->addWidget(EKillTime);
  r1->addWidget(new QLabel("분", this));
  r1->addSpacing(12);
  r1->addWidget(CBoxTestMode);
  r1->addWidget(CBoxLogin);
  r1->addWidget(CBoxMultiAccess);
  r1->addStretch(1);
  // The live panel of the service's metrics, in a window of its own.
  auto* btnLive = NamedButton("BtnLive", "실시간", this);
  connect(btnLive, &QPushButton::clicked, this, [this] {
    // Each click opens a separate top-level panel with no parent, deleted when it closes. The
    // panel reads the settings file itself, so one opened after a save sees the saved port.
    auto* panel = new TVLLivePanel(u_Path, nullptr);
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->show();
  });
  r1->addWidget(btnLive);
  r1->addWidget(BtnChgPw);
  root->addLayout(r1);

  // 2., 3. folders
  auto folderRow = [this, root](const char* ALabel, QLineEdit*& AEdit, const char* AEditName,
                                QPushButton*& AButton, const char* AButtonName, int ATag) {
    auto* r = new QHBoxLayout;
    AEdit = NamedEdit(AEditName, 0, this);
    AButton = NamedButton(AButtonName, "...", this);
    // Tag 0 marks the public folder and 1 the private one; BtnPubFSelectClick reads the tag to
    // choose the title and the target edit.
    AButton->setProperty("Tag", ATag);
    AButton->setFocusPolicy(Qt::ClickFocus);  // not a tab stop
    AButton->setFixedWidth(28);
    r->addWidget(RowLabel(ALabel, this));
    r->addWidget(AEdit, 1);
    r->addWidget(AButton);
    root->addLayout(r);
  };
  folderRow("Public Folder:", EPublicFolder, "EPublicFolder", BtnPubFSelect, "BtnPubFSelect", 0);
  folderRow("Private Folder:", EPrivateFolder, "EPrivateFolder", BtnPriFSelect, "BtnPriFSelect", 1);

  // TLS (file names relative to the home folder) and the plain port's guards
  auto* rTLS = new QHBoxLayout;
  ETLSPort = NamedSpin("ETLSPort", this);
  ETLSCertFile = NamedEdit("ETLSCertFile", 0, this);
  ETLSKeyFile = NamedEdit("ETLSKeyFile", 0, this);
  ETLSCAFile = NamedEdit("ETLSCAFile", 0, this);
  CBTLSClientCert = new QComboBox(this);
  CBTLSClientCert->setObjectName("CBTLSClientCert");
  // LoadSettings may append a further value read from the file.
  CBTLSClientCert->addItems({"none", "optional", "require"});
  rTLS->addWidget(RowLabel("TLS Port:", this));
  rTLS->addWidget(ETLSPort);
  rTLS->addWidget(RowLabel("Cert:", this, 0));
  rTLS->addWidget(ETLSCertFile, 1);
  rTLS->addWidget(RowLabel("Key:", this, 0));
  rTLS->addWidget(ETLSKeyFile, 1);
  rTLS->addWidget(RowLabel("CA:", this, 0));
  rTLS->addWidget(ETLSCAFile, 1);
  rTLS->addWidget(RowLabel("Client Cert:", this, 0));
  rTLS->addWidget(CBTLSClientCert);
  root->addLayout(rTLS);
  auto* rGuard = new QHBoxLayout;
  EPlainAllow = NamedEdit("EPlainAllow", 0, this);
  EPlainAllow->setPlaceholderText("everyone (addresses or CIDR ranges, comma-separated)");
  ELoginFailLimit = NamedSpin("ELoginFailLimit", this);
  ELoginFailPause = NamedSpin("ELoginFailPause", this);
  rGuard->addWidget(RowLabel("Plain Allow:", this));
  rGuard->addWidget(EPlainAllow, 1);
  rGuard->addWidget(RowLabel("Login Fail Limit:", this, 0));
  rGuard->addWidget(ELoginFailLimit);
  rGuard->addWidget(RowLabel("Pause:", this, 0));
  rGuard->addWidget(ELoginFailPause);
  rGuard->addWidget(new QLabel("초", this));
  root->addLayout(rGuard);

  // 4. the grid
  TblMaster = new TVLConnTableModel(this);
  TblMaster->setObjectName("TblMaster");
  DBGMaster = new QTableView(this);
  DBGMaster->setObjectName("DBGMaster");
  DBGMaster->setModel(TblMaster);
  DBGMaster->setEditTriggers(QAbstractItemView::NoEditTriggers);
  DBGMaster->setSelectionBehavior(QAbstractItemView::SelectRows);
  DBGMaster->setSelectionMode(QAbstractItemView::SingleSelection);
  DBGMaster->setShowGrid(true);
  DBGMaster->setSortingEnabled(false);    // always ordered by ConnID
  DBGMaster->setTabKeyNavigation(false);  // Tab leaves the grid
  DBGMaster->horizontalHeader()->setSectionsMovable(true);
  DBGMaster->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  DBGMaster->verticalHeader()->setVisible(true);
  DBGMaster->verticalHeader()->setDefaultSectionSize(20);
  DBGMaster->verticalHeader()->setMinimumWidth(28);
  // The default widths by column index; the loop below widens any column whose header needs more.
  const int widths[] = {96, 86, 120, 36, 378, 89, 96, 43, 50};
  // A column is never narrower than its caption ("ProviderName", "Unicode").
  for (int c = 0; c < TVLConnTableModel::ColumnCount; ++c)
    DBGMaster->setColumnWidth(
        c, std::max(widths[c], DBGMaster->horizontalHeader()->sectionSizeHint(c)));
  // Enter and Ctrl+F in the grid are handled in eventFilter.
  DBGMaster->installEventFilter(this);
  root->addWidget(DBGMaster, 1);

  // 5. - 9. the current connection
  auto* r5 = new QHBoxLayout;
  DBEConnID = NamedEdit("DBEConnID", 32, this);
  DBCBoxProviderName = new QComboBox(this);
  DBCBoxProviderName->setObjectName("DBCBoxProviderName");
  DBCBoxProviderName->setEditable(true);
  DBCBoxProviderName->setInsertPolicy(QComboBox::NoInsert);
  DBCBoxProviderName->addItems(
      {"ADO", "IBX", "InterBase", "MySQL", "Oracle", "PostgreSQL", "SQL Server", "SQLite"});
  DBCBoxProviderName->lineEdit()->setMaxLength(32);
  DBCBoxProviderName->setFixedWidth(130);
  DBCBoxProviderName->setFocusPolicy(Qt::StrongFocus);
  DBEServer = NamedEdit("DBEServer", 32, this);
  DBPort = NamedEdit("DBPort", 11, this);
  // Allows an optional sign and up to ten digits, which can still exceed int: "9999999999" passes
  // here but fails toInt in UpdateRecord, which then reports it.
  DBPort->setValidator(
      new QRegularExpressionValidator(QRegularExpression("[-+]?[0-9]{0,10}"), DBPort));
  DBPort->setFixedWidth(70);
  DBCheckBox1 = new QCheckBox("Unicode", this);
  DBCheckBox1->setObjectName("DBCheckBox1");
  DBPoolSize = NamedSpin("DBPoolSize", this);
  // Unlike the other spin boxes, the pool size is bounded here.
  DBPoolSize->setRange(0, kMaxPoolSize);
  DBPoolSize->setFixedWidth(70);
  DBPoolSize->setToolTip("Database connections the sessions share; 0: one per session");
  DBEConnID->setFixedWidth(150);
  DBEServer->setFixedWidth(220);
  r5->addWidget(RowLabel("ConnID:", this));
  r5->addWidget(DBEConnID);
  r5->addSpacing(6);
  r5->addWidget(RowLabel("ProviderName:", this, 0));
  r5->addWidget(DBCBoxProviderName);
  r5->addSpacing(6);
  r5->addWidget(RowLabel("Server:", this, 0));
  r5->addWidget(DBEServer);
  r5->addSpacing(6);
  r5->addWidget(RowLabel("Port:", this, 0));
  r5->addWidget(DBPort);
  r5->addSpacing(12);
  r5->addWidget(DBCheckBox1);
  r5->addSpacing(12);
  r5->addWidget(RowLabel("Pool:", this, 0));
  r5->addWidget(DBPoolSize);
  r5->addStretch(1);
  root->addLayout(r5);

  auto wideRow = [this, root](const char* ALabel, QLineEdit*& AEdit, const char* AName) {
    auto* r = new QHBoxLayout;
    AEdit = NamedEdit(AName, 254, this);
    r->addWidget(RowLabel(ALabel, this));
    r->addWidget(AEdit, 1);
    root->addLayout(r);
  };
  wideRow("Database:", DBEDatabase, "DBEDatabase");
  auto* r7 = new QHBoxLayout;
  DBEUserName = NamedEdit("DBEUserName", 50, this);
  DBEPassword = NamedEdit("DBEPassword", 50, this);  // shown in plain text
  DBEUserName->setFixedWidth(220);
  DBEPassword->setFixedWidth(220);
  r7->addWidget(RowLabel("User Name:", this));
  r7->addWidget(DBEUserName);
  r7->addSpacing(6);
  r7->addWidget(RowLabel("Password:", this, 0));
  r7->addWidget(DBEPassword);
  r7->addStretch(1);
  root->addLayout(r7);
  wideRow("Login SQL:", DBELoginSQL, "DBELoginSQL");
  wideRow("Version SQL:", DBEVerSQL, "DBEVerSQL");

  // 10. service control and commands
  auto* r10 = new QHBoxLayout;
  BtnStart = NamedButton("BtnStart", "서비스 시작", this);
  // Tag 0 means start and 1 means stop; both buttons click into BtnStartClick, which branches on
  // the tag.
  BtnStart->setProperty("Tag", 0);
  BtnStop = NamedButton("BtnStop", "서비스 종료", this);
  BtnStop->setProperty("Tag", 1);
  // CheckServiceState replaces this text once the window loads.
  LState = new QLabel("The Service has Stopped!", this);
  LState->setObjectName("LState");
  LState->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  QFont stateFont;
  stateFont.setFamilies({"Tahoma", "DejaVu Sans", "NanumGothic"});
  stateFont.setPointSize(8);
  stateFont.setBold(true);
  LState->setFont(stateFont);
  LState->setStyleSheet("color: red");
  LState->setFixedWidth(220);
  BtnNew = NamedButton("BtnNew", "등록(&N)", this);
  BtnDel = NamedButton("BtnDel", "삭제(&D)", this);
  BtnSave = NamedButton("BtnSave", "저장(&S)", this);
  BtnClose = NamedButton("BtnClose", "닫기(&X)", this);
  BtnInfo = NamedButton("BtnInfo", "서비스 정보(&I)...", this);
  r10->addWidget(BtnStart);
  r10->addWidget(BtnStop);
  r10->addWidget(LState);
  r10->addSpacing(8);
  r10->addWidget(BtnInfo);
  r10->addStretch(1);
  for (QPushButton* b : {BtnNew, BtnDel, BtnSave, BtnClose}) r10->addWidget(b);
  root->addLayout(r10);

  const QList<QWidget*> order{
      EDefault,        EPort,           EMaxConn,      EKillTime,       CBoxTestMode,
      CBoxLogin,       CBoxMultiAccess, EPublicFolder, EPrivateFolder,  ETLSPort,
      ETLSCertFile,    ETLSKeyFile,     ETLSCAFile,    CBTLSClientCert, EPlainAllow,
      ELoginFailLimit, ELoginFailPause, DBGMaster,     DBEConnID,       DBCBoxProviderName,
      DBEServer,       DBPort,          DBCheckBox1,   DBPoolSize,      DBEDatabase,
      DBEUserName,     DBEPassword,     DBELoginSQL,   DBEVerSQL,       BtnStart,
      BtnStop,         BtnNew,          BtnDel,        BtnSave,         BtnClose,
      BtnChgPw,        BtnInfo};
  // Chains each widget to the next one, so Tab follows the list's order from the settings row down
  // to BtnInfo.
  for (int i = 0; i + 1 < order.size(); ++i) setTabOrder(order[i], order[i + 1]);

  connect(BtnSave, &QPushButton::clicked, this, &TFrmMain::BtnSaveClick);
  connect(BtnClose, &QPushButton::clicked, this, &TFrmMain::BtnCloseClick);
  connect(BtnNew, &QPushButton::clicked, this, &TFrmMain::BtnNewClick);
  connect(BtnDel, &QPushButton::clicked, this, &TFrmMain::BtnDelClick);
  connect(BtnPubFSelect, &QPushButton::clicked, this, &TFrmMain::BtnPubFSelectClick);
  // Both folder buttons share one slot and are told apart by their Tag.
  connect(BtnPriFSelect, &QPushButton::clicked, this, &TFrmMain::BtnPubFSelectClick);
  connect(BtnChgPw, &QPushButton::clicked, this, &TFrmMain::BtnChgPwClick);
  connect(BtnStart, &QPushButton::clicked, this, &TFrmMain::BtnStartClick);
  // Start and Stop share one slot as well, told apart by Tag.
  connect(BtnStop, &QPushButton::clicked, this, &TFrmMain::BtnStartClick);
  connect(CBoxLogin, &QCheckBox::toggled, this, &TFrmMain::CBoxLoginClick);
  connect(BtnInfo, &QPushButton::clicked, this, &TFrmMain::BtnInfoClick);
  FPoll = new QTimer(this);
  FPoll->setObjectName("FPoll");
  FPoll->setInterval(kPollInterval);
  connect(FPoll, &QTimer::timeout, this, [this] {
    // The poll refreshes LState only while no operation runs and the window is visible, so it does
    // not overwrite the pending state that ShowState set.
    if (!FBusy && isVisible()) CheckServiceState();
  });

  // DSMaster: the record follows the grid, the controls follow the record, edits go into it.
  connect(TblMaster, &TVLConnTableModel::CurrentChanged, this, &TFrmMain::DSMasterDataChange);
  connect(DBGMaster->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
          [this](const QModelIndex& ACurrent) { GridCurrentChanged(ACurrent.row()); });
  auto edited = [this] {
    // DSMasterDataChange sets FShowing while it fills the fields, so the combo box's and the spin
    // box's change signals do not write back a half-filled row.
    if (FShowing) return;
    try {
      UpdateRecord();
    } catch (const TVLError&) {
      // DBPort's text is checked when it is written into the row.
    }
  };
  for (QLineEdit* e :
       {DBEConnID, DBEServer, DBEDatabase, DBEUserName, DBEPassword, DBELoginSQL, DBEVerSQL})
    connect(e, &QLineEdit::textEdited, this, edited);
  connect(DBCBoxProviderName, &QComboBox::currentTextChanged, this, edited);
  connect(DBCheckBox1, &QCheckBox::clicked, this, edited);
  connect(DBPoolSize, &QSpinBox::valueChanged, this, edited);
  // DBPort's text is written into the row when it loses the focus; a text that is no integer is
  // reported once, by whatever posts the row (a change of row, new, save, close).
  connect(DBPort, &QLineEdit::editingFinished, this, edited);
  // Runs once on the still-empty model, so the connection fields start out disabled.
  DSMasterDataChange();
}

// ---------------------------------------------------------------------------------------------
// load and save

void TFrmMain::showEvent(QShowEvent* AEvent) {
  QWidget::showEvent(AEvent);
  // Only the first show loads the files; later shows, such as a restore after minimising, keep the
  // window's edits.
  if (!FLoaded) {
    FLoaded = true;
    FormShow();
  }
}

void TFrmMain::FormShow() {
  DBGMaster->setFocus();
  LoadSettings();
  // The poll starts before the list loads, so LState keeps refreshing even when the list fails.
  FPoll->start();
  LoadConnList();
  if (TblMaster->LoadFailed()) {
    // The table stays closed: nothing can be edited, and a save will not replace the file.
    const QString error = QString::fromStdString(TblMaster->LoadError());
    // Deferred through a zero-length timer, so the message opens after the window is on screen.
    QTimer::singleShot(0, this, [this, error] { ShowError(this, error); });
    return;
  }
  // The state is checked at once only when the list loaded; otherwise the poll does it later.
  CheckServiceState();
}

void TFrmMain::LoadConnList() {
  // The stamp first: a write in between shows as a change on disk, never as one seen.
  try {
    FDatStamp = StampOf(ConnListFileIn(u_Path));
  } catch (const std::exception&) {
    // An empty FDatStamp makes SaveConnList skip the comparison with the disk.
    FDatStamp.reset();
  }
  TblMaster->Load(ConnListFileIn(u_Path));
  // A failed load also drops the stamp, and the same skip applies.
  if (TblMaster->LoadFailed()) FDatStamp.reset();
  // The baseline SaveConnList compares against to tell whether this window changed the list.
  FLoadedRows = TblMaster->FileRows();
}

void TFrmMain::LoadSettings() {
  TVLMgrSettings s;
  try {
    FIniStamp = StampOf(SettingsFileIn(u_Path));
  } catch (const std::exception&) {
    FIniStamp.reset();  // unreadable: reported below; a later save does not compare
  }
  try {
    // When reading fails, s keeps its defaults, and those are shown.
    s = ReadMgrSettings(TVLIniFile(SettingsFileIn(u_Path)));
  } catch (const std::exception& e) {
    // An unreadable settings file shows the defaults; the reason is reported.
    const QString error = QString::fromStdString(e.what());
    QTimer::singleShot(0, this, [this, error] { ShowError(this, error); });
  }
  EDefault->setText(QString::fromStdString(s.Default));
  EPort->setValue(s.Port);
  EMaxConn->setValue(s.MaxConn);
  EKillTime->setValue(s.KillTime);
  EPublicFolder->setText(QString::fromStdString(s.PublicFolder));
  EPrivateFolder->setText(QString::fromStdString(s.PrivateFolder));
  // Only a change of state runs CBoxLoginClick (CBoxLogin starts unchecked).
  CBoxMultiAccess->setChecked(s.MultiAccess);
  CBoxLogin->setChecked(s.LoginCheck);
  CBoxTestMode->setChecked(s.TestMode);
  ETLSPort->setValue(s.TLSPort);
  ETLSCertFile->setText(QString::fromStdString(s.TLSCertFile));
  ETLSKeyFile->setText(QString::fromStdString(s.TLSKeyFile));
  ETLSCAFile->setText(QString::fromStdString(s.TLSCAFile));
  // A value the list lacks is shown as the file holds it.
  const QString mode = QString::fromStdString(s.TLSClientCert).toLower();
  if (CBTLSClientCert->findText(mode) < 0) CBTLSClientCert->addItem(mode);
  CBTLSClientCert->setCurrentText(mode);
  EPlainAllow->setText(QString::fromStdString(s.PlainAllow));
  ELoginFailLimit->setValue(s.LoginFailLimit);
  ELoginFailPause->setValue(s.LoginFailPause);
  // The baseline comes from the filled window rather than from s, so it has the same form
  // WindowSettings gives, such as the lowercased client-cert mode.
  FLoadedSettings = WindowSettings();
}

bool TFrmMain::SaveSettings(TSaveMode AMode) {
  // The home lock covers both writes; a false from the settings section (a cancelled conflict)
  // skips the list.
  TVLHomeLock lock(u_Path);
  if (!SaveSetupSection(AMode)) return false;
  return SaveConnList();
}

TFrmMain::TConflict TFrmMain::AskConflict(const QString& AFile) {
  const auto answer =
      AskBox(this,
             AFile +
                 " was changed by another program (velmora3-admin or another manager) after this "
                 "window loaded it, and this window holds changes of its own.\n\n"
                 "Reload: show the file as it is now; the changes made in this window are lost.\n"
                 "Overwrite: save this window's contents; the other program's changes are lost.",
             {{QMessageBox::Yes, "Reload"},
              {QMessageBox::Save, "Overwrite"},
              {QMessageBox::Cancel, "Cancel"}});
  // Maps the three buttons to the three answers; closing the box in any other way counts as
  // Cancel.
  if (answer == QMessageBox::Yes) return TConflict::Reload;
  if (answer == QMessageBox::Save) return TConflict::Overwrite;
  return TConflict::Cancel;
}

TVLMgrSettings TFrmMain::WindowSettings() {
  TVLMgrSettings s;
  s.Default = EDefault->text().toStdString();
  // interpretText commits text typed into a spin box but not yet turned into its value, so a save
  // right after typing uses what is shown.
  EPort->interpretText();
  EMaxConn->interpretText();
  EKillTime->interpretText();
  s.Port = EPort->value();
  s.MaxConn = EMaxConn->value();
  s.KillTime = EKillTime->value();
  s.PublicFolder = EPublicFolder->text().toStdString();
  s.PrivateFolder = EPrivateFolder->text().toStdString();
  s.MultiAccess = CBoxMultiAccess->isChecked();
  s.TestMode = CBoxTestMode->isChecked();
  s.LoginCheck = CBoxLogin->isChecked();
  ETLSPort->interpretText();
  ELoginFailLimit->interpretText();
  ELoginFailPause->interpretText();
  s.TLSPort = ETLSPort->value();
  s.TLSCertFile = ETLSCertFile->text().toStdString();
  s.TLSKeyFile = ETLSKeyFile->text().toStdString();
  s.TLSCAFile = ETLSCAFile->text().toStdString();
  s.TLSClientCert = CBTLSClientCert->currentText().toStdString();
  s.PlainAllow = EPlainAllow->text().toStdString();
  s.LoginFailLimit = ELoginFailLimit->value();
  s.LoginFailPause = ELoginFailPause->value();
  return s;
}

bool TFrmMain::SaveSetupSection(TSaveMode AMode) {
  const TVLMgrSettings s = WindowSettings();
  // The service starts only with a port from 1 to 65535. A file holding another value (0 in a
  // fresh folder) is saved back as it is unless it was edited here or a start needs it.
  if ((s.Port < 1 || s.Port > 65535) &&
      (AMode == TSaveMode::Start || s.Port != FLoadedSettings.Port))
    throw TVLError("Port must be from 1 to 65535, not " + std::to_string(s.Port));
  const auto file = SettingsFileIn(u_Path);
  if (FIniStamp && StampOf(file) != *FIniStamp) {
    // Nothing of the window's own is lost by taking the other writer's file.
    const TConflict c = s == FLoadedSettings ? TConflict::Reload : AskConflict(kSettingsFileName);
    if (c == TConflict::Cancel) return false;
    if (c == TConflict::Reload) {
      LoadSettings();
      // A reload counts as success, so SaveSettings goes on to the connection list.
      return true;
    }
  }
  SaveMgrSettings(file, s);
  // After the write, the baseline and the stamp describe this write, so the next save compares
  // against it.
  FLoadedSettings = s;
  FIniStamp = StampOf(file);
  return true;
}

bool TFrmMain::SaveConnList() {
  // Pending edits go into the current row first; a DBPort text that is not an integer throws out
  // of the save here.
  if (TblMaster->IsOpen()) UpdateRecord();
  const auto file = ConnListFileIn(u_Path);
  // The comparison is skipped when the stamp could not be read or the table is not open.
  if (FDatStamp && TblMaster->IsOpen() && StampOf(file) != *FDatStamp) {
    // The window counts as edited when a row is in insert or edit, or when the committed rows
    // differ from those loaded; an unedited window reloads without asking.
    const bool edited = TblMaster->State() != TVLConnTableModel::TState::Browse ||
                        TblMaster->FileRows() != FLoadedRows;
    const TConflict c = edited ? AskConflict(kConnListFileName) : TConflict::Reload;
    if (c == TConflict::Cancel) return false;
    if (c == TConflict::Reload) {
      // Cancel drops the row being edited before the reload replaces the table.
      TblMaster->Cancel();
      LoadConnList();
      return true;
    }
  }
  TblMaster->Save(file);
  FLoadedRows = TblMaster->FileRows();
  FDatStamp = StampOf(file);
  return true;
}

void TFrmMain::BtnSaveClick() {
  // Moving the focus to the grid ends editing in the focused field first, which fires DBPort's
  // editingFinished, before the save reads the fields.
  DBGMaster->setFocus();
  try {
    if (SaveSettings(TSaveMode::Explicit))
      LState->setToolTip("The running service reads its settings only when it starts.");
  } catch (const std::exception& e) {
    ShowError(this, QString::fromStdString(e.what()));
  }
}

void TFrmMain::BtnCloseClick() {
  close();
}

void TFrmMain::closeEvent(QCloseEvent* AEvent) {
  if (FBusy) {  // a service operation is waiting for its refresh
    AEvent->ignore();
    return;
  }
  // FormCloseQuery: every close saves both files. A failed write offers to close without saving,
  // after saying what is lost; a cancelled conflict keeps the window open.
  auto offerClose = [this](const std::string& AError) {
    return AskBox(this,
                  QString::fromStdString(AError) +
                      "\n\nThe settings could not be saved. Close without saving? The changes "
                      "made in this window since it was loaded or last saved will be lost.",
                  {{QMessageBox::Discard, "Close without saving"},
                   {QMessageBox::Cancel, "Keep open"}}) == QMessageBox::Discard;
  };
  try {
    // One home lock covers both sections. The inner try keeps failures of the list apart, so a
    // list that never loaded can be passed over.
    TVLHomeLock lock(u_Path);
    if (!SaveSetupSection(TSaveMode::Close)) {
      AEvent->ignore();
      return;
    }
    try {
      if (!SaveConnList()) {
        AEvent->ignore();
        return;
      }
    } catch (const std::exception& e) {
      // A list that could not be read was never editable: nothing of it is lost by closing.
      if (TblMaster->LoadFailed()) {
        ShowError(this, QString::fromStdString(e.what()));
      } else if (!offerClose(e.what())) {
        AEvent->ignore();
        return;
      }
    }
  } catch (const std::exception& e) {
    // A failure in the settings section, including the port check, offers to close without saving.
    if (!offerClose(e.what())) {
      AEvent->ignore();
      return;
    }
  }
  // The poll stops and the table closes only once the close is accepted.
  FPoll->stop();
  TblMaster->Close();
  AEvent->accept();
}

// ---------------------------------------------------------------------------------------------
// the connection table

void TFrmMain::DSMasterDataChange() {
  FShowing = true;
  // A CurrentRow of -1 means no row: the fields are filled from Current() and disabled, and DBPort
  // is left empty instead of showing a number.
  const bool has = TblMaster->CurrentRow() >= 0;
  const TVLDBParam r = TblMaster->Current();
  DBEConnID->setText(QString::fromStdString(r.ConnectionID));
  DBCBoxProviderName->setEditText(QString::fromStdString(r.ProviderName));
  DBEServer->setText(QString::fromStdString(r.Server));
  DBPort->setText(has ? QString::number(r.Port) : QString());
  DBCheckBox1->setChecked(r.UseUnicode);
  DBPoolSize->setValue(r.PoolSize);
  DBEDatabase->setText(QString::fromStdString(r.Database));
  DBEUserName->setText(QString::fromStdString(r.UserName));
  DBEPassword->setText(QString::fromStdString(r.Password));
  DBELoginSQL->setText(QString::fromStdString(r.LoginSQL));
  DBEVerSQL->setText(QString::fromStdString(r.VerSQL));
  for (QWidget* w : std::initializer_list<QWidget*>{
           DBEConnID, DBCBoxProviderName, DBEServer, DBPort, DBCheckBox1, DBPoolSize, DBEDatabase,
           DBEUserName, DBEPassword, DBELoginSQL, DBEVerSQL})
    w->setEnabled(has);
  const QModelIndex want = has ? TblMaster->index(TblMaster->CurrentRow(), 0) : QModelIndex();
  // The grid moves only when its row differs, or to clear it when no row should be current.
  if (DBGMaster->currentIndex().row() != want.row() || !want.isValid())
    DBGMaster->setCurrentIndex(want);
  // Selects the whole row so that the grid's highlight follows the model's current row.
  if (want.isValid())
    DBGMaster->selectionModel()->select(
        want, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  FShowing = false;
}

void TFrmMain::UpdateRecord() {
  // With no current row, nothing is written.
  if (TblMaster->CurrentRow() < 0) return;
  TVLDBParam r = TblMaster->Current();
  r.ConnectionID = DBEConnID->text().toStdString();
  r.ProviderName = DBCBoxProviderName->currentText().toStdString();
  r.Server = DBEServer->text().toStdString();
  r.UseUnicode = DBCheckBox1->isChecked();
  r.PoolSize = DBPoolSize->value();
  r.Database = DBEDatabase->text().toStdString();
  r.UserName = DBEUserName->text().toStdString();
  r.Password = DBEPassword->text().toStdString();
  r.LoginSQL = DBELoginSQL->text().toStdString();
  r.VerSQL = DBEVerSQL->text().toStdString();
  const QString port = DBPort->text().trimmed();
  bool portOk = true;
  // An empty text counts as port 0. With "abc", portOk turns false: the other fields are still
  // stored and the port keeps its old value, and the throw comes only after SetCurrent.
  const int value = port.isEmpty() ? 0 : port.toInt(&portOk);
  if (portOk) r.Port = value;
  TblMaster->SetCurrent(r);
  if (!portOk) throw TVLError("'" + port.toStdString() + "' is not a valid integer value");
}

bool TFrmMain::TryPost() {
  try {
    UpdateRecord();
    // Any throw from UpdateRecord or Post is shown and turned into false, so callers stop.
    TblMaster->Post();
    return true;
  } catch (const std::exception& e) {
    ShowError(this, QString::fromStdString(e.what()));
    return false;
  }
}

void TFrmMain::GridCurrentChanged(int ARow) {
  // Ignored while the fields are being filled, for no row, and when the row is already current.
  if (FShowing || ARow < 0 || ARow == TblMaster->CurrentRow()) return;
  try {
    UpdateRecord();
    TblMaster->SetCurrentRow(ARow);
  } catch (const std::exception& e) {
    // The row that could not be posted stays current and in editing; a DBPort text that is no
    // integer stays as typed, for correction.
    const QString typed = DBPort->text();
    DSMasterDataChange();
    DBPort->setText(typed);
    ShowError(this, QString::fromStdString(e.what()));
  }
}

bool TFrmMain::TblMasterBeforeInsert() const {
  // Refuses an insert while the Down key is held, as tracked in eventFilter.
  return !u_IsDownKey;
}

void TFrmMain::TblMasterAfterInsert() {
  // The defaults ("ADO", Unicode on, port 0) come with the new row.
  DBEConnID->setFocus();
}

void TFrmMain::BtnNewClick() {
  if (!TblMaster->IsOpen()) return;
  // The current row is posted first; a failed post stops the insert.
  if (!TryPost()) return;
  if (!TblMasterBeforeInsert()) return;
  TblMaster->Append();
  TblMasterAfterInsert();
}

void TFrmMain::BtnDelClick() {
  // Does nothing when the table is closed or empty; the answer No returns without deleting.
  if (!TblMaster->IsOpen() || TblMaster->RecordCount() == 0) return;
  QMessageBox box(QMessageBox::Question, "자료 삭제", "선택된 자료를 삭제하시겠습니까?",
                  QMessageBox::Yes | QMessageBox::No, this);
  box.setObjectName("DeleteQuestion");
  box.setWindowFlag(Qt::WindowStaysOnTopHint);
  if (box.exec() == QMessageBox::No) return;
  TblMaster->DeleteCurrent();
}

void TFrmMain::DBGMasterSearch() {
  // The grid's text search: the next row (from the current one on, wrapping) with a cell that
  // holds the text, in any letter case.
  QInputDialog dlg(this);
  dlg.setObjectName("DBGMasterSearch");
  dlg.setWindowTitle("Find");
  dlg.setLabelText("Text:");
  // Cancelling or entering an empty text searches nothing.
  if (dlg.exec() != QDialog::Accepted || dlg.textValue().isEmpty()) return;
  const QString text = dlg.textValue();
  const int rows = TblMaster->rowCount();
  const int start = TblMaster->CurrentRow();
  for (int step = 1; step <= rows; ++step) {
    // Starts after the current row and wraps, so the current row is searched last. With 5 rows and
    // row 3 current, steps 1..5 visit rows 4, 0, 1, 2, 3. With no current row (-1) the search
    // starts at row 0, and 0 rows skip the loop.
    const int row = (start + step + rows) % rows;
    for (int c = 0; c < TVLConnTableModel::ColumnCount; ++c)
      if (TblMaster->index(row, c).data().toString().contains(text, Qt::CaseInsensitive)) {
        DBGMaster->setCurrentIndex(TblMaster->index(row, c));
        return;
      }
  }
}

// ---------------------------------------------------------------------------------------------
// keyboard, check boxes, folders, password

bool TFrmMain::eventFilter(QObject* AWatched, QEvent* AEvent) {
  const QEvent::Type type = AEvent->type();
  if (type == QEvent::Wheel) {
    // The wheel edits a spin box or combo box only when it has the focus: passing over one
    // while scrolling changes nothing.
    auto* w = qobject_cast<QWidget*>(AWatched);
    for (QWidget* c :
         std::initializer_list<QWidget*>{EPort, EMaxConn, EKillTime, DBCBoxProviderName})
      if (w && (w == c || c->isAncestorOf(w))) {
        const QWidget* focus = QApplication::focusWidget();
        if (focus != c && !c->isAncestorOf(focus)) {
          // Consumed here, so the unfocused control does not change its value.
          AEvent->ignore();
          return true;
        }
      }
  }
  if (type == QEvent::KeyPress || type == QEvent::KeyRelease) {
    auto* w = qobject_cast<QWidget*>(AWatched);
    // Only keys aimed at widgets of this window count; keys in the other windows the filter sees
    // pass through.
    if (w && w->window() == this) {
      auto* k = static_cast<QKeyEvent*>(AEvent);
      if (type == QEvent::KeyPress) {
        u_IsDownKey = k->key() == Qt::Key_Down;  // FormKeyDown
      } else if (!k->isAutoRepeat()) {
        u_IsDownKey = false;  // FormKeyUp (a held key repeats without being released)
      }
      // Only the grid's key presses get the Enter and Ctrl+F handling.
      if (AWatched == DBGMaster && type == QEvent::KeyPress) {
        // DBGMasterKeyPress: Enter goes on to the connection's fields; Ctrl+F searches.
        if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) {
          DBEConnID->setFocus();
          return true;
        }
        if (k->key() == Qt::Key_F && (k->modifiers() & Qt::ControlModifier)) {
          DBGMasterSearch();
          return true;
        }
      }
    }
  }
  return QWidget::eventFilter(AWatched, AEvent);
}

void TFrmMain::CBoxLoginClick() {
  if (CBoxLogin->isChecked()) {
    CBoxMultiAccess->setEnabled(true);
  } else {
    // Unchecking Login Check forces multi-access on and locks it.
    CBoxMultiAccess->setChecked(true);
    CBoxMultiAccess->setEnabled(false);
  }
}

QString TFrmMain::BrowseForFolder(const QString& ATitle) {
  QFileDialog dlg(this, ATitle);
  dlg.setObjectName("BrowseForFolder");
  dlg.setFileMode(QFileDialog::Directory);
  dlg.setOptions(QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
  // BrowseCallback: the folder of the target is pre-selected; without one the desktop.
  dlg.setDirectory(
      u_Dir.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::DesktopLocation) : u_Dir);
  if (dlg.exec() != QDialog::Accepted) return {};
  const QStringList chosen = dlg.selectedFiles();
  // Returns empty on cancel, and the caller then keeps the edit unchanged.
  return chosen.isEmpty() ? QString() : chosen.first();
}

void TFrmMain::BtnPubFSelectClick() {
  // Without a sender, as in a direct call, the tag is 0 and the public folder is chosen.
  const int tag = sender() ? sender()->property("Tag").toInt() : 0;
  const QString title = tag == 0 ? "공개용 폴더를 선택하세요!" : "비공개용 폴더를 선택하세요!";
  QLineEdit* target = tag == 0 ? EPublicFolder : EPrivateFolder;
  // u_Dir is the starting folder that BrowseForFolder reads.
  u_Dir = target->text();
  target->setFocus();
  const QString dir = BrowseForFolder(title);
  if (!dir.isEmpty()) target->setText(dir);
}

void TFrmMain::BtnChgPwClick() {
  DBGMaster->setFocus();
  try {
    // Commits pending row edits before the modal dialog, tolerating a bad DBPort text.
    UpdateRecord();
  } catch (const TVLError&) {
    // DBPort's text is checked when the row is posted.
  }
  TDlgChgPw dlg(u_Path, this);
  dlg.exec();
}

// ---------------------------------------------------------------------------------------------
// service control

int TFrmMain::CheckServiceState() {
  // Queries the service on every call; nothing is cached.
  const int state = FControl->QueryState();
  ShowState(state);
  return state;
}

void TFrmMain::ShowState(int AState) {
  if (AState == kSvcRunning) {
    LState->setText("The Service has started!");
    LState->setStyleSheet("color: blue");
  } else if (AState == kSvcStartPending) {
    LState->setText("The Service is starting...");
    LState->setStyleSheet("color: #b06000");
  } else if (AState == kSvcStopPending) {
    LState->setText("The Service is stopping...");
    LState->setStyleSheet("color: #b06000");
  } else {
    LState->setText("The Service has stopped!");
    LState->setStyleSheet("color: red");
  }
}

TVLDBParam TFrmMain::EditedRow() {
  try {
    // A bad DBPort text is tolerated here; the other fields are still written into the row.
    UpdateRecord();
  } catch (const TVLError&) {
    // The port stays as stored.
  }
  return TblMaster->Current();
}

void TFrmMain::RunOperation(std::function<TOpResult()> AWork, std::function<void()> AThen) {
  // Joins the previous worker before replacing FWorker, because assigning to a joinable
  // std::thread terminates the program.
  if (FWorker.joinable()) FWorker.join();
  FWorker = std::thread([this, AWork = std::move(AWork), AThen = std::move(AThen)] {
    // AWork runs on the worker thread, so every FControl call inside it runs there.
    const TOpResult r = AWork();
    // The result and the continuation are queued to the GUI thread; the working dialog is looked
    // up again there and skipped when absent.
    QMetaObject::invokeMethod(
        this,
        [this, r, AThen] {
          if (TDlgWorking* dlg = FindDlgWorking()) {
            dlg->AddLine(r.Line);
          }
          if (r.Failed) {
            Finish(r.Reason);
            return;
          }
          // AThen chains a further step, such as Restart's start, which starts its own
          // RunOperation and leaves Finish to it, so FBusy stays set across both steps.
          if (AThen) {
            AThen();
            return;
          }
          Finish({});
        },
        Qt::QueuedConnection);
  });
}

TFrmMain::TOpResult TFrmMain::StartAndWait(int APort) {
  // Runs on the operation's thread.
  if (!FControl->Start()) {
    const QString why = QString::fromStdString(FControl->LastError());
    return {"    Failed!\r\n    " + why + "\r\n", "The service could not be started: " + why, true};
  }
  // The request is accepted at once; whether the service came up shows a moment later.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStartWaitSeconds);
  // Polls every 100 ms for up to kStartWaitSeconds, which comes to about 80 queries.
  while (std::chrono::steady_clock::now() < deadline) {
    const int state = FControl->QueryState();
    // Stopped or unknown means the service ended; ServiceFailureReason supplies the reason, or a
    // generic text when it finds none.
    if (state == kSvcStopped || state == kSvcUnknown) {
      std::string why = ServiceFailureReason(u_Path);
      if (why.empty()) why = "The service ended right after its start";
      const QString reason = QString::fromStdString(why);
      return {"    Failed!\r\n    " + reason + "\r\n",
              "The service could not be started:\n" + reason, true};
    }
    // A running state counts only once the service also listens on the port.
    if (state == kSvcRunning && ServiceListensOn(*FControl, APort))
      return {"    Success!\r\n", {}, false};
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Running out of time is still reported as success, with a note that the port is not listening
  // yet.
  return {"    Success!\r\n    (not listening on port " + QString::number(APort) + " yet)\r\n",
          {},
          false};
}

void TFrmMain::Finish(const QString& AError) {
  // The close button stays disabled until the refresh; FBusy turns further clicks and closing
  // away meanwhile. Nothing here blocks the window.
  QTimer::singleShot(kRefreshDelay, this, [this, AError] {
    if (TDlgWorking* dlg = FindDlgWorking()) dlg->BtnClose->setEnabled(true);
    CheckServiceState();
    FBusy = false;
    if (!AError.isEmpty()) ShowError(this, AError);
  });
}

void TFrmMain::BtnStartClick() {
  if (FBusy) return;
  // Tag 1 means stop; anything else, including a missing sender, means start.
  const int tag = sender() ? sender()->property("Tag").toInt() : 0;
  TDlgWorking* dlg = FindDlgWorking();
  if (!dlg) {
    dlg = new TDlgWorking(this);
    dlg->show();
  }
  dlg->raise();
  dlg->activateWindow();
  dlg->BtnClose->setEnabled(false);
  // Set before any work, so the poll, further clicks and closing are refused until Finish's
  // refresh.
  FBusy = true;

  try {
    // The state is queried fresh rather than read from LState.
    const bool running = CheckServiceState() == kSvcRunning;
    if (tag == 1) {
      dlg->AddLine("> Stop Service ------------------------------");
      // Stopping a service that is not running only logs it and finishes, without using the
      // worker.
      if (!running) {
        dlg->AddLine("    해당 서비스가 실행중이지 않습니다!\r\n");
        Finish({});
        return;
      }
      ShowState(kSvcStopPending);
      RunOperation([this]() -> TOpResult {
        if (FControl->Stop()) return {"    Success!\r\n", {}, false};
        const QString why = QString::fromStdString(FControl->LastError());
        return {"    Failed!\r\n    " + why + "\r\n", "The service could not be stopped: " + why,
                true};
      });
      return;
    }
    dlg->AddLine("> Start Service -----------------------------");
    if (running) {
      dlg->AddLine("    해당 서비스가 이미 실행중입니다!\r\n");
      Finish({});
      return;
    }
    // A start first saves both files under the Start mode's strict port check; a cancelled
    // conflict stops the start.
    if (!SaveSettings(TSaveMode::Start)) {
      dlg->AddLine("    Cancelled: nothing was saved or started.\r\n");
      Finish({});
      return;
    }
    const std::string def = EDefault->text().toStdString();
    // An empty Default ID, or one matching a saved row's ConnectionID, passes; anything else is
    // only a warning, and the start continues.
    bool named = def.empty();
    for (const TVLDBParam& r : TblMaster->FileRows()) named = named || r.ConnectionID == def;
    if (!named)
      dlg->AddLine("    Default ID '" + EDefault->text() +
                   "' names no connection: clients that name none get the first row.");
    // The port is read after the save, which may have reloaded the settings from disk.
    const int port = EPort->value();
    ShowState(kSvcStartPending);
    RunOperation([this, port] { return StartAndWait(port); });
  } catch (const std::exception& e) {
    // An exception from the save ends the operation through Finish, which shows it after the
    // refresh.
    Finish(QString::fromStdString(e.what()));
  }
}

// Runs as two chained operations, a stop and then a start, without saving the settings first.
void TFrmMain::Restart() {
  if (FBusy) return;
  TDlgWorking* dlg = FindDlgWorking();
  if (!dlg) {
    dlg = new TDlgWorking(this);
    dlg->show();
  }
  dlg->raise();
  dlg->BtnClose->setEnabled(false);
  FBusy = true;
  dlg->AddLine("> Restart Service ---------------------------");
  const int port = EPort->value();
  ShowState(kSvcStopPending);
  RunOperation(
      [this]() -> TOpResult {
        // A service that is not running skips the stop and goes on to the start.
        if (FControl->QueryState() != kSvcRunning) return {"    (was not running)", {}, false};
        if (!FControl->Stop()) {
          const QString why = QString::fromStdString(FControl->LastError());
          return {"    Failed!\r\n    " + why + "\r\n", "The service could not be stopped: " + why,
                  true};
        }
        // Wait until it is gone: a start while the old process still holds the port fails.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Polls every 100 ms for up to 60 s.
        while (FControl->QueryState() != kSvcStopped && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (FControl->QueryState() != kSvcStopped)
          return {"    Failed!\r\n    still stopping after a minute\r\n",
                  "The service did not stop within a minute", true};
        return {"    stopped", {}, false};
      },
      [this, port] {
        ShowState(kSvcStartPending);
        RunOperation([this, port] { return StartAndWait(port); });
      });
}

void TFrmMain::BtnInfoClick() {
  // Reuses an existing child named DlgService when there is one, so repeated clicks raise the same
  // window.
  auto* panel = findChild<TDlgService*>("DlgService");
  if (!panel) panel = new TDlgService(this);
  panel->show();
  panel->raise();
  panel->activateWindow();
}

}  // namespace velmora
