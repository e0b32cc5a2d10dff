// velmora3-admin run as a real process on a temporary home folder; files are checked byte for
// byte.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/connlist.h"
#include "common/mgrconfig.h"
#include "common/password.h"
#include "common/settings.h"
#include "tests/support/files.h"

// posix_spawn takes the environment explicitly, so the child gets this process's environment
// through environ.
extern char** environ;

namespace velmora {
namespace {

using test::ReadAll;
using test::TTempDir;
using test::WriteAll;

// FExit stays -1 when the program could not be spawned at all.
struct TRun {
  int FExit = -1;
  std::string FOut, FErr;
};

// Runs AProgram with AArgs, AStdin as its standard input; collects exit code and output.
TRun RunProgram(const std::string& AProgram, const std::vector<std::string>& AArgs,
                const std::string& AStdin = "") {
  // Standard input comes from a file, so the child reads AStdin and then end of file, with nothing
  // left waiting on a terminal.
  TTempDir io;
  WriteAll(io / "in", AStdin);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, (io / "in").c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, (io / "out").c_str(), O_WRONLY | O_CREAT, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, (io / "err").c_str(), O_WRONLY | O_CREAT, 0600);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(AProgram.c_str()));
  for (const auto& a : AArgs) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  TRun r;
  if (posix_spawn(&pid, AProgram.c_str(), &fa, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal reports 128 plus the signal number, so SIGKILL (9) gives 137 and
    // can't be mistaken for exit 0, 1 or 2.
    r.FExit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&fa);
  r.FOut = ReadAll(io / "out");
  r.FErr = ReadAll(io / "err");
  return r;
}

const std::string kAdmin = std::string(VELMORA_BIN_DIR) + "/velmora3-admin";

class Admin : public ::testing::Test {
 protected:
  // AArgs is taken by value so that prepending --home leaves the caller's list as it was. Every
  // run then works only in this test's temporary folder.
  TRun Run(std::vector<std::string> AArgs, const std::string& AStdin = "") {
    AArgs.insert(AArgs.begin(), {"--home", FHome.Path().string()});
    return RunProgram(kAdmin, AArgs, AStdin);
  }
  std::string Ini() { return ReadAll(FHome / "Velmora3.ini"); }
  std::string Dat() { return ReadAll(FHome / "Velmora3.dat"); }
  // The expected .dat content comes from the same encoder, so Dat() can be compared with it byte
  // for byte.
  std::string Bytes(const TVLConnRows& ARows) {
    const TBytes b = EncodeConnList(ARows);
    return std::string(b.begin(), b.end());
  }
  bool Exists(const char* AName) { return std::filesystem::exists(FHome / AName); }

