// The test database servers that scripts/db/start-all.sh starts, and the rule for tests that need
// one: outside scripts/test.sh a missing server skips the test with a message; under it
// (VELMORA_DB_REQUIRED=1) a missing server fails it.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/dbparam.h"
#include "common/error.h"
#include "database/vldatabase.h"

namespace velmora::test {

inline std::string EnvOr(const char* AName, const char* ADefault) {
  const char* v = std::getenv(AName);
  return v && *v ? v : ADefault;
}

inline int PgPort() {
  return std::atoi(EnvOr("VELMORA_PG_PORT", "55432").c_str());
}
inline int MariaDBPort() {
  return std::atoi(EnvOr("VELMORA_MARIADB_PORT", "53306").c_str());
}
inline int FirebirdPort() {
  return std::atoi(EnvOr("VELMORA_FIREBIRD_PORT", "53050").c_str());
}
inline std::string DbUser() {
  return EnvOr("VELMORA_DB_USER", "velmora");
}
inline std::string DbPassword() {
  return EnvOr("VELMORA_DB_PASSWORD", "velmora");
}
inline std::string DbName() {
  return EnvOr("VELMORA_DB_NAME", "velmora");
}
inline std::string FbUser() {
  return EnvOr("VELMORA_FB_USER", "SYSDBA");
}
inline std::string FbPassword() {
  return EnvOr("VELMORA_FB_PASSWORD", "velmora");
}
inline std::string FbDatabase() {
  return EnvOr("VELMORA_DB_ROOT", "/tmp/velmora-db") + "/firebird/" + DbName() + ".fdb";
}

inline bool DbRequired() {
  const char* v = std::getenv("VELMORA_DB_REQUIRED");
  return v && std::string(v) == "1";
}

// The SQL dialect of a backend, for tests that write their DDL and checks per server kind.
enum class TDialect { SQLite, PostgreSQL, MySQL, Firebird };

// True when something accepts TCP connections on 127.0.0.1:APort.
inline bool Listening(int APort) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(APort));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

inline TVLDBParam PgParam(bool AUnicode = false) {
  TVLDBParam p;
  p.ProviderName = "PostgreSQL";
  p.Server = "127.0.0.1";
  p.Port = PgPort();
  p.Database = DbName();
  p.UserName = DbUser();
  p.Password = DbPassword();
  p.UseUnicode = AUnicode;
  return p;
}

inline TVLDBParam MySQLParam(bool AUnicode = false) {
  TVLDBParam p = PgParam(AUnicode);
  p.ProviderName = "MySQL";
  p.Port = MariaDBPort();
  return p;
}

inline TVLDBParam InterBaseParam(bool AUnicode = false) {
  TVLDBParam p;
  p.ProviderName = "InterBase";
  p.Server = "127.0.0.1";
  p.Port = FirebirdPort();
  p.Database = FbDatabase();
  p.UserName = FbUser();
  p.Password = FbPassword();
  p.UseUnicode = AUnicode;
  return p;
}

// IBX takes no port: it goes into the server text, as Firebird's "host/port" form.
inline TVLDBParam IBXParam(bool AUnicode = false) {
  TVLDBParam p = InterBaseParam(AUnicode);
  p.ProviderName = "IBX";
  p.Server = "127.0.0.1/" + std::to_string(FirebirdPort());
  p.Port = 0;
  return p;
}

inline TVLDBParam ADOParam(const std::string& AConnectionString) {
  TVLDBParam p;
  p.ProviderName = "ADO";
  p.Database = AConnectionString;
  return p;
}

inline std::string PgOdbc() {
  return "Driver=PostgreSQL Unicode;Server=127.0.0.1;Port=" + std::to_string(PgPort()) +
         ";Database=" + DbName() + ";UID=" + DbUser() + ";PWD=" + DbPassword() + ";BoolsAsChar=0;";
}

inline std::string MariaDBOdbc() {
  return "Driver=MariaDB Unicode;Server=127.0.0.1;Port=" + std::to_string(MariaDBPort()) +
         ";Database=" + DbName() + ";UID=" + DbUser() + ";PWD=" + DbPassword() + ";";
}

// A table name of this test process: ABase and the process id. Firebird keeps a dropped table's
// objects "in use" for a while after the sessions that used it have gone, so tests that run
// again soon never reuse a name.
inline std::string TableName(const std::string& ABase) {
  return ABase + "_" + std::to_string(::getpid());
}

// Drops a table at the end of a test, ignoring failures (the table may still be in use).
inline void DropTable(TVLDatabase& ADB, const std::string& ATable) {
  try {
    ADB.SetSQLText("DROP TABLE " + ATable);
    ADB.ExecSQL();
    ADB.Commit();
  } catch (const TVLError&) {
    if (ADB.GetInTransaction()) ADB.Rollback();
  }
}

// Runs a DDL statement and commits it. Tests run in parallel, and Firebird answers metadata
// changes that meet another session's (a table in use, a concurrent update of the system tables)
// with a lock conflict or deadlock: those are retried for a while.
inline void ExecDDL(TVLDatabase& ADB, const std::string& ASQL) {
  for (int attempt = 0;; ++attempt) {
    try {
      ADB.SetSQLText(ASQL);
      ADB.ExecSQL();
      ADB.Commit();
      return;
    } catch (const TVLError& e) {
      const std::string m = e.what();
      const bool busy = m.find("in use") != std::string::npos ||
                        m.find("deadlock") != std::string::npos ||
                        m.find("conflict") != std::string::npos;
      if (!busy || attempt >= 100) throw;
      if (ADB.GetInTransaction()) ADB.Rollback();
      ::usleep(50000);
    }
  }
}

// Queries that run until they are cancelled, one per server dialect (the cancel tests).
inline constexpr const char* kSQLiteEndless =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";
inline constexpr const char* kPgEndless = "SELECT pg_sleep(600)";
inline constexpr const char* kMyEndless =
    "SELECT COUNT(*) FROM seq_1_to_100000000000 WHERE MD5(seq) = 'x'";
inline constexpr const char* kFbEndless =
    "EXECUTE BLOCK RETURNS (n INTEGER) AS BEGIN n = 0; WHILE (1 = 1) DO n = 0; SUSPEND; END";

}  // namespace velmora::test

// Skips (or, under scripts/test.sh, fails) the current test when nothing listens on the port.
#define VELMORA_REQUIRE_SERVER(APort, AWhat)                              \
  do {                                                                    \
    if ((APort) > 0 && !::velmora::test::Listening(APort)) {              \
      if (::velmora::test::DbRequired())                                  \
        FAIL() << AWhat << " is not running on 127.0.0.1:" << (APort)     \
               << " (scripts/db/start-all.sh should have started it)";    \
      GTEST_SKIP() << AWhat << " is not running on 127.0.0.1:" << (APort) \
                   << "; start it with scripts/db/start-all.sh";          \
    }                                                                     \
  } while (0)
