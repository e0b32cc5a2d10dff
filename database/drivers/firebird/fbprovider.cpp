/*
 * Implements a database provider over the Firebird/InterBase client API (ibase.h), for connections
 * built from settings and for IBX-style parameter lines. TFbConnection attaches with a parameter
 * buffer built from those lines and owns the one transaction handle. It decides whether a
 * statement runs in the caller's transaction or in one it starts and ends itself. TFbQuery
 * prepares a statement in its constructor, describes input and output through XSQLDA buffers and
 * fills parameters on Execute or Open. It turns each fetched row into TVLCell values whose views
 * point into per-column buffers. Text goes through a CP949 converter when the connection's
 * character set is KSC_5601.
 */
#include "database/drivers/firebird/fbprovider.h"

#include <ibase.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/codepage.h"
#include "common/error.h"
#include "database/fieldtype.h"
#include "database/vldatetime.h"

namespace velmora {

namespace {

constexpr short kDialect = 3;
// Segment size for writing blob parameters and reading blob columns. It fits the unsigned short
// length that the segment calls take, and Next keeps a buffer of this size on the stack.
constexpr unsigned short kSegment = 32768;
// Character set ids compared with the low byte of sqlsubtype: NONE is given to non-text parameters
// sent as text, and OCTETS marks columns and parameters whose bytes pass unchanged.
constexpr int kCharsetNone = 0, kCharsetOctets = 1;

// The day number of 1858-11-17, day 0 of ISC_DATE.
const std::int64_t kIscDay0 = DateToDayNumber(1858, 11, 17);

// The time of day of AStamp in ISC_TIME units (1/10000 s).
ISC_TIME IscTime(const TVLDateTimeParts& AStamp) {
  // Example: 13:05:07.250 gives ((13*60+5)*60+7)*10000 + 250*10 = 471072500; the milliseconds are
  // multiplied by 10 because one unit is 0.1 ms.
  return static_cast<ISC_TIME>(((AStamp.Hour * 60 + AStamp.Minute) * 60 + AStamp.Second) * 10000 +
                               AStamp.Millisecond * 10);
}

// Conversion between UTF-8 and an 8-bit Korean connection (KSC_5601, read and written as CP949,
// its superset). Characters CP949 lacks become "?"; bytes that are not CP949 become U+FFFD.
class TKscConv {
 public:
  // Both converters are checked here, so a missing iconv conversion fails at Connect, where the
  // converter is made, rather than on the first value.
  TKscConv() : FToServer("CP949", "UTF-8"), FFromServer("UTF-8", "CP949") {
    if (!FToServer.Valid() || !FFromServer.Valid())
      throw TVLError("InterBase: the CP949 conversion is not available (iconv)");
  }

  std::string ToServer(std::string_view AText) const { return FToServer.Convert(AText, "?"); }
  std::string FromServer(std::string_view AText) const {
    return FFromServer.Convert(AText, "\xEF\xBF\xBD");
  }