  TTempDir FHome;
};

TEST_F(Admin, DemoHomeCommands) {
  // The three calls of scripts/make-demo-home.sh.
  const std::string db = (FHome / "demo.db").string();
  EXPECT_EQ(Run({"set", "Port", "15432"}).FExit, 0);
  EXPECT_EQ(Run({"conn", "add", "--id", "DEMO", "--provider", "SQLite", "--database", db}).FExit,
            0);
  const TRun def = Run({"set", "Default", "DEMO"});
  EXPECT_EQ(def.FExit, 0);
  EXPECT_EQ(def.FErr, "");
  // Only Port and Default were set, yet the whole group of keys is written in this fixed order,
  // the others with their defaults.
  EXPECT_EQ(Ini(),
            "[Setup]\nDefault=DEMO\nPort=15432\nMaxConn=300\nKillTime=10\nPublicFolder=\n"
            "PrivateFolder=\nMultiAccess=1\n");
  // NewRow gives the defaults of a row that was added with only --id, --provider and --database.
  TVLDBParam demo = TVLConnTable::NewRow();
  demo.ConnectionID = "DEMO";
  demo.ProviderName = "SQLite";
  demo.Database = db;
  EXPECT_EQ(Dat(), Bytes({demo}));
  EXPECT_EQ(test::ModeOf(FHome / "Velmora3.ini"), 0640u);
  EXPECT_EQ(test::ModeOf(FHome / "Velmora3.dat"), 0600u);
  // Only the .ini and the .dat exist. The SQLite database is only named in the list and is never
  // created.
  EXPECT_EQ(test::EntryCount(FHome.Path()), 2u);  // no temporary files left
}

TEST_F(Admin, GetAndShowGiveTheServiceValues) {
  const std::string home = FHome.Path().string() + "/";
  // With no settings file, get prints the defaults (port 15432) and does not create the file.
  EXPECT_EQ(Run({"get", "Port"}).FOut, "15432\n");  // no settings file
  // Key names match in any case. A relative folder is resolved against the home folder and ends
  // with a slash.
  EXPECT_EQ(Run({"get", "publicfolder"}).FOut, home + "Files/\n");
  EXPECT_FALSE(Exists("Velmora3.ini"));

  // Port is stored in hex: 0x2AF9 is 11001. A MultiAccess value that is not a number falls back to
  // its default of 1, and LoginCheck=2 is shown as 1.
  WriteAll(FHome / "Velmora3.ini",
           "[Setup]\nPort=0x2AF9\nMultiAccess=yes\nLoginCheck=2\nPrivateFolder=priv\n"
           "PublicFolder=/srv/pub\nManager=3D76E4\nCustom=1\n");
  struct TCase {
    const char* FKey;
    std::string FValue;
  };
  const TCase cases[] = {
      {"Port", "11001"},
      {"MultiAccess", "1"},
      {"LoginCheck", "1"},
      {"PrivateFolder", home + "priv/"},
      {"PublicFolder", "/srv/pub/"},
      {"MaxConn", "300"},
      {"KillTime", "10"},
      {"TestMode", "0"},
      {"CodePage", "CP949"},
      {"Manager", "(password set)"},
  };
  for (const auto& c : cases) {
    const TRun r = Run({"get", c.FKey});
    EXPECT_EQ(r.FExit, 0) << c.FKey;
    EXPECT_EQ(r.FOut, c.FValue + "\n") << c.FKey;
  }
  const TRun show = Run({"show"});
  EXPECT_EQ(show.FExit, 0);
  EXPECT_NE(show.FOut.find("Port          11001\n"), std::string::npos) << show.FOut;
  // show names the default it used and quotes the stored text that could not be read.
  EXPECT_NE(show.FOut.find("MultiAccess   1  (default; the stored value 'yes' is not a number)"),
            std::string::npos)
      << show.FOut;
  // Keys of [Setup] outside the known table are listed as they are stored.
  EXPECT_NE(show.FOut.find("other key:    Custom=1"), std::string::npos);
  EXPECT_EQ(show.FOut.find("3D76E4"), std::string::npos);  // the stored password is not shown

  const TRun unknown = Run({"get", "Bogus"});
  EXPECT_EQ(unknown.FExit, 1);
  EXPECT_NE(unknown.FErr.find("Unknown settings key 'Bogus'"), std::string::npos);
}

TEST_F(Admin, SetRefusesBadValuesAndChangesNothing) {
  // The file uses CRLF line ends, so any rewrite, even of unchanged lines, would break the byte
  // comparison below.
  const std::string before = "[Setup]\r\nLoginCheck=0\r\nMultiAccess=1\r\nTestMode_CMD=1\r\n";
  WriteAll(FHome / "Velmora3.ini", before);
  struct TCase {
    std::vector<std::string> FArgs;
    const char* FMessage;
  };
  // The MultiAccess case fails only because the file has LoginCheck=0. The Default case is refused
  // because a line break would put a second key into the file. 99999999999 is beyond the range of
  // a 32-bit integer.
  const TCase cases[] = {
      {{"set", "Port", "70000"}, "Port must be an integer from 0 to 65535"},
      {{"set", "Port", "-1"}, "Port must be an integer from 0 to 65535"},
      {{"set", "Port", "80a"}, "Port must be"},
      {{"set", "Port", ""}, "Port must be"},
      {{"set", "MaxConn", "many"}, "MaxConn must be an integer"},
      {{"set", "KillTime", "99999999999"}, "KillTime must be an integer"},
      {{"set", "TestMode", "2"}, "TestMode must be 0 or 1"},
      {{"set", "LoginCheck", "yes"}, "LoginCheck must be 0 or 1"},
      {{"set", "MultiAccess", "0"}, "only while LoginCheck is on"},
      {{"set", "MaxFrameSize", "0"}, "MaxFrameSize must be a positive integer"},
      {{"set", "CodePage", "NO-SUCH-CP"}, "not a code page"},
      {{"set", "Manager", "00"}, "password set"},
      {{"set", "Bogus", "1"}, "Unknown settings key"},
      {{"set", "Default", "a\nPort=1"}, "line breaks"},
  };
  for (const auto& c : cases) {
    const TRun r = Run(c.FArgs);
    EXPECT_EQ(r.FExit, 1) << c.FArgs[1] << "=" << c.FArgs[2];
    EXPECT_NE(r.FErr.find(c.FMessage), std::string::npos) << r.FErr;
    EXPECT_EQ(Ini(), before) << c.FArgs[1];
  }
  // A missing value is a usage error (exit 2), which is kept apart from a refused value (exit 1).
  EXPECT_EQ(Run({"set", "Port"}).FExit, 2);  // usage error
  // Only the .ini is left: refused sets leave no temporary file and never create the .dat.
  EXPECT_EQ(test::EntryCount(FHome.Path()), 1u);
}

TEST_F(Admin, SetWritesTheWayTheManagerSaves) {
  WriteAll(FHome / "Velmora3.ini",
           "; by hand\n[Setup]\nTestMode_CMD=1\nManager=3D76E4\nTestMode=0\nLoginCheck=1\n"
           "[Other]\nX=1\n");
  ASSERT_EQ(Run({"set", "Port", "0x2AF9"}).FExit, 0);
  // Every set rewrites the manager's group of keys after the keys it keeps. TestMode=0 and
  // LoginCheck=1 disappear because those are their defaults, while comments and other sections
  // stay untouched.
  const std::string base =
      "; by hand\n[Setup]\nTestMode_CMD=1\nManager=3D76E4\nDefault=\nPort=11001\nMaxConn=300\n"
      "KillTime=10\nPublicFolder=\nPrivateFolder=\nMultiAccess=1\n";
  EXPECT_EQ(Ini(), base + "[Other]\nX=1\n");

  ASSERT_EQ(Run({"set", "testmode", "1"}).FExit, 0);
  const TRun login = Run({"set", "LoginCheck", "0"});
  ASSERT_EQ(login.FExit, 0);
  EXPECT_EQ(Ini(), base + "TestMode=1\nLoginCheck=0\n[Other]\nX=1\n");

  ASSERT_EQ(Run({"set", "LoginCheck", "1"}).FExit, 0);
  ASSERT_EQ(Run({"set", "MultiAccess", "0"}).FExit, 0);
  ASSERT_EQ(Run({"set", "TestMode", "0"}).FExit, 0);
  std::string off = base;
  // 13 is the length of "MultiAccess=1".
  off.replace(off.find("MultiAccess=1"), 13, "MultiAccess=0");
  EXPECT_EQ(Ini(), off + "[Other]\nX=1\n");

  // Switching the login check off turns multiple access on, as in the manager.
  const TRun again = Run({"set", "LoginCheck", "0"});
  EXPECT_NE(again.FErr.find("MultiAccess was switched on"), std::string::npos);
  EXPECT_EQ(Ini(), base + "LoginCheck=0\n[Other]\nX=1\n");

  // Keys the manager does not write are set alone.
  ASSERT_EQ(Run({"set", "CodePage", "UTF-8"}).FExit, 0);
  ASSERT_EQ(Run({"unset", "TestMode_CMD"}).FExit, 0);
  // Unsetting a key that is not there still succeeds.
  ASSERT_EQ(Run({"unset", "NotThere"}).FExit, 0);
  std::string last = base + "LoginCheck=0\nCodePage=UTF-8\n[Other]\nX=1\n";
  // 15 is the length of "TestMode_CMD=1\n".
  last.erase(last.find("TestMode_CMD=1\n"), 15);
  EXPECT_EQ(Ini(), last);
}

// On a fresh home, keys outside the manager's group are written alone, without the group. $100000
// is read as hex, 1048576.
TEST_F(Admin, SingleKeysOnAFreshHome) {
  ASSERT_EQ(Run({"set", "TestMode_CMD", "1"}).FExit, 0);
  EXPECT_EQ(Ini(), "[Setup]\nTestMode_CMD=1\n");
  ASSERT_EQ(Run({"set", "MaxFrameSize", "$100000"}).FExit, 0);
  EXPECT_EQ(Ini(), "[Setup]\nTestMode_CMD=1\nMaxFrameSize=1048576\n");
}

TEST_F(Admin, ConnectionCommands) {
  ASSERT_EQ(
      Run({"conn",       "add",         "--id",   "Main",        "--provider",
           "PostgreSQL", "--server",    "db1",    "--port",      "5432",
           "--database", "sales",       "--user", "sa",          "--password",
           "pw",         "--unicode",   "0",      "--login-sql", "select 1 where :usr_id=:passwd",
           "--ver-sql",  "select '3.0'"})
          .FExit,
      0);
  const std::string korean = "\xED\x95\x9C\xEA\xB8\x80";  // 한글
  ASSERT_EQ(Run({"conn", "add", "--id", korean, "--provider", "ADO"}).FExit, 0);
  // main starts from the plain constructor rather than NewRow, and the list below shows its
  // Unicode as 0 while the NewRow row shows 1.
  TVLDBParam main;
  main.ConnectionID = "Main";
  main.ProviderName = "PostgreSQL";
  main.Server = "db1";
  main.Port = 5432;
  main.Database = "sales";
  main.UserName = "sa";
  main.Password = "pw";
  main.LoginSQL = "select 1 where :usr_id=:passwd";
  main.VerSQL = "select '3.0'";
  TVLDBParam han = TVLConnTable::NewRow();
  han.ConnectionID = korean;
  // Rows stay in the order they were added.
  EXPECT_EQ(Dat(), Bytes({main, han}));
  // The list holds database passwords: owner only, also when it was readable before.
  EXPECT_EQ(
      std::filesystem::status(FHome / "Velmora3.dat").permissions() & std::filesystem::perms::all,
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Loosening the mode by hand checks that the next write resets it to 0600.
  std::filesystem::permissions(
      FHome / "Velmora3.dat",
      std::filesystem::perms::group_read | std::filesystem::perms::others_read,
      std::filesystem::perm_options::add);
  // Setting the port to its present value still counts as a change and rewrites the file. "Nothing
  // to change" comes only when no option is given.
  ASSERT_EQ(Run({"conn", "set", "Main", "--port", "5432"}).FExit, 0);
  EXPECT_EQ(
      std::filesystem::status(FHome / "Velmora3.dat").permissions() & std::filesystem::perms::all,
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ASSERT_EQ(Run({"conn", "set", "Main", "--pool-size", "16"}).FExit, 0);
  main.PoolSize = 16;
  EXPECT_EQ(Dat(), Bytes({main, han}));

  const TRun list = Run({"conn", "list"});
  EXPECT_EQ(list.FExit, 0);
  // Columns are padded to the widest of header and values, with two spaces between them. The
  // Hangul ID gets 4 spaces, so its two characters count as two columns each, not as six bytes. An
  // empty password prints blank, not ***, and the gap of 35 spans Port "0" and three empty
  // columns.
  EXPECT_EQ(list.FOut,
            "ConnID  ProviderName  Server  Port  Database  UserName  Password  Unicode  PoolSize\n"
            "Main    PostgreSQL    db1     5432  sales     sa        ***       0        16\n" +
                korean + "    ADO                   0" + std::string(35, ' ') + "1        0\n");
  EXPECT_NE(Run({"conn", "list", "-v"}).FOut.find("PoolSize:     16\n"), std::string::npos);
  // Passwords only on request, in both forms.
  EXPECT_NE(Run({"conn", "list", "-v"}).FOut.find("Password:     ***\n"), std::string::npos);
  EXPECT_NE(Run({"conn", "list", "-v", "--show-passwords"}).FOut.find("Password:     pw\n"),
            std::string::npos);
  // " pw" finds a password column that holds the real value.
  EXPECT_EQ(Run({"conn", "list"}).FOut.find(" pw"), std::string::npos);
  EXPECT_NE(Run({"conn", "list", "--show-passwords"}).FOut.find(" pw"), std::string::npos);

  // Refused: nothing changes.
  const std::string before = Dat();
  struct TCase {
    std::vector<std::string> FArgs;
    int FExit;
    const char* FMessage;
  };
  // The limits implied here: an ID of 33 characters is too long, and so is a database of 255. IDs
  // compare with case ("main" is not found). A missing --provider is a usage error (2), not a
  // refusal.
  const TCase cases[] = {
      {{"conn", "add", "--id", "Main", "--provider", "ADO"}, 1, "already exists"},
      {{"conn", "add", "--id", std::string(33, 'x'), "--provider", "ADO"},
       1,
       "Field 'ConnID' is too long"},
      {{"conn", "add", "--id", "", "--provider", "ADO"}, 1, "Field 'ConnID' must have a value"},
      {{"conn", "add", "--id", "N", "--provider", ""}, 1, "Field 'ProviderName' must have"},
      {{"conn", "add", "--id", "N", "--provider", "ADO", "--port", "x"}, 1, "--port must be"},
      {{"conn", "add", "--id", "N", "--provider", "ADO", "--unicode", "2"}, 1, "--unicode must"},
      {{"conn", "add", "--id", "N", "--provider", "ADO", "--pool-size", "-1"}, 1, "--pool-size"},
      {{"conn", "set", "Main", "--pool-size", "10001"}, 1, "--pool-size must be"},
      {{"conn", "set", "Main", "--pool-size", "x"}, 1, "--pool-size must be"},
      {{"conn", "add", "--id", "N", "--provider", "ADO", "--database", std::string(255, 'd')},
       1,
       "Field 'Database' is too long"},
      {{"conn", "add", "--id", "N"}, 2, "--provider is required"},
      {{"conn", "set", "Main", "--id", korean}, 1, "already exists"},
      {{"conn", "set", "Main"}, 1, "Nothing to change"},
      {{"conn", "set", "main", "--port", "1"}, 1, "No connection has the ID 'main'"},
      {{"conn", "set", "Main", "--provider", ""}, 1, "Field 'ProviderName' must have"},
      {{"conn", "remove", "Nope"}, 1, "No connection has the ID"},
  };
  // Every refusal leaves the .dat byte-identical.
  for (const auto& c : cases) {
    const TRun r = Run(c.FArgs);
    EXPECT_EQ(r.FExit, c.FExit) << c.FMessage;
    EXPECT_NE(r.FErr.find(c.FMessage), std::string::npos) << r.FErr;
    EXPECT_EQ(Dat(), before) << c.FMessage;
  }

  // A single set may rename, change the port and clear the password together.
  ASSERT_EQ(Run({"conn", "set", "Main", "--id", "Sales", "--port", "6543", "--password", ""}).FExit,
            0);
  main.ConnectionID = "Sales";
  main.Port = 6543;
  main.Password.clear();
  EXPECT_EQ(Dat(), Bytes({main, han}));
  ASSERT_EQ(Run({"set", "Default", korean}).FExit, 0);
  // Removing the default connection still succeeds and only warns.
  const TRun removed = Run({"conn", "remove", korean});
  EXPECT_EQ(removed.FExit, 0);
  EXPECT_NE(removed.FErr.find("was the default connection"), std::string::npos);
  EXPECT_EQ(Dat(), Bytes({main}));
}

// Each conn command, even a plain list, fails on a list it cannot decode and leaves the file as it
// was.
TEST_F(Admin, UnreadableConnectionListIsNeverOverwritten) {
  const std::string damaged = "VMCL\x01\x00 plain text, not scrambled";
  WriteAll(FHome / "Velmora3.dat", damaged);
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"conn", "add", "--id", "A", "--provider", "ADO"},
                                             {"conn", "remove", "A"},
                                             {"conn", "set", "A", "--port", "1"},
                                             {"conn", "list"}}) {
    const TRun r = Run(args);
    EXPECT_EQ(r.FExit, 1) << args[1];
    EXPECT_NE(r.FErr.find("Cannot read the connection list"), std::string::npos) << r.FErr;
    EXPECT_NE(r.FErr.find("not scrambled"), std::string::npos) << r.FErr;
    EXPECT_EQ(Dat(), damaged);
  }
  // Settings commands do not depend on the connection list.
  EXPECT_EQ(Run({"set", "Port", "1"}).FExit, 0);  // the settings stay editable
  EXPECT_EQ(Dat(), damaged);
}

