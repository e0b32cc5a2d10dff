// Fetch against the server client libraries: for PostgreSQL (libpq), MariaDB (Connector/C) and
// Firebird (fbclient), the 1,000,000-row, 8-column table of bench_fetch (integers, doubles, short
// and long text with characters that need escaping and Korean, a date-time, a 16-byte binary)
// read (a) with the client library directly, copying every column's bytes into one buffer, and
// (b) with Fetch producing the data packet, in the same run.
//
// Needs the servers of scripts/db/start-all.sh; builds each table once (kept between runs).
// The direct loops use each client library on purpose: they are what Fetch is measured against.
#include <benchmark/benchmark.h>
#include <ibase.h>
#include <libpq-fe.h>
#include <mysql.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "database/vldatabase.h"

namespace {

constexpr int kRows = 1000000;
const char* const kQuery = "SELECT id, qty, price, rate, name, note, stamp, tag FROM vl_bench";
// Holds double quotes, an ampersand, angle brackets and Korean text. EnsureTable doubles its
// single quotes to turn it into a SQL literal, and each row stores the note cut short by i % 40
// characters, so rows differ in length by up to 39 characters.
const char* const kNote =
    "Delivered to \"Main Street\" store & checked <ok>; the customer's note says the box was "
    "fine, the invoice follows by mail. 한글 텍스트도 들어 있습니다.";

// An empty variable counts as unset, so VELMORA_PG_PORT= still gives the default.
std::string Env(const char* AName, const char* ADefault) {
  const char* v = std::getenv(AName);
  return v && *v ? v : ADefault;
}
// std::atoi yields 0 for a value that is not a number, and that port is then used as it stands.
int PgPort() {
  return std::atoi(Env("VELMORA_PG_PORT", "55432").c_str());
}
int MyPort() {
  return std::atoi(Env("VELMORA_MARIADB_PORT", "53306").c_str());
}
int FbPort() {
  return std::atoi(Env("VELMORA_FIREBIRD_PORT", "53050").c_str());
}
std::string User() {
  return Env("VELMORA_DB_USER", "velmora");
}
std::string Password() {
  return Env("VELMORA_DB_PASSWORD", "velmora");
}
std::string DbName() {
  return Env("VELMORA_DB_NAME", "velmora");
}
// With every default this gives "/tmp/velmora-db/firebird/velmora.fdb".
std::string FbPath() {
  return Env("VELMORA_DB_ROOT", "/tmp/velmora-db") + "/firebird/" + DbName() + ".fdb";
}
std::string FbUser() {
  return Env("VELMORA_FB_USER", "SYSDBA");
}
std::string FbPassword() {
  return Env("VELMORA_FB_PASSWORD", "velmora");
}

// Any provider other than PostgreSQL and MySQL falls to the Firebird branch, which is where
// "InterBase" goes. That branch replaces the database name with the file path and uses the
// Firebird user and password.
velmora::TVLDBParam Param(const char* AProvider) {
  velmora::TVLDBParam p;
  p.ProviderName = AProvider;
  p.Server = "127.0.0.1";
  p.Database = DbName();
  p.UserName = User();
  p.Password = Password();
  p.UseUnicode = true;
  if (std::string(AProvider) == "PostgreSQL") {
    p.Port = PgPort();
  } else if (std::string(AProvider) == "MySQL") {
    p.Port = MyPort();
  } else {
    p.Port = FbPort();
    p.Database = FbPath();
    p.UserName = FbUser();
    p.Password = FbPassword();
  }
  return p;
}

// Runs ASQL through the database layer; the result of GetStrVal, or aborts with the error.
std::string Run(velmora::TVLDatabase& ADB, const std::string& ASQL, bool AQuery) {
  ADB.SetSQLText(ASQL);
  // Statements are executed and committed, and the function returns an empty string. Only queries
  // go through GetStrVal and its error check below.
  if (!AQuery) {
    ADB.ExecSQL();
    ADB.Commit();
    return {};
  }
  std::string error;
  std::int32_t cxt = 0;
  std::string v = ADB.GetStrVal(error, cxt);
  if (!error.empty()) {
    std::fprintf(stderr, "%s\n", error.c_str());
    std::abort();
  }
  return v;
}

// An fbclient attachment to the test database (UTF8); 0 when it fails.
isc_db_handle FbAttach() {
  const std::string name = "127.0.0.1/" + std::to_string(FbPort()) + ":" + FbPath();
  // The parameter buffer is the version byte, then for each item a tag byte, a one-byte length and
  // the value. Each value must therefore be shorter than 256 bytes.
  std::string dpb(1, static_cast<char>(isc_dpb_version1));
  for (auto [item, value] : {std::pair<char, std::string>{isc_dpb_user_name, FbUser()},
                             {isc_dpb_password, FbPassword()},
                             {isc_dpb_lc_ctype, "UTF8"}}) {
    dpb += item;
    dpb += static_cast<char>(value.size());
    dpb += value;
  }
  ISC_STATUS_ARRAY st{};
  isc_db_handle db = 0;
  // A name length of 0 makes fbclient read the name up to its terminating zero.
  if (isc_attach_database(st, 0, name.c_str(), &db, static_cast<short>(dpb.size()), dpb.data()))
    return 0;
  return db;
}

// Runs one statement with fbclient in a transaction of its own; aborts when it fails. (The
// filling block uses PSQL variables, ":i", which the parameter scanner would take for names.)
void FbExecute(const std::string& ASQL) {
  ISC_STATUS_ARRAY st{};
  // Each call opens an attachment of its own and detaches it at the end, so it shares no state
  // with the database layer's connection.
  isc_db_handle db = FbAttach();
  isc_tr_handle tr = 0;
  if (db == 0 || isc_start_transaction(st, &tr, 1, &db, 0, nullptr) ||
      isc_dsql_execute_immediate(st, &db, &tr, 0, ASQL.c_str(), 3, nullptr) ||
      isc_commit_transaction(st, &tr)) {
    char buf[512];
    const ISC_STATUS* p = st;
    while (fb_interpret(buf, sizeof buf, &p) > 0) std::fprintf(stderr, "%s\n", buf);
    std::abort();
  }
  isc_detach_database(st, &db);
}

// Creates and fills vl_bench on the server unless it already holds every row.
void EnsureTable(const char* AProvider) {
  auto db = velmora::CreateVLDatabase(Param(AProvider));
  db->Connect();
  const std::string provider = AProvider;
  db->SetSQLText("SELECT COUNT(*) FROM vl_bench");
  std::string error;
  std::int32_t cxt = 0;
  // Any answer other than exactly kRows drops the table and builds it again. A table that is
  // already full is kept, so later runs skip the build.
  if (db->GetStrVal(error, cxt) == std::to_string(kRows)) return;
  std::string note = "'";
  // Each single quote becomes two, so the note can sit inside '...' in all three dialects.
  for (const char* c = kNote; *c; ++c) note += *c == '\'' ? std::string("''") : std::string(1, *c);
  note += "'";
  std::fprintf(stderr, "building vl_bench on %s (%d rows)...\n", AProvider, kRows);
  if (provider == "PostgreSQL") {
    Run(*db, "DROP TABLE IF EXISTS vl_bench", false);
    Run(*db,
        "CREATE TABLE vl_bench (id INTEGER NOT NULL, qty BIGINT, price DOUBLE PRECISION, rate "
        "DOUBLE PRECISION, name VARCHAR(40), note VARCHAR(400), stamp TIMESTAMP(3), tag BYTEA)",
        false);
    // Rows take i from 0 to kRows - 1. For example i = 3 gives qty 23757, price 0.03, name 'Kim &
    // Lee <3>', a stamp 3.003 s after 2000-01-01, and the 16 bytes of md5('3') as the tag.
    Run(*db,
        "INSERT INTO vl_bench SELECT i, (i::bigint * 7919) % 100000000000, (i % 10000000) / "
        "100.0, i / 1e7, 'Kim & Lee <' || (i % 1000) || '>', substr(" +
            note + ", 1, char_length(" + note +
            ") - i % 40), timestamp '2000-01-01' + i * interval '1.001 second', "
            "decode(md5(i::text), 'hex') FROM generate_series(0, " +
            std::to_string(kRows - 1) + ") AS i",
        false);
  } else if (provider == "MySQL") {
    Run(*db, "DROP TABLE IF EXISTS vl_bench", false);
    Run(*db,
        "CREATE TABLE vl_bench (id INT NOT NULL, qty BIGINT, price DOUBLE, rate DOUBLE, name "
        "VARCHAR(40), note VARCHAR(400), stamp DATETIME(3), tag VARBINARY(16)) ENGINE=InnoDB",
        false);
    // seq_0_to_N is a table of the MariaDB sequence engine. seq * 1001000 microseconds matches the
    // 1.001 s step of the other servers.
    Run(*db,
        "INSERT INTO vl_bench SELECT seq, (seq * 7919) % 100000000000, (seq % 10000000) / 100.0, "
        "seq / 1e7, CONCAT('Kim & Lee <', seq % 1000, '>'), LEFT(" +
            note + ", CHAR_LENGTH(" + note +
            ") - seq % 40), TIMESTAMPADD(MICROSECOND, seq * 1001000, '2000-01-01'), "
            "UNHEX(MD5(seq)) FROM seq_0_to_" +
            std::to_string(kRows - 1),
        false);
  } else {
    // RECREATE TABLE drops any existing table and creates it again in one statement, so it needs
    // no IF EXISTS.
    Run(*db,
        "RECREATE TABLE vl_bench (id INTEGER NOT NULL, qty BIGINT, price DOUBLE PRECISION, rate "
        "DOUBLE PRECISION, name VARCHAR(40), note VARCHAR(400), stamp TIMESTAMP, tag VARCHAR(16) "
        "CHARACTER SET OCTETS)",
        false);
    // The tag is the decimal form of i followed by the alphabet, cut to 16 bytes. For example i =
    // 42 gives "42abcdefghijklmn", so Firebird's tags differ from the md5 bytes the other servers
    // store.
    FbExecute("EXECUTE BLOCK AS DECLARE i INTEGER = 0; BEGIN WHILE (i < " + std::to_string(kRows) +
              ") DO BEGIN INSERT INTO vl_bench VALUES (:i, MOD(CAST(:i AS BIGINT) * 7919, "
              "100000000000), MOD(:i, 10000000) / 100.0, :i / 1e7, 'Kim & Lee <' || MOD(:i, 1000) "
              "|| '>', LEFT(" +
              note + ", CHAR_LENGTH(" + note +
              ") - MOD(:i, 40)), DATEADD(:i * 1001 MILLISECOND TO TIMESTAMP '2000-01-01'), "
              "CAST(LEFT(CAST(:i AS VARCHAR(12)) || 'abcdefghijklmnop', 16) AS VARCHAR(16) "
              "CHARACTER SET OCTETS)); i = i + 1; END END");
  }
  // After a build the count is checked once more, and a shortfall aborts the whole program rather
  // than letting it time a partial table.
  if (Run(*db, "SELECT COUNT(*) FROM vl_bench", true) != std::to_string(kRows)) {
    std::fprintf(stderr, "vl_bench on %s was not filled\n", AProvider);
    std::abort();
  }
}

void Report(benchmark::State& state, std::size_t ABytes) {
  // The byte count is the one from the last iteration. It is the packet size for Fetch, or the
  // copied column bytes for the direct loops.
  state.counters["bytes"] = static_cast<double>(ABytes);
  state.counters["rows"] = kRows;
}

// (b) Fetch producing the packet.
void FetchPacket(benchmark::State& state, const char* AProvider) {
  // The table is built before the timing loop, and the connection is opened once, so neither
  // counts towards the measured time.
  EnsureTable(AProvider);
  auto db = velmora::CreateVLDatabase(Param(AProvider));
  db->Connect();
  std::size_t bytes = 0;
  for (auto _ : state) {
    velmora::TBytes packet;
    std::string error;
    std::int32_t cxt = 0;
    db->SetSQLText(kQuery);
    const std::int32_t n = db->Fetch(packet, error, cxt);
    // A row count other than kRows marks the benchmark as failed. When Fetch left no error text,
    // the reason given is "row count".
    if (n != kRows) state.SkipWithError(error.empty() ? "row count" : error.c_str());
    bytes = packet.size();
  }
  Report(state, bytes);
}

// (a) libpq: one query, every value's text appended to one buffer.
void BM_PostgreSQL_Direct(benchmark::State& state) {
  EnsureTable("PostgreSQL");
  const std::string conninfo = "host=127.0.0.1 port=" + std::to_string(PgPort()) +
                               " dbname=" + DbName() + " user=" + User() +
                               " password=" + Password() + " client_encoding=UTF8";
  PGconn* c = PQconnectdb(conninfo.c_str());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string buffer;
    // All eight arguments after the query ask for no parameters and text results. libpq holds the
    // whole result in client memory before the copy loop starts.
    PGresult* r = PQexecParams(c, kQuery, 0, nullptr, nullptr, nullptr, nullptr, 0);
    const int rows = PQntuples(r), cols = PQnfields(r);
    for (int i = 0; i < rows; ++i)
      for (int k = 0; k < cols; ++k)
        buffer.append(PQgetvalue(r, i, k), static_cast<std::size_t>(PQgetlength(r, i, k)));
    PQclear(r);
    bytes = buffer.size();
    benchmark::DoNotOptimize(buffer.data());
  }
  PQfinish(c);
  Report(state, bytes);
}

