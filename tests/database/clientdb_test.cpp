// The rules for a client's database name, without a service: the folder rule of SQLite files
// (also under a configured "file:" URI) and the editing of ODBC connection strings.
#include "database/backends/clientdb.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/error.h"
#include "database/drivers/odbc/odbcprovider.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh temp root holding "my db" with main.db and b.db, and "else" with c.db;
// each file holds one byte so it exists, and TearDown removes the whole tree.
class FolderRule : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "velmora-clientdb-XXXXXX").string();
    // mkdtemp fills in the trailing XXXXXX in place, so the buffer must be writable; a null result
    // stops the test before FRoot is set.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    FRoot = tmpl;
    // The space in this folder's name is what the %20 in the URI cases must decode to.
    fs::create_directories(FRoot / "my db");
    fs::create_directories(FRoot / "else");
    for (const fs::path& f :
         {FRoot / "my db" / "main.db", FRoot / "my db" / "b.db", FRoot / "else" / "c.db"})
      std::ofstream(f) << "x";
  }
  void TearDown() override { fs::remove_all(FRoot); }

  fs::path FRoot;
};

TEST_F(FolderRule, ConfiguredPathOrUri) {
  // canonical needs the file to exist. It is the only path any allowed case may return.
  const std::string b = fs::canonical(FRoot / "my db" / "b.db").string();
  const std::string folder = (FRoot / "my db").string();
  struct TCase {
    std::string Configured, Requested;
    bool Allowed;
  } cases[] = {
      {folder + "/main.db", "b.db", true},
      {"file:" + folder + "/main.db?mode=ro", "b.db", true},
      {"file://localhost" + (FRoot / "my%20db").string() + "/main.db", "b.db", true},
      {"file:" + (FRoot / "my%20db").string() + "/main.db#x", b, true},
      {folder + "/main.db", "../else/c.db", false},
      {folder + "/main.db", "file:b.db", false},
      {folder + "/main.db", "File:b.db?mode=rwc", false},
      {folder + "/main.db", "", false},  // the folder itself
      {":memory:", "b.db", false},
      {"", "b.db", false},
      {"file::memory:?cache=shared", "b.db", false},
  };
  // Result, path and reason must agree: allowed gives b's canonical path and no reason, refused
  // gives an empty path and a non-empty reason.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Configured + " | " + k.Requested);
    std::string path, why;
    EXPECT_EQ(FileBesideDatabase(k.Configured, k.Requested, path, why), k.Allowed) << why;
    EXPECT_EQ(path, k.Allowed ? b : "");
    EXPECT_EQ(why.empty(), k.Allowed);
  }
}

// Other providers keep the designed override; ADO names are checked before any connection.
TEST(ClientDatabaseRule, PlainNamesOnlyForADO) {
  TVLDBParam pg;
  pg.ProviderName = "PostgreSQL";
  pg.Database = "velmora";
  std::string db, why;
  // For a non-ADO provider the requested name is taken as it stands, with no check against the
  // configured one.
  EXPECT_TRUE(ClientDatabase(pg, "other", db, why));
  EXPECT_EQ(db, "other");
  TVLDBParam ado;
  ado.ProviderName = "ADO";
  ado.Database = "Driver=NoSuchDriver;Database=x";
  // Each name holds a character that ends, assigns or braces a value in a connection string, or a
  // control character, so each is refused with a reason.
  for (const char* name : {"a;b", "a=b", "{a}", "a}", "a\nb", "a\x7f"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(ClientDatabase(ado, name, db, why));
    EXPECT_NE(why, "");
  }
  // A plain name needs the driver's own word on what it is: no driver, no selection.
  EXPECT_THROW(ClientDatabase(ado, "plain", db, why), TVLError);
}

TEST(OdbcAttribute, SetKeepsEverythingElse) {
  // Expected outputs show any of these keys, in any letter case, collapsing into one entry at the
  // first one's place, keeping its spelling. Braced values count as whole values, spaces around
  // the key and value are dropped, and a ';' always ends the result.
  const std::initializer_list<std::string_view> keys{"Database", "DB", "DBQ"};
  struct TCase {
    std::string In, Out;
  } cases[] = {
      {"Driver=X;Database=a;UID=u", "Driver=X;Database=n;UID=u;"},
      {"Driver=X;DATABASE=a;", "Driver=X;DATABASE=n;"},
      {"DSN=d", "DSN=d;Database=n;"},
      {"DSN=d;;", "DSN=d;Database=n;"},
      {"Driver={/p/a;b.so};db=a;PWD={x;Database=evil}",
       "Driver={/p/a;b.so};db=n;PWD={x;Database=evil};"},
      {"Database=a;DB=b;Database=c;UID=u", "Database=n;UID=u;"},
      {"PWD={a}}b};Database = a ;x=1", "PWD={a}}b};Database=n;x=1;"},
      {"", "Database=n;"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.In);
    EXPECT_EQ(SetOdbcAttribute(k.In, keys, "Database", "n"), k.Out);
  }
  // A value with a space or ';' comes back wrapped in braces.
  EXPECT_EQ(SetOdbcAttribute("Database=a", keys, "Database", "a b;c"), "Database={a b;c};");
}

}  // namespace
}  // namespace velmora
