/*
 * Tests the UniDAC backend, the provider table and the backend factory, all fed by the TVLDBParam
 * that Param builds. SetDBParams turns that record into TVLConnSettings whose options, server
 * text, port and database depend on the exact provider name. A name outside the table is accepted
 * there and only fails at Connect. CreateVLDatabase returns TVLADO or TVLIBX for their exact names
 * and a TVLUniDAC for any other name, already given the parameters. The last tests pin the base
 * class defaults and what TVLUniDAC does without a connection.
 */
#include "database/backends/vlunidac.h"

#include <gtest/gtest.h>

#include "common/error.h"
#include "database/backends/vlado.h"
#include "database/backends/vlibx.h"
#include "database/drivers/providertable.h"

namespace velmora {
namespace {

// Every field gets its own value, so each check can tell where a field ended up; port 1521 is
// never 0, so a zero port means it was dropped.
TVLDBParam Param(const std::string& provider, bool unicode) {
  TVLDBParam p;
  p.ConnectionID = "C1";
  p.ProviderName = provider;
  p.Server = "H";
  p.Port = 1521;
  p.Database = "D";
  p.UserName = "U";
  p.Password = "P";
  p.UseUnicode = unicode;
  p.LoginSQL = "select 1";
  return p;
}

// Each row gives the expected settings. Oracle folds host, port and database into "H:1521:D" and
// SQL Server folds the port into "H,1521". The rest keep all three apart. Matching is
// case-sensitive: "oracle" and "interbase" get the generic handling, so "interbase" without
// Unicode gets no Charset option.
TEST(UniDAC, SetDBParamsForEveryProviderName) {
  struct Case {
    const char* provider;
    bool unicode;
    std::vector<std::string> options;
    const char* server;
    bool hasPort, hasDatabase;
  } cases[] = {
      {"Oracle", false, {"Oracle.Direct=True"}, "H:1521:D", false, false},
      {"Oracle", true, {"Oracle.Direct=True", "Oracle.UseUnicode=True"}, "H:1521:D", false, false},
      {"SQL Server", false, {}, "H,1521", false, true},
      {"SQL Server", true, {}, "H,1521", false, true},
      {"InterBase", false, {"InterBase.Charset=KSC_5601"}, "H", true, true},
      {"InterBase", true, {"InterBase.UseUnicode=True"}, "H", true, true},
      {"MySQL", false, {}, "H", true, true},
      {"MySQL", true, {"MySQL.UseUnicode=True"}, "H", true, true},
      {"PostgreSQL", false, {}, "H", true, true},
      {"PostgreSQL", true, {"PostgreSQL.UseUnicode=True"}, "H", true, true},
      {"SQLite", false, {}, "H", true, true},
      {"SQLite", true, {"SQLite.UseUnicode=True"}, "H", true, true},
      {"oracle", true, {"oracle.UseUnicode=True"}, "H", true, true},
      {"interbase", false, {}, "H", true, true},
  };
  for (const auto& c : cases) {
    TVLUniDAC db;
    db.SetDBParams(Param(c.provider, c.unicode));
    const TVLConnSettings& s = db.Settings();
    EXPECT_EQ(s.ProviderName, c.provider);
    EXPECT_EQ(s.Options, c.options) << c.provider << " " << c.unicode;
    EXPECT_EQ(s.Server, c.server) << c.provider;
    EXPECT_EQ(s.HasPort, c.hasPort) << c.provider;
    // A provider that folds the port or database into Server must leave Port at 0 and Database
    // empty.
    EXPECT_EQ(s.Port, c.hasPort ? 1521 : 0) << c.provider;
    EXPECT_EQ(s.HasDatabase, c.hasDatabase) << c.provider;
    EXPECT_EQ(s.Database, c.hasDatabase ? "D" : "") << c.provider;
    EXPECT_EQ(s.UserName, "U");
    EXPECT_EQ(s.Password, "P");
    EXPECT_FALSE(db.GetConnected());
  }
  // Option takes the key without the provider prefix; with Unicode, InterBase carries UseUnicode
  // and no Charset.
  TVLConnSettings s = BuildConnSettings(Param("InterBase", true));
  EXPECT_EQ(s.Option("UseUnicode"), "True");
  EXPECT_EQ(s.Option("Charset"), "");
}

// The table is in sorted order, and FindProvider matches only the exact case.
TEST(UniDAC, ProviderTableHasExactlyTheSixNames) {
  std::vector<std::string> names;
  for (const auto& e : ProviderTable()) names.emplace_back(e.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"InterBase", "MySQL", "Oracle", "PostgreSQL",
                                             "SQL Server", "SQLite"}));
  EXPECT_EQ(FindProvider("sqlite"), nullptr);
  ASSERT_NE(FindProvider("SQLite"), nullptr);
}