TEST_F(Admin, ManagerPassword) {
  WriteAll(FHome / "Velmora3.ini", "[Setup]\nPort=1\n");
  // A home with no stored password accepts only the empty one.
  EXPECT_EQ(Run({"password", "check"}, "\n").FExit, 0);  // none stored: the empty password
  EXPECT_EQ(Run({"password", "set"}, "abc\n").FExit, 0);
  EXPECT_EQ(Ini(), "[Setup]\nPort=1\nManager=3D76E4\n");
  EXPECT_EQ(Run({"password", "check"}, "abc\n").FExit, 0);
  // The password is read up to a line end of LF or CRLF, or up to the end of input.
  EXPECT_EQ(Run({"password", "check"}, "abc\r\n").FExit, 0);
  EXPECT_EQ(Run({"password", "check"}, "abc").FExit, 0);  // no line ending
  const TRun wrong = Run({"password", "check"}, "abd\n");
  EXPECT_EQ(wrong.FExit, 1);
  EXPECT_NE(wrong.FErr.find("does not match"), std::string::npos);

  const std::string twenty = "!~Zz09#$%&'()*+,-./:";
  ASSERT_EQ(Run({"password", "set"}, twenty + "\n").FExit, 0);
  // The stored form of this 20-character password is 40 characters long.
  EXPECT_EQ(TVLIniFile(FHome / "Velmora3.ini").ReadString("Setup", "Manager", "").size(), 40u);
  EXPECT_EQ(Run({"password", "check"}, twenty + "\n").FExit, 0);

  const std::string stored = Ini();
  // Refused: 21 characters, a space, a non-ASCII character, and input with no line at all. A bare
  // "\n" below is the empty password.
  for (const std::string& bad :
       {twenty + "x", std::string("with space"), std::string("\xED\x95\x9C"), std::string("")}) {
    const TRun r = Run({"password", "set"}, bad);
    EXPECT_EQ(r.FExit, 1) << bad;
    EXPECT_EQ(Ini(), stored);
  }
  ASSERT_EQ(Run({"password", "set"}, "\n").FExit, 0);  // an empty line: the empty password
  EXPECT_EQ(Ini(), "[Setup]\nPort=1\nManager=\n");

  // A stored value that cannot be decoded fails the check with exit 1 instead of being compared.
  WriteAll(FHome / "Velmora3.ini", "[Setup]\nManager=ZZ\n");
  const TRun undecodable = Run({"password", "check"}, "ZZ\n");
  EXPECT_EQ(undecodable.FExit, 1);
  EXPECT_NE(undecodable.FErr.find("cannot be decoded"), std::string::npos);
}