 private:
  TVLCharConverter FToServer, FFromServer;
};

struct TStatus {
  ISC_STATUS_ARRAY V{};
  bool Failed() const { return V[0] == 1 && V[1] != 0; }
};

class TFbConnection;

// Attaching and detaching are serialised across sessions: the client library initialises itself
// lazily on the first attachment and reads the process's user name with getpwuid, which is not
// thread-safe.
std::mutex& AttachMutex() {
  static std::mutex m;
  return m;
}

// The XSQLDA with room for n variables.
struct TSqlda {
  std::vector<std::uint8_t> Mem;
  XSQLDA* Get() { return reinterpret_cast<XSQLDA*>(Mem.data()); }
  // The count is raised to at least 1. assign zeroes every variable and drops any sqldata pointers
  // set before, so callers must set them again after a resize.
  void Resize(int n) {
    n = std::max(n, 1);
    Mem.assign(XSQLDA_LENGTH(n), 0);
    Get()->version = SQLDA_VERSION1;
    Get()->sqln = static_cast<ISC_SHORT>(n);
  }
};

// Decimal text of an integer scaled by 10^AScale (AScale <= 0).
std::string ScaledText(std::int64_t AValue, int AScale) {
  // Example: -12345 at scale -2 gives "-123.45"; 5 at scale -3 is padded to "0005" and gives
  // "0.005".
  const bool neg = AValue < 0;
  // Negating in unsigned arithmetic keeps the magnitude of the smallest int64 exact.
  std::uint64_t a =
      neg ? 0 - static_cast<std::uint64_t>(AValue) : static_cast<std::uint64_t>(AValue);
  std::string digits = std::to_string(a);
  const auto places = static_cast<std::size_t>(-AScale);
  if (places > 0) {
    if (digits.size() <= places) digits.insert(0, places - digits.size() + 1, '0');
    digits.insert(digits.size() - places, 1, '.');
  }
  return neg ? "-" + digits : digits;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Byte length of the first AChars characters, judged by lead bytes only; for "añb" and 2 it
// returns 3. A sequence cut off by the end of the text is clamped to the text's size.
std::size_t Utf8Prefix(std::string_view s, std::size_t AChars) {
  std::size_t i = 0, n = 0;
  while (i < s.size() && n < AChars) {
    const auto c = static_cast<unsigned char>(s[i]);
    i += c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    ++n;
  }
  return std::min(i, s.size());
}

// One prepared statement. It keeps a reference to its connection, which must outlive it, and uses
// the connection's transaction handle for every call.
class TFbQuery : public TVLProviderQuery {
 public:
  TFbQuery(TFbConnection& AConn, const TVLScannedSQL& ASQL);
  ~TFbQuery() override;
  void Bind(std::span<const TVLParamValue> AValues) override;
  std::int64_t Execute() override;
  void Open() override;
  std::span<const TVLColumn> Columns() const override { return FColumns; }
  bool Next(TVLCell* ACells) override;
  void Close() noexcept override;

 private:
  // Per output column: Data receives sqldata (sqllen plus 2 bytes), Ind receives the null
  // indicator, and Text holds the converted value that a cell's view points at until the next
  // fetch.
  struct TOutCol {
    std::vector<char> Data;
    short Ind = 0;
    std::string Text;  // converted or decoded value
  };
  void DescribeOutput();
  void PutParams();
  std::int64_t RowsAffected();

  TFbConnection& FConn;
  isc_stmt_handle FStmt = 0;
  int FType = 0;
  // Placeholder k takes FValues[FOccurrences[k]]; a placeholder without an entry, or with one
  // pointing past the values, is sent as NULL.
  std::vector<int> FOccurrences;
  TSqlda FIn, FOut;
  std::vector<TVLParamValue> FValues;  // bound values, by parameter index
  // Storage that the input XSQLDA's sqldata and sqlind point into; rebuilt by each PutParams and
  // kept until the next one.
  std::vector<std::string> FInData;
  std::vector<short> FInInd;
  std::vector<TVLColumn> FColumns;
  std::vector<TOutCol> FCols;
  bool FOpen = false;       // a cursor is open (or a singleton row is pending)
  bool FSingleton = false;  // EXECUTE PROCEDURE / RETURNING: one row from execute2
  bool FSingletonRead = false;
};

class TFbConnection : public TVLProvider {
 public:
  TFbConnection(bool AIBX, std::string ADatabaseName, std::vector<std::string> AParamLines)
      : FIBX(AIBX), FDatabaseName(std::move(ADatabaseName)), FParamLines(std::move(AParamLines)) {}
  ~TFbConnection() override { Disconnect(); }

  void Connect(const TVLConnSettings& ASettings) override {
    Disconnect();
    // For the non-IBX provider the database string comes from the settings: server "db1", port
    // 3050 and database "/data/x.fdb" give "db1/3050:/data/x.fdb", and without a server only the
    // database is used. UseUnicode "True" forces UTF8; otherwise the Charset option is used, or
    // UTF8 when it is empty.
    if (!FIBX) {
      FDatabaseName = ASettings.Server;
      if (ASettings.HasPort && ASettings.Port > 0)
        FDatabaseName += "/" + std::to_string(ASettings.Port);
      if (!FDatabaseName.empty()) FDatabaseName += ":";
      FDatabaseName += ASettings.Database;
      std::string charset =
          ASettings.Option("UseUnicode") == "True" ? "UTF8" : ASettings.Option("Charset");
      if (charset.empty()) charset = "UTF8";
      FParamLines = {"user_name=" + ASettings.UserName, "password=" + ASettings.Password,
                     "lc_ctype=" + charset};
    }
    // The parameter buffer is a version byte, then for each line an item byte, a length byte and
    // the value, hence the 255-byte limit below.
    std::string dpb(1, static_cast<char>(isc_dpb_version1));
    std::string charset = "NONE";
    for (const auto& line : FParamLines) {
      // A line without "=" is the key alone with an empty value; an unknown key raises before
      // anything is attached.
      const auto eq = line.find('=');
      const std::string key = line.substr(0, eq);
      const std::string value = eq == std::string::npos ? std::string() : line.substr(eq + 1);
      char item;
      if (key == "user_name")
        item = isc_dpb_user_name;
      else if (key == "password")
        item = isc_dpb_password;
      else if (key == "lc_ctype")
        item = isc_dpb_lc_ctype, charset = value;
      else if (key == "sql_role_name")
        item = isc_dpb_sql_role_name;
      else
        throw TVLError("Firebird: unknown connection parameter line \"" + line + "\"");
      std::string sent = value;
      if (item == isc_dpb_lc_ctype && Upper(value) == "UNICODE_FSS") {
        // UNICODE_FSS carries only the Basic Multilingual Plane: the server turns other
        // characters into surrogate halves encoded one by one (not UTF-8) on the way out and
        // misreads them on the way in. UTF8 is the same encoding for every other character and
        // carries all of them, so the connection asks for it.
        sent = "UTF8";
      }
      if (sent.size() > 255) throw TVLError("Firebird: connection parameter too long: " + key);
      dpb += item;
      dpb += static_cast<char>(sent.size());
      dpb += sent;
    }
    // The flags follow the configured character set, not the one sent, so UNICODE_FSS still sets
    // FFss while UTF8 is attached. BytesPerChar turns byte lengths into characters: a UTF8 column
    // with sqllen 40 becomes Size 10.
    const std::string upper = Upper(charset);
    FKsc.reset();
    // The converter is made only for KSC_5601; otherwise Ksc() returns null and text passes
    // unchanged.
    if (upper == "KSC_5601") FKsc = std::make_unique<TKscConv>();
    FUnicode = upper == "UTF8" || upper == "UNICODE_FSS";
    FFss = upper == "UNICODE_FSS";
    FBytesPerChar = FUnicode ? 4 : upper == "KSC_5601" ? 2 : 1;
    TStatus st;
    isc_db_handle db = 0;
    ISC_STATUS rc;
    {
      std::lock_guard lock(AttachMutex());
      rc =
          isc_attach_database(st.V, static_cast<short>(FDatabaseName.size()), FDatabaseName.c_str(),
                              &db, static_cast<short>(dpb.size()), dpb.data());
    }
    // FDB is set only after a successful attach, so Connected stays false on failure.
    if (rc) Raise(st);
    FDB = db;
  }

  // Rolls back any open transaction, the caller's included, and ignores every error; FDB is
  // cleared even when detaching fails.
  void Disconnect() noexcept override {
    if (FDB == 0) return;
    TStatus st;
    if (FTrans) isc_rollback_transaction(st.V, &FTrans);
    FTrans = 0;
    FUserTrans = false;
    {
      std::lock_guard lock(AttachMutex());
      isc_detach_database(st.V, &FDB);
    }
    FDB = 0;
  }

  bool Connected() const override { return FDB != 0; }
  bool Ping() noexcept override {
    if (FDB == 0) return false;
    TStatus st;
    return fb_ping(st.V, &FDB) == 0;
  }
  bool InTransaction() const override { return FTrans != 0 && FUserTrans; }

  void StartTransaction() override {
    if (FTrans == 0) Begin();
    FUserTrans = true;  // an automatic transaction in progress becomes the caller's
  }
  void Commit(bool ARetaining) override { End(true, ARetaining); }
  void Rollback(bool ARetaining) override { End(false, ARetaining); }

  std::unique_ptr<TVLProviderQuery> Prepare(const TVLScannedSQL& ASQL) override {
    if (FDB == 0) throw TVLError("Firebird: not connected");
    return std::make_unique<TFbQuery>(*this, ASQL);
  }

  // A transaction for a statement: the caller's, or one of its own (see the header).
  void EnsureTransaction() {
    if (FTrans != 0) return;
    Begin();
    // For IBX the transaction begun here counts as the caller's and stays open across statements
    // until Commit or Rollback; otherwise EndStatement ends it with the statement.
    FUserTrans = FIBX;
  }
  // Ends a statement's own transaction; the caller's stays. A failed commit (DDL that meets an
  // object in use, ...) rolls back and raises when ARaise, so a failure never passes as success.
  void EndStatement(bool AOk, bool ARaise = false) {
    if (FTrans == 0 || FUserTrans) return;
    TStatus st;
    // When the commit or rollback fails, a second rollback with its own status releases the handle
    // while st keeps the first error for Raise; FTrans is cleared before raising.
    if (AOk ? isc_commit_transaction(st.V, &FTrans) : isc_rollback_transaction(st.V, &FTrans)) {
      TStatus st2;
      isc_rollback_transaction(st2.V, &FTrans);
      FTrans = 0;
      if (ARaise && AOk) Raise(st);
    }
    FTrans = 0;
  }

  // fb_interpret advances p through the status vector one message at a time. The lines are joined
  // with line breaks, converted from CP949 on a Korean connection, and raised with V[1] as the
  // error code.
  [[noreturn]] void Raise(const TStatus& AStatus) const {
    std::string msg;
    char buf[1024];
    const ISC_STATUS* p = AStatus.V;
    while (fb_interpret(buf, sizeof buf, &p) > 0) {
      if (!msg.empty()) msg += '\n';
      msg += buf;
    }
    if (FKsc) msg = FKsc->FromServer(msg);
    throw TVLError(msg.empty() ? "Firebird: unknown error" : msg,
                   static_cast<std::int32_t>(AStatus.V[1]));
  }

  // fb_cancel_operation on the attachment: the running request fails with "operation was
  // cancelled" (335544794).
  void Cancel() noexcept override {
    if (FDB == 0) return;
    TStatus st;
    // A copy of the handle is passed, so the call cannot change FDB.
    isc_db_handle db = FDB;
    fb_cancel_operation(st.V, &db, fb_cancel_raise);
  }

  isc_db_handle* DB() { return &FDB; }
  isc_tr_handle* Trans() { return &FTrans; }
  const TKscConv* Ksc() const { return FKsc.get(); }
  int BytesPerChar() const { return FBytesPerChar; }
  // The connection exchanges UTF-8 (lc_ctype UTF8, or UNICODE_FSS, which is attached as UTF8).
  bool Unicode() const { return FUnicode; }
  // The configured lc_ctype is UNICODE_FSS (IBX with UseUnicode).
  bool Fss() const { return FFss; }
  bool IBX() const { return FIBX; }
  std::string ToServer(std::string_view s) const {
    return FKsc ? FKsc->ToServer(s) : std::string(s);
  }

 private:
  void Begin() {
    if (FDB == 0) throw TVLError("Firebird: not connected");
    // Read-write, read committed with record versions, no wait: a lock conflict fails at once
    // instead of blocking.
    static const char tpb[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_read_committed,
                               isc_tpb_rec_version, isc_tpb_nowait};
    TStatus st;
    isc_tr_handle tr = 0;
    if (isc_start_transaction(st.V, &tr, 1, &FDB, static_cast<unsigned short>(sizeof tpb), tpb))
      Raise(st);
    FTrans = tr;
  }
  void End(bool ACommit, bool ARetaining) {
    if (FTrans == 0) return;
    TStatus st;
    ISC_STATUS rc;
    if (ACommit)
      rc = ARetaining ? isc_commit_retaining(st.V, &FTrans) : isc_commit_transaction(st.V, &FTrans);
    else
      rc = ARetaining ? isc_rollback_retaining(st.V, &FTrans)
                      : isc_rollback_transaction(st.V, &FTrans);
    if (rc) Raise(st);
    // A retaining end keeps the same handle and ownership; a failed call raises before anything is
    // cleared.
    if (!ARetaining) {
      FTrans = 0;
      FUserTrans = false;
    }
  }

  bool FIBX;
  std::string FDatabaseName;
  std::vector<std::string> FParamLines;
  isc_db_handle FDB = 0;
  isc_tr_handle FTrans = 0;
  bool FUserTrans = false;
  std::unique_ptr<TKscConv> FKsc;
  int FBytesPerChar = 1;
  bool FUnicode = false;
  bool FFss = false;
};

TFbQuery::TFbQuery(TFbConnection& AConn, const TVLScannedSQL& ASQL)
    : FConn(AConn), FOccurrences(ASQL.Occurrences) {
  TStatus st;
  if (isc_dsql_allocate_statement(st.V, FConn.DB(), &FStmt)) FConn.Raise(st);
  try {
    // Preparing needs a transaction, so one is ensured before isc_dsql_prepare.
    FConn.EnsureTransaction();
    const std::string sql = FConn.ToServer(ASQL.NativeSQL);
    // The first try has room for 16 columns. When sqld reports more (say 20), the buffer is
    // resized to 20 and described again; parameters are described the same way below.
    FOut.Resize(16);
    if (isc_dsql_prepare(st.V, FConn.Trans(), &FStmt, 0, sql.c_str(), kDialect, FOut.Get()))
      FConn.Raise(st);
    if (FOut.Get()->sqld > FOut.Get()->sqln) {
      FOut.Resize(FOut.Get()->sqld);
      if (isc_dsql_describe(st.V, &FStmt, SQLDA_VERSION1, FOut.Get())) FConn.Raise(st);
    }
    FIn.Resize(16);
    if (isc_dsql_describe_bind(st.V, &FStmt, SQLDA_VERSION1, FIn.Get())) FConn.Raise(st);
    if (FIn.Get()->sqld > FIn.Get()->sqln) {
      FIn.Resize(FIn.Get()->sqld);
      if (isc_dsql_describe_bind(st.V, &FStmt, SQLDA_VERSION1, FIn.Get())) FConn.Raise(st);
    }
    const char items[] = {isc_info_sql_stmt_type};
    char info[16];
    if (isc_dsql_sql_info(st.V, &FStmt, sizeof items, items, sizeof info, info)) FConn.Raise(st);
    // The reply holds the item byte, a 2-byte little-endian length and a value of that length.
    if (info[0] == isc_info_sql_stmt_type) {
      const short len = static_cast<short>(isc_vax_integer(info + 1, 2));
      FType = static_cast<int>(isc_vax_integer(info + 3, len));
    }
  } catch (...) {
    // A failed prepare drops the statement and rolls back a transaction the statement owns; the
    // destructor does not run for a throwing constructor.
    isc_dsql_free_statement(st.V, &FStmt, DSQL_drop);
    FConn.EndStatement(false);
    throw;
  }
}

TFbQuery::~TFbQuery() {
  Close();
  TStatus st;
  if (FStmt) isc_dsql_free_statement(st.V, &FStmt, DSQL_drop);
}

void TFbQuery::Bind(std::span<const TVLParamValue> AValues) {
  FValues.assign(AValues.begin(), AValues.end());
}

// Fills the input XSQLDA from the bound values: each value goes in its own form (the server
// converts it to the parameter's type) or, for a blob parameter, as a new blob.
void TFbQuery::PutParams() {
  XSQLDA* in = FIn.Get();
  const int n = in->sqld;
  FInData.assign(static_cast<std::size_t>(n), std::string());
  FInInd.assign(static_cast<std::size_t>(n), 0);
  for (int i = 0; i < n; ++i) {
    XSQLVAR& v = in->sqlvar[i];
    const auto k = static_cast<std::size_t>(i);
    // The described type without the nullable flag (bit 0); every value below is sent with that
    // flag set, so its indicator applies.
    const int described = v.sqltype & ~1;
    std::string& d = FInData[k];
    v.sqlind = &FInInd[k];
    const std::size_t at =
        k < FOccurrences.size() ? static_cast<std::size_t>(FOccurrences[k]) : FValues.size();
    // A NULL keeps the described type and points sqldata at zeroed storage of at least 8 bytes,
    // with indicator -1.
    if (at >= FValues.size() || FValues[at].Kind == TVLValueKind::Null) {
      FInInd[k] = -1;
      v.sqltype = static_cast<short>(described | 1);
      d.assign(std::max<int>(v.sqllen, 8), '\0');
      v.sqldata = d.data();
      continue;
    }
    const TVLParamValue& p = FValues[at];
    // Text goes as SQL_TEXT. A text parameter keeps its character set in sqlsubtype, and any other
    // gets NONE. More than 32767 bytes raises, since sqllen is a short.
    auto setText = [&](std::string AText, bool AConvert) {
      d = AConvert ? FConn.ToServer(AText) : std::move(AText);
      v.sqltype = SQL_TEXT | 1;
      v.sqllen = static_cast<short>(std::min<std::size_t>(d.size(), 32767));
      if (d.size() > 32767) throw TVLError("Firebird: a text parameter is limited to 32767 bytes");
      v.sqlsubtype =
          described == SQL_TEXT || described == SQL_VARYING ? v.sqlsubtype : kCharsetNone;
      v.sqlscale = 0;
    };
    // An INT64 with a scale: Currency passes Int with scale -4, so 123450 reaches the server as
    // 12.3450.
    auto setInt = [&](std::int64_t AValue, short AScale) {
      d.assign(8, '\0');
      std::memcpy(d.data(), &AValue, 8);
      v.sqltype = SQL_INT64 | 1;
      v.sqllen = 8;
      v.sqlscale = AScale;
      v.sqlsubtype = 0;
    };
    if (described == SQL_BLOB) {
      // Text and decimal values go into a text blob (subtype 1) through the connection's
      // conversion and into other blobs unchanged; bytes are never converted.
      std::string bytes = p.Kind == TVLValueKind::Blob ? p.Bytes
                          : p.Kind == TVLValueKind::Text || p.Kind == TVLValueKind::Decimal
                              ? (v.sqlsubtype == 1 ? FConn.ToServer(p.Bytes) : p.Bytes)
                              : std::string();
      if (p.Kind != TVLValueKind::Blob && p.Kind != TVLValueKind::Text &&
          p.Kind != TVLValueKind::Decimal)
        throw TVLError("Firebird: parameter " + std::to_string(at) +
                       " is a blob; only text and bytes can be stored in it");
      TStatus st;
      isc_blob_handle blob = 0;
      ISC_QUAD id{};
      // The blob is created in the statement's transaction and written in segments of up to 32768
      // bytes: 70000 bytes take 32768, 32768 and 4464. A failed write cancels the blob before
      // raising; the parameter then carries the blob id.
      if (isc_create_blob2(st.V, FConn.DB(), FConn.Trans(), &blob, &id, 0, nullptr))
        FConn.Raise(st);
      for (std::size_t off = 0; off < bytes.size(); off += kSegment) {
        const auto len =
            static_cast<unsigned short>(std::min<std::size_t>(kSegment, bytes.size() - off));
        if (isc_put_segment(st.V, &blob, len, bytes.data() + off)) {
          TStatus st2;
          isc_cancel_blob(st2.V, &blob);
          FConn.Raise(st);
        }
      }
      if (isc_close_blob(st.V, &blob)) FConn.Raise(st);
      d.assign(sizeof id, '\0');
      std::memcpy(d.data(), &id, sizeof id);
      v.sqltype = SQL_BLOB | 1;
      v.sqllen = sizeof id;
      v.sqldata = d.data();
      continue;
    }
    switch (p.Kind) {
      case TVLValueKind::Integer:
        setInt(p.Int, 0);
        break;
      case TVLValueKind::Boolean:
        // A native BOOLEAN is sent only when the parameter is described as one; otherwise 0 or 1
        // goes as an integer for the server to convert.
        if (described == SQL_BOOLEAN) {
          d.assign(1, p.Int ? 1 : 0);
          v.sqltype = SQL_BOOLEAN | 1;
          v.sqllen = 1;
        } else {
          setInt(p.Int ? 1 : 0, 0);
        }
        break;
      case TVLValueKind::Currency:
        setInt(p.Int, -4);
        break;
      case TVLValueKind::Float:
        d.assign(8, '\0');
        std::memcpy(d.data(), &p.Float, 8);
        v.sqltype = SQL_DOUBLE | 1;
        v.sqllen = 8;
        v.sqlscale = 0;
        break;
      case TVLValueKind::Text:  // into a CHARACTER SET OCTETS parameter: the bytes unchanged
        setText(p.Bytes, !((described == SQL_TEXT || described == SQL_VARYING) &&
                           (v.sqlsubtype & 0xFF) == kCharsetOctets));
        break;
      case TVLValueKind::Decimal:
        setText(p.Bytes, false);
        break;
      case TVLValueKind::Blob:  // bytes into a text parameter: as they are
        setText(p.Bytes, false);
        break;
      case TVLValueKind::Date: {
        // Days since 1858-11-17: 1858-11-18 is 1.
        const auto day = static_cast<ISC_DATE>(
            DateToDayNumber(p.Stamp.Year, p.Stamp.Month, p.Stamp.Day) - kIscDay0);
        d.assign(sizeof day, '\0');
        std::memcpy(d.data(), &day, sizeof day);
        v.sqltype = SQL_TYPE_DATE | 1;
        v.sqllen = sizeof day;
        v.sqlscale = 0;
        break;
      }
      case TVLValueKind::Time: {
        const auto t = IscTime(p.Stamp);
        d.assign(sizeof t, '\0');
        std::memcpy(d.data(), &t, sizeof t);
        v.sqltype = SQL_TYPE_TIME | 1;
        v.sqllen = sizeof t;
        v.sqlscale = 0;
        break;
      }
      default: {  // DateTime, TimeStamp (an offset is dropped: values are local time)
        ISC_TIMESTAMP ts;
        ts.timestamp_date = static_cast<ISC_DATE>(
            DateToDayNumber(p.Stamp.Year, p.Stamp.Month, p.Stamp.Day) - kIscDay0);
        ts.timestamp_time = IscTime(p.Stamp);
        d.assign(sizeof ts, '\0');
        std::memcpy(d.data(), &ts, sizeof ts);
        v.sqltype = SQL_TIMESTAMP | 1;
        v.sqllen = sizeof ts;
        v.sqlscale = 0;
        break;
      }
    }
    // An empty text still gets one byte, so sqldata never points at an empty buffer.
    if (d.empty()) d.push_back('\0');
    v.sqldata = d.data();
  }
}

std::int64_t TFbQuery::RowsAffected() {
  const char items[] = {isc_info_sql_records};
  char buf[128];
  TStatus st;
  if (isc_dsql_sql_info(st.V, &FStmt, sizeof items, items, sizeof buf, buf)) FConn.Raise(st);
  if (buf[0] != isc_info_sql_records) return 0;
  std::int64_t n = 0;
  // Skips the item byte and the 2-byte length of the whole answer. Each entry after it is an item
  // byte, a 2-byte length and a count; only insert, update and delete counts are summed, not
  // selected rows.
  const char* p = buf + 3;
  while (p < buf + sizeof buf && *p != isc_info_end) {
    const char item = *p++;
    const short len = static_cast<short>(isc_vax_integer(p, 2));
    p += 2;
    const ISC_LONG count = isc_vax_integer(p, len);
    p += len;
    if (item == isc_info_req_insert_count || item == isc_info_req_update_count ||
        item == isc_info_req_delete_count)
      n += count;
  }
  return n;
}

std::int64_t TFbQuery::Execute() {
  // Closing first ends a cursor left open by Open, together with its transaction.
  Close();
  try {
    FConn.EnsureTransaction();
    PutParams();
    TStatus st;
    // EXECUTE PROCEDURE returns its outputs through execute2 into FOut, which DescribeOutput must
    // set up first.
    if (FType == isc_info_sql_stmt_exec_procedure) {
      DescribeOutput();
      if (isc_dsql_execute2(st.V, FConn.Trans(), &FStmt, SQLDA_VERSION1, FIn.Get(), FOut.Get()))
        FConn.Raise(st);
    } else {
      if (isc_dsql_execute(st.V, FConn.Trans(), &FStmt, SQLDA_VERSION1, FIn.Get())) FConn.Raise(st);
    }
    const std::int64_t n = RowsAffected();
    // A select run here only opens a cursor, which is closed at once.
    if (FType == isc_info_sql_stmt_select || FType == isc_info_sql_stmt_select_for_upd)
      isc_dsql_free_statement(st.V, &FStmt, DSQL_close);
    // ARaise makes a failed commit of the statement's own transaction raise instead of returning
    // the count.
    FConn.EndStatement(true, /*ARaise=*/true);
    return n;
  } catch (...) {
    // Any failure rolls back a transaction the statement owns; the caller's stays open.
    FConn.EndStatement(false);
    throw;
  }
}

void TFbQuery::DescribeOutput() {
  XSQLDA* out = FOut.Get();
  const int n = out->sqld;
  FColumns.assign(static_cast<std::size_t>(n), TVLColumn{});
  FCols.assign(static_cast<std::size_t>(n), TOutCol{});
  // IBX: wide with UNICODE_FSS; "InterBase": with UTF8.
  const bool wide = FConn.IBX() ? FConn.Fss() : FConn.Unicode() && !FConn.Fss();
  const std::uint8_t text = wide ? ftWideString : ftString;
  const std::uint8_t memo = wide ? ftWideMemo : ftMemo;
  for (int i = 0; i < n; ++i) {
    XSQLVAR& v = out->sqlvar[i];
    TVLColumn& c = FColumns[static_cast<std::size_t>(i)];
    TOutCol& o = FCols[static_cast<std::size_t>(i)];
    std::string name(v.aliasname, static_cast<std::size_t>(v.aliasname_length));
    c.Name = FConn.Ksc() ? FConn.Ksc()->FromServer(name) : name;
    // Bit 0 of sqltype is the nullable flag; a clear bit means NOT NULL.
    c.Required = (v.sqltype & 1) == 0;
    const int type = v.sqltype & ~1;
    const bool octets = (v.sqlsubtype & 0xFF) == kCharsetOctets;
    switch (type) {
      case SQL_SHORT:
      case SQL_LONG:
      case SQL_INT64:
        // Scaled integers become BCD up to 4 places and FMTBcd beyond, with Size holding the
        // places; Next hands their values over as text through ScaledText.
        if (v.sqlscale < 0) {
          c.DataType = -v.sqlscale <= 4 ? ftBCD : ftFMTBcd;
          c.Size = -v.sqlscale;
        } else {
          c.DataType = type == SQL_SHORT ? ftSmallint : type == SQL_LONG ? ftInteger : ftLargeint;
        }
        break;
      case SQL_FLOAT:
      case SQL_DOUBLE:
      case SQL_D_FLOAT:
        c.DataType = ftFloat;
        break;
      case SQL_BOOLEAN:
        c.DataType = ftBoolean;
        break;
      case SQL_TYPE_DATE:
        c.DataType = ftDate;
        break;
      case SQL_TYPE_TIME:
        c.DataType = ftTime;
        break;
      case SQL_TIMESTAMP:
        c.DataType = ftDateTime;
        break;
      case SQL_TEXT:
        // Text in CHARACTER SET OCTETS reads as a blob of raw bytes.
        if (octets) {
          c.DataType = ftBlob;
        } else {
          c.DataType = text;
          c.FixedChar = true;
          c.Size = v.sqllen / FConn.BytesPerChar();
        }
        break;
      case SQL_VARYING:
        if (octets) {
          c.DataType = ftBlob;
        } else {
          c.DataType = text;
          c.Size = v.sqllen / FConn.BytesPerChar();
        }
        break;
      case SQL_BLOB:
        // Blob subtype 1 is text (a memo); any other subtype is raw bytes.
        c.DataType = v.sqlsubtype == 1 ? memo : std::uint8_t{ftBlob};
        break;
      default:  // arrays and others: not readable here
        c.DataType = memo;
        break;
    }
    // Two bytes more than sqllen leave room for a VARYING value's length prefix.
    o.Data.assign(static_cast<std::size_t>(std::max<short>(v.sqllen, 0)) + 2, '\0');
    v.sqldata = o.Data.data();
    v.sqlind = &o.Ind;
    if (type == SQL_NULL || type == SQL_ARRAY) v.sqltype = static_cast<short>(type | 1);
  }
}

void TFbQuery::Open() {
  Close();
  try {
    FConn.EnsureTransaction();
    PutParams();
    DescribeOutput();
    TStatus st;
    // EXECUTE PROCEDURE yields one row straight from execute2. With no outputs, FSingletonRead is
    // set at once, so the first Next ends.
    FSingleton = FType == isc_info_sql_stmt_exec_procedure;
    if (FSingleton) {
      if (isc_dsql_execute2(st.V, FConn.Trans(), &FStmt, SQLDA_VERSION1, FIn.Get(), FOut.Get()))
        FConn.Raise(st);
      FSingletonRead = FOut.Get()->sqld == 0;
    } else if (isc_dsql_execute(st.V, FConn.Trans(), &FStmt, SQLDA_VERSION1, FIn.Get())) {
      FConn.Raise(st);
    }
    // FOpen is set only once execution has succeeded, so a failed Open leaves nothing to close.
    FOpen = true;
  } catch (...) {
    FConn.EndStatement(false);
    throw;
  }
}

bool TFbQuery::Next(TVLCell* ACells) {
  if (!FOpen) return false;
  TStatus st;
  // At the end the statement's own transaction commits here, where a failure can be raised.
  auto atEnd = [&] {
    if (!FSingleton) isc_dsql_free_statement(st.V, &FStmt, DSQL_close);
    FOpen = false;
    FConn.EndStatement(true, /*ARaise=*/true);
    return false;
  };
  if (FSingleton) {
    if (FSingletonRead) return atEnd();
    FSingletonRead = true;
  } else if (FOut.Get()->sqld == 0) {
    return atEnd();
  } else {
    const ISC_STATUS rc = isc_dsql_fetch(st.V, &FStmt, SQLDA_VERSION1, FOut.Get());
    // The return value 100 ends the rows; any other non-zero value raises.
    if (rc == 100) return atEnd();
    if (rc) FConn.Raise(st);
  }
  XSQLDA* out = FOut.Get();
  const TKscConv* ksc = FConn.Ksc();
  for (int i = 0; i < out->sqld; ++i) {
    XSQLVAR& v = out->sqlvar[i];
    // ACells must hold one cell per output column; views set below point into o.Data or o.Text and
    // stay valid until the next call.
    TVLCell& c = ACells[i];
    TOutCol& o = FCols[static_cast<std::size_t>(i)];
    const TVLColumn& col = FColumns[static_cast<std::size_t>(i)];
    if ((v.sqltype & 1) && o.Ind < 0) {
      c.Kind = TVLCellKind::Null;
      continue;
    }
    const char* p = o.Data.data();
    const int type = v.sqltype & ~1;
    switch (type) {
      case SQL_SHORT:
      case SQL_LONG:
      case SQL_INT64: {
        std::int64_t x;
        if (type == SQL_SHORT) {
          std::int16_t s;
          std::memcpy(&s, p, 2);
          x = s;
        } else if (type == SQL_LONG) {
          std::int32_t l;
          std::memcpy(&l, p, 4);
          x = l;
        } else {
          std::memcpy(&x, p, 8);
        }
        if (v.sqlscale < 0) {
          o.Text = ScaledText(x, v.sqlscale);
          c.Kind = TVLCellKind::Text;
          c.Bytes = o.Text;
        } else {
          c.Kind = TVLCellKind::Integer;
          c.Int = x;
        }
        break;
      }
      case SQL_FLOAT: {
        float f;
        std::memcpy(&f, p, 4);
        c.Kind = TVLCellKind::Float;
        c.Float = f;
        break;
      }
      case SQL_DOUBLE:
      case SQL_D_FLOAT:
        c.Kind = TVLCellKind::Float;
        std::memcpy(&c.Float, p, 8);
        break;
      case SQL_BOOLEAN:
        c.Kind = TVLCellKind::Integer;
        c.Int = p[0] != 0;
        break;
      case SQL_TYPE_DATE: {
        ISC_DATE d;
        std::memcpy(&d, p, sizeof d);
        c.Kind = TVLCellKind::Date;
        c.Int = kIscDay0 + d;
        break;
      }
      case SQL_TYPE_TIME: {
        ISC_TIME t;
        std::memcpy(&t, p, sizeof t);
        c.Kind = TVLCellKind::Time;
        // ISC_TIME counts 0.1 ms, so dividing by 10 gives milliseconds since midnight.
        c.Int = t / 10;
        break;
      }
      case SQL_TIMESTAMP: {
        ISC_TIMESTAMP ts;
        std::memcpy(&ts, p, sizeof ts);
        c.Kind = TVLCellKind::DateTime;
        // Example: date value 1 at 01:00 gives (kIscDay0 + 1) * kMsPerDay + 3600000.
        c.Int = (kIscDay0 + ts.timestamp_date) * kMsPerDay + ts.timestamp_time / 10;
        break;
      }
      case SQL_TEXT:
      case SQL_VARYING: {
        std::string_view bytes;
        if (type == SQL_TEXT) {
          bytes = std::string_view(p, static_cast<std::size_t>(v.sqllen));
        } else {
          std::uint16_t len;
          // A VARYING value is a 2-byte length followed by the bytes; the length is capped at
          // sqllen.
          std::memcpy(&len, p, 2);
          bytes = std::string_view(p + 2,
                                   std::min<std::size_t>(len, static_cast<std::size_t>(v.sqllen)));
        }
        if (col.DataType == ftBlob) {
          c.Kind = TVLCellKind::Blob;
          c.Bytes = bytes;
          break;
        }
        // KSC text is converted to UTF-8 before the character count below is applied.
        if (ksc) {
          o.Text = ksc->FromServer(bytes);
          bytes = o.Text;
        }
        if (type == SQL_TEXT) {
          // The server pads to the column's byte length; cut at its length in characters, and
          // for "InterBase" also the blanks that pad the value.
          bytes = bytes.substr(0, Utf8Prefix(bytes, static_cast<std::size_t>(col.Size)));
          if (!FConn.IBX())
            while (!bytes.empty() && bytes.back() == ' ') bytes.remove_suffix(1);
        }
        c.Kind = TVLCellKind::Text;
        c.Bytes = bytes;
        break;
      }
      case SQL_BLOB: {
        ISC_QUAD id;
        std::memcpy(&id, p, sizeof id);
        isc_blob_handle blob = 0;
        // The whole blob is read into o.Text in the statement's transaction. isc_segment means
        // only part of a segment came back and reading goes on; isc_segstr_eof ends it; any other
        // status closes the blob and raises.
        if (isc_open_blob2(st.V, FConn.DB(), FConn.Trans(), &blob, &id, 0, nullptr))
          FConn.Raise(st);
        o.Text.clear();
        char seg[kSegment];
        for (;;) {
          unsigned short got = 0;
          const ISC_STATUS rc = isc_get_segment(st.V, &blob, &got, kSegment, seg);
          if (rc != 0 && rc != isc_segment) {
            if (rc == isc_segstr_eof) break;
            TStatus st2;
            isc_close_blob(st2.V, &blob);
            FConn.Raise(st);
          }
          o.Text.append(seg, got);
        }
        // A failing close is ignored; only text blobs then go through the CP949 conversion.
        isc_close_blob(st.V, &blob);
        if (v.sqlsubtype == 1 && ksc) o.Text = ksc->FromServer(o.Text);
        c.Kind = v.sqlsubtype == 1 ? TVLCellKind::Text : TVLCellKind::Blob;
        c.Bytes = o.Text;
        break;
      }
      default:
        c.Kind = TVLCellKind::Null;
        break;
    }
  }
  return true;
}

void TFbQuery::Close() noexcept {
  // Ends a cursor that was read only partly; the statement's own transaction commits without
  // raising, since Close is noexcept.
  if (!FOpen) return;
  FOpen = false;
  TStatus st;
  if (!FSingleton) isc_dsql_free_statement(st.V, &FStmt, DSQL_close);
  FConn.EndStatement(true);
}

}  // namespace

std::unique_ptr<TVLProvider> NewInterBaseProvider() {
  return std::make_unique<TFbConnection>(false, std::string(), std::vector<std::string>());
}

std::unique_ptr<TVLProvider> NewIBXConnection(const std::string& ADatabaseName,
                                              const std::vector<std::string>& AParamLines) {
  return std::make_unique<TFbConnection>(true, ADatabaseName, AParamLines);
}

}  // namespace velmora