void BM_PostgreSQL_Fetch(benchmark::State& state) {
  FetchPacket(state, "PostgreSQL");
}

// (a) Connector/C: the text protocol streaming row by row (mysql_use_result).
void BM_MariaDB_Direct(benchmark::State& state) {
  EnsureTable("MySQL");
  MYSQL* c = mysql_init(nullptr);
  mysql_options(c, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (!mysql_real_connect(c, "127.0.0.1", User().c_str(), Password().c_str(), DbName().c_str(),
                          static_cast<unsigned>(MyPort()), nullptr, 0))
    state.SkipWithError(mysql_error(c));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string buffer;
    mysql_real_query(c, kQuery, std::strlen(kQuery));
    // mysql_use_result streams rows from the server as they are fetched, instead of buffering the
    // whole result in the client.
    MYSQL_RES* res = mysql_use_result(c);
    const unsigned cols = mysql_num_fields(res);
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      const unsigned long* len = mysql_fetch_lengths(res);
      for (unsigned k = 0; k < cols; ++k)
        if (row[k]) buffer.append(row[k], len[k]);
    }
    mysql_free_result(res);
    bytes = buffer.size();
    benchmark::DoNotOptimize(buffer.data());
  }
  mysql_close(c);
  Report(state, bytes);
}

void BM_MariaDB_Fetch(benchmark::State& state) {
  FetchPacket(state, "MySQL");
}