// Without --home the program uses the folder it runs from, so a copy placed next to an .ini reads
// that file.
TEST(AdminProgram, HomeDefaultsToTheProgramFolderAndMustExist) {
  TTempDir dir;
  std::filesystem::copy_file(kAdmin, dir / "velmora3-admin");
  std::filesystem::permissions(dir / "velmora3-admin", std::filesystem::perms::owner_all);
  WriteAll(dir / "Velmora3.ini", "[Setup]\nPort=1234\n");
  const TRun r = RunProgram((dir / "velmora3-admin").string(), {"get", "Port"});
  EXPECT_EQ(r.FExit, 0) << r.FErr;
  EXPECT_EQ(r.FOut, "1234\n");

  const TRun missing = RunProgram(kAdmin, {"--home", (dir / "nope").string(), "show"});
  EXPECT_EQ(missing.FExit, 1);
  EXPECT_NE(missing.FErr.find("does not exist"), std::string::npos);
  // No arguments at all is a usage error, while --help succeeds.
  EXPECT_EQ(RunProgram(kAdmin, {}).FExit, 2);
  EXPECT_EQ(RunProgram(kAdmin, {"--help"}).FExit, 0);
}

// The help of the key commands lists every key of the table with its description.
TEST(AdminProgram, HelpListsEveryKey) {
  for (const char* command : {"get", "set", "show"}) {
    const TRun r = RunProgram(kAdmin, {command, "--help"});
    EXPECT_EQ(r.FExit, 0) << command;
    for (const TVLSetting& key : kSetupKeys) {
      // Each key appears indented two spaces and followed by a space.
      EXPECT_NE(r.FOut.find("  " + std::string(key.Key) + " "), std::string::npos)
          << command << ": " << key.Key;
      EXPECT_NE(r.FOut.find(std::string(key.Description)), std::string::npos)
          << command << ": " << key.Key;
    }
  }
}

}  // namespace
}  // namespace velmora