// Lowercase, empty, unknown and trailing-space names all pass SetDBParams; Connect must throw
// TVLError quoting the name in double quotes and stay disconnected.
TEST(UniDAC, UnknownOrUnbuiltProvidersFailAtConnectNamingTheProvider) {
  for (const char* name : {"oracle", "", "Firebird", "SQLite "}) {
    TVLUniDAC db;
    db.SetDBParams(Param(name, false));  // not validated here
    try {
      db.Connect();
      ADD_FAILURE() << name;
    } catch (const TVLError& e) {
      EXPECT_NE(std::string(e.what()).find(std::string("\"") + name + "\""), std::string::npos)
          << e.what();
    }
    EXPECT_FALSE(db.GetConnected());
  }
  for (const auto& entry : ProviderTable())
    EXPECT_NE(entry.Create, nullptr) << entry.Name;  // every provider is built
}

// Only "ADO" and "IBX", exactly as written, choose those backends; every other name, any case or
// empty, gives a TVLUniDAC that already holds the parameters.
TEST(UniDAC, FactoryPicksTheBackendByExactName) {
  EXPECT_NE(dynamic_cast<TVLADO*>(CreateVLDatabase(Param("ADO", false)).get()), nullptr);
  EXPECT_NE(dynamic_cast<TVLIBX*>(CreateVLDatabase(Param("IBX", false)).get()), nullptr);
  for (const char* name : {"ado", "Ibx", "", "SQLite", "Oracle"}) {
    auto db = CreateVLDatabase(Param(name, true));
    auto* u = dynamic_cast<TVLUniDAC*>(db.get());
    ASSERT_NE(u, nullptr) << name;
    EXPECT_EQ(u->Settings().ProviderName, name);  // SetDBParams was called
  }
  // A failed Connect on ADO or IBX throws TVLError, leaves the object disconnected and still lets
  // SQL text be set and read back.
  for (const char* name : {"ADO", "IBX"}) {
    TVLDBParam p = Param(name, false);
    p.Server = "127.0.0.1/1";  // IBX: nothing listens on port 1
    p.Database = std::string(name) == "ADO" ? "Driver=No Such Driver;" : "/nonexistent.fdb";
    auto db = CreateVLDatabase(p);
    EXPECT_THROW(db->Connect(), TVLError);
    EXPECT_FALSE(db->GetConnected());
    db->SetSQLText("select 1");
    EXPECT_EQ(db->GetSQLText(), "select 1");
  }
}

// Fetch returns -1 and clears the packet, the error text and cxt; GetStrVal clears the error;
// SetSQLText is ignored, so GetSQLText stays empty.
TEST(UniDAC, BaseClassDefaults) {
  TVLDatabase base;  // fixes the interface; every backend overrides what it needs
  TBytes packet{1, 2};
  std::string error = "old";
  std::int32_t cxt = 7;
  EXPECT_EQ(base.Fetch(packet, error, cxt), -1);
  EXPECT_TRUE(packet.empty());
  EXPECT_EQ(error, "");
  EXPECT_EQ(cxt, 0);
  error = "old";
  EXPECT_EQ(base.GetStrVal(error, cxt), "");
  EXPECT_EQ(error, "");
  EXPECT_EQ(base.ExecSQL(), 0);
  EXPECT_FALSE(base.GetConnected());
  EXPECT_FALSE(base.GetInTransaction());
  base.SetSQLText("x");
  EXPECT_EQ(base.GetSQLText(), "");
}

// Without Connect, Fetch reports through its error argument and resets cxt rather than throwing,
// while ExecSQL throws.
TEST(UniDAC, NotConnected) {
  TVLUniDAC db;
  db.SetDBParams(Param("SQLite", false));
  db.SetSQLText("select :a");
  std::string error;
  std::int32_t cxt = 5;
  TBytes packet{1};
  EXPECT_EQ(db.Fetch(packet, error, cxt), -1);
  EXPECT_EQ(error, "Not connected to a database");
  EXPECT_EQ(cxt, 0);
  EXPECT_THROW(db.ExecSQL(), TVLError);
  // Transactions do nothing without a connection, and raise nothing.
  EXPECT_NO_THROW(db.BeginTransaction());
  EXPECT_NO_THROW(db.Commit());
  EXPECT_NO_THROW(db.Rollback());
  EXPECT_FALSE(db.GetInTransaction());
}

}  // namespace
}  // namespace velmora