// (a) fbclient: one cursor, every column's bytes as the client hands them over.
void BM_Firebird_Direct(benchmark::State& state) {
  EnsureTable("InterBase");
  ISC_STATUS_ARRAY st{};
  isc_db_handle db = FbAttach();
  if (db == 0) state.SkipWithError("attach failed");
  // The transaction is read-only and read-committed, with record versions and no wait for locks.
  static const char tpb[] = {isc_tpb_version3, isc_tpb_read, isc_tpb_read_committed,
                             isc_tpb_rec_version, isc_tpb_nowait};
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string buffer;
    isc_tr_handle tr = 0;
    isc_start_transaction(st, &tr, 1, &db, sizeof tpb, tpb);
    isc_stmt_handle stmt = 0;
    isc_dsql_allocate_statement(st, &db, &stmt);
    std::vector<char> mem(XSQLDA_LENGTH(8));
    auto* out = reinterpret_cast<XSQLDA*>(mem.data());
    out->version = SQLDA_VERSION1;
    // There are exactly 8 slots, one per column of kQuery.
    out->sqln = 8;
    isc_dsql_prepare(st, &tr, &stmt, 0, kQuery, 3, out);
    std::vector<std::vector<char>> data(8);
    std::vector<short> ind(8);
    for (int k = 0; k < out->sqld; ++k) {
      // Two extra bytes leave room for the length prefix of VARYING columns.
      data[static_cast<std::size_t>(k)].resize(static_cast<std::size_t>(out->sqlvar[k].sqllen) + 2);
      out->sqlvar[k].sqldata = data[static_cast<std::size_t>(k)].data();
      out->sqlvar[k].sqlind = &ind[static_cast<std::size_t>(k)];
    }
    isc_dsql_execute(st, &tr, &stmt, SQLDA_VERSION1, nullptr);
    while (isc_dsql_fetch(st, &stmt, SQLDA_VERSION1, out) == 0) {
      for (int k = 0; k < out->sqld; ++k) {
        const XSQLVAR& v = out->sqlvar[k];
        // The low bit of sqltype marks a nullable column, and a negative indicator marks a NULL in
        // this row. Such a value adds no bytes.
        if ((v.sqltype & 1) && *v.sqlind < 0) continue;
        // A VARYING value starts with its length in 2 host-order bytes, and only that many bytes
        // of text follow. Fixed-size types are copied whole at sqllen bytes.
        if ((v.sqltype & ~1) == SQL_VARYING) {
          std::uint16_t len;
          std::memcpy(&len, v.sqldata, 2);
          buffer.append(v.sqldata + 2, len);
        } else {
          buffer.append(v.sqldata, static_cast<std::size_t>(v.sqllen));
        }
      }
    }
    isc_dsql_free_statement(st, &stmt, DSQL_drop);
    isc_commit_transaction(st, &tr);
    bytes = buffer.size();
    benchmark::DoNotOptimize(buffer.data());
  }
  isc_detach_database(st, &db);
  Report(state, bytes);
}

void BM_Firebird_Fetch(benchmark::State& state) {
  FetchPacket(state, "InterBase");
}

}  // namespace

// Each benchmark runs exactly 3 timed iterations, and each iteration reads all kRows rows.
BENCHMARK(BM_PostgreSQL_Direct)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PostgreSQL_Fetch)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MariaDB_Direct)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MariaDB_Fetch)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Firebird_Direct)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Firebird_Fetch)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
