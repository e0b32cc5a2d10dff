// velmora3-client as a real process: argument errors, exit codes, the requests each command
// sends and what it prints.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "client/cli.h"
#include "client/client.h"
#include "scriptedpeer.h"
#include "tests/support/process.h"

namespace velmora {
namespace {

using test::BinPath;
using test::Bytes;
using test::RunProcess;
using test::TScriptedPeer;

// Resolved once, for every test in this file.
const std::string kClient = BinPath("velmora3-client");

// Two rows: the second has no NAME, and the NAME "A&B" is escaped in the XML.
const std::string kPacket =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><DATAPACKET Version="2.0">)"
    R"(<METADATA><FIELDS><FIELD attrname="ID" fieldtype="int" required="true" WIDTH="0"/>)"
    R"(<FIELD attrname="NAME" fieldtype="string" required="false" WIDTH="20"/>)"
    R"(</FIELDS><PARAMS LCID="0"/></METADATA><ROWDATA>)"
    R"(<ROW ID="7" NAME="A&amp;B"/><ROW ID="8" /></ROWDATA></DATAPACKET>)";

// Points the client at the scripted peer's port on the loopback address.
std::vector<std::string> Args(int APort, std::initializer_list<std::string> ARest) {
  std::vector<std::string> a{kClient, "--host", "127.0.0.1", "--port", std::to_string(APort)};
  a.insert(a.end(), ARest);
  return a;
}

// Each case must fail before printing anything on standard output, with exit 2 and a message on
// standard error.
TEST(ClientCli, UsageErrorsExitWith2) {
  const std::vector<std::vector<std::string>> cases = {
      {"bogus"},
      {"query"},
      {"--port", "0", "ping"},
      {"--port", "x", "ping"},
      {"query", "SELECT 1", "--param", "int:x"},
      {"query", "SELECT 1", "--param", "nosuch:1"},
      {"query", "SELECT 1", "--format", "json"},
      {"--user", "kim", "ping"},  // no terminal and no --password-stdin
      {"--password-stdin", "ping"},
      {"exec", " ; "},
      {"put", "a.txt", "/nonexistent/file"},
      {"get"},
      {"ping", "extra"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{kClient};
    args.insert(args.end(), c.begin(), c.end());
    SCOPED_TRACE(args[1]);
    const auto r = RunProcess(args);
    EXPECT_EQ(r.ExitCode, 2) << r.Err;
    EXPECT_FALSE(r.Err.empty());
    EXPECT_TRUE(r.Out.empty()) << r.Out;
  }
  const auto help = RunProcess({kClient, "--help"});
  EXPECT_EQ(help.ExitCode, 0);
  EXPECT_NE(help.Out.find("Usage"), std::string::npos);
}

TEST(ClientCli, ConnectionRefusedExitsWith2) {
  int port;
  {
    // The peer goes out of scope before the client process starts, so that port is most likely
    // closed when the client tries it.
    TScriptedPeer closed({}, TBytes{});
    port = closed.Port();
    TVLClient c;
    try {
      TVLClientOptions o;
      o.Host = "127.0.0.1";
      o.Port = port;
      o.ConnectTimeoutMs = o.IoTimeoutMs = 1000;
      c.Connect(o);
    } catch (...) {
    }
  }
  const auto r = RunProcess(Args(port, {"ping"}));
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_NE(r.Err.find("Cannot connect"), std::string::npos) << r.Err;
}

// Select, login and a query with a parameter: the requests in order and the CSV printed.
TEST(ClientCli, QueryWithLogin) {
  TScriptedPeer peer({{EncodeReply('S', 0, {})},
                      {EncodeReply('K', 1, Bytes(kPacket))},
                      {EncodeReply('O', 2, Bytes(kPacket))}});
  const std::string sql = "SELECT ID, NAME FROM T WHERE ID = :ID";
  const auto r =
      RunProcess(Args(peer.Port(), {"--conn", "DEMO", "--user", "kim", "--password-stdin", "query",
                                    sql, "--param", "int:7", "--format", "csv"}),
                 "s3cr;et\n");
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  // The CSV uses CRLF line ends. The missing NAME prints empty, and &amp; is unescaped.
  EXPECT_EQ(r.Out, "ID,NAME\r\n7,A&B\r\n8,\r\n");
  const auto req = peer.Requests();
  ASSERT_EQ(req.size(), 3u);
  EXPECT_EQ(req[0].Command, 'S');
  // \x03 separates the connection ID from a database, which is empty here; compare "\x03other.db"
  // when --db is given.
  EXPECT_EQ(req[0].Payload, Bytes("DEMO\x03"));
  EXPECT_EQ(req[1].Command, 'K');
  EXPECT_EQ(req[1].Payload, Bytes("\x03kim\x03s3cr;et"));
  EXPECT_EQ(req[2].Command, 'O');
  EXPECT_EQ(req[2].Payload, EncodeOpen({sql, {ParamInteger(7)}}));
}

TEST(ClientCli, ServerErrorExitsWith1) {
  TScriptedPeer peer({{EncodeReply('E', -1, Bytes("접근이 허용되지 않았습니다!"))}});
  const auto r = RunProcess(Args(peer.Port(), {"clients"}));
  EXPECT_EQ(r.ExitCode, 1);
  // The server's error code and message are printed as they came, with exit 1.
  EXPECT_EQ(r.Err, "error -1: 접근이 허용되지 않았습니다!\n");
  EXPECT_EQ(peer.Requests().at(0).Command, 'L');  // no S or K without --conn/--user
}

TEST(ClientCli, ExecSplitsStatements) {
  TScriptedPeer peer(
      {{EncodeReply('S', 0, {})}, {EncodeReply('X', 2, Bytes({1, 0, 0, 0, 0, 0, 0, 0}))}});
  const auto r =
      RunProcess(Args(peer.Port(), {"--db", "other.db", "exec", "INSERT INTO T VALUES ('a;b');",
                                    "-- c;\n", "DELETE FROM T"}));
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  // The X reply carries one 4-byte little-endian count per statement, here 1 and 0.
  EXPECT_EQ(r.Out, "statement 1: 1 row affected\nstatement 2: 0 rows affected\n");
  const auto req = peer.Requests();
  ASSERT_EQ(req.size(), 2u);
  EXPECT_EQ(req[0].Payload, Bytes("\x03other.db"));
  EXPECT_EQ(req[1].Payload,
            EncodeExec({{"INSERT INTO T VALUES ('a;b')", {}}, {"-- c;\n\nDELETE FROM T", {}}}));
}

TEST(ClientCli, FilesBothWays) {
  // The process ID in the folder name keeps parallel test runs apart.
  const auto dir =
      std::filesystem::temp_directory_path() / ("velmora-cli-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const TBytes content = Bytes({0, 3, 0xFF, '\n', 'x'});
  {
    TScriptedPeer peer({{EncodeReply('G', 0, content)}});
    const auto out = (dir / "got.bin").string();
    // The remote name is sent as given, backslash included.
    const auto r = RunProcess(Args(peer.Port(), {"get", "sub\\a.bin", "-o", out}));
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    std::ifstream f(out, std::ios::binary);
    EXPECT_EQ(TBytes(std::istreambuf_iterator<char>(f), {}), content);
    EXPECT_EQ(peer.Requests().at(0).Payload, Bytes("sub\\a.bin"));
  }
  {
    TScriptedPeer peer({{EncodeReply('G', 0, content)}});
    // Without -o the bytes go to standard output unchanged, including 0 and 0xFF.
    const auto r = RunProcess(Args(peer.Port(), {"get", "a.bin"}));
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(r.Out, std::string(content.begin(), content.end()));
  }
  {
    const auto in = (dir / "send.bin").string();
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()),
               static_cast<std::streamsize>(content.size()));
    TScriptedPeer peer({{EncodeReply('P', 0, {})}});
    const auto r = RunProcess(Args(peer.Port(), {"put", "b.bin", in}));
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    // The put payload is the remote name, \x03, and then the raw file content.
    TBytes expected = Bytes("b.bin\x03");
    expected.insert(expected.end(), content.begin(), content.end());
    EXPECT_EQ(peer.Requests().at(0).Payload, expected);
  }
  std::filesystem::remove_all(dir);
}

// Interactive mode with piped input: SELECT-like lines go as O, others as X; an error reply is
// shown and the session goes on; \q ends it.
TEST(ClientCli, InteractiveLines) {
  TScriptedPeer peer({{EncodeReply('S', 0, {})},
                      {EncodeReply('O', 2, Bytes(kPacket))},
                      {EncodeReply('E', 19, Bytes("no such table: X"))},
                      {EncodeReply('X', 1, Bytes({2, 0, 0, 0}))},
                      {EncodeReply('V', 0, Bytes("3.1"))}});
  // Requests sent: S, then O for the select without its ';' and leading spaces, X for DELETE
  // (answered by the error), X for UPDATE, and V with "app". The blank line sends nothing, and \q
  // stops before the last line.
  const auto r = RunProcess(Args(peer.Port(), {}),
                            "  select * from t;\nDELETE FROM X\n\nUPDATE T SET A = 1;\n"
                            "\\version app\n\\q\nSELECT never\n");
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  // Number columns are right-aligned and the missing value prints NULL.
  EXPECT_EQ(r.Out,
            "ID | NAME\n"
            "---+-----\n"
            " 7 | A&B\n"
            " 8 | NULL\n"
            "(2 rows)\n"
            "2 rows affected\n"
            "3.1\n");
  EXPECT_EQ(r.Err, "error 19: no such table: X\n");
  const auto req = peer.Requests();
  ASSERT_EQ(req.size(), 5u);
  EXPECT_EQ(req[1].Payload, EncodeOpen({"select * from t", {}}));
  EXPECT_EQ(req[3].Payload, EncodeExec({{"UPDATE T SET A = 1", {}}}));
  EXPECT_EQ(req[4].Payload, Bytes("app"));
}

TEST(ClientCli, InteractiveLockedOut) {
  TScriptedPeer peer({{EncodeReply('S', 0, {})},
                      {EncodeReply('e', -1, Bytes("다른 사용자에 의해 접속이 차단되었습니다!"))}});
  // A lowercase 'e' reply ends the session with exit 1, so the second SELECT is never sent.
  const auto r = RunProcess(Args(peer.Port(), {}), "SELECT 1\nSELECT 2\n");
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_NE(r.Err.find("error -1 (locked out"), std::string::npos) << r.Err;
  EXPECT_EQ(peer.Requests().size(), 2u);
}

TEST(ClientCli, XmlFormatAndTimeout) {
  {
    TScriptedPeer peer({{EncodeReply('S', 0, {})}, {EncodeReply('O', 2, Bytes(kPacket))}});
    const auto r = RunProcess(Args(peer.Port(), {"query", "SELECT 1", "--format", "xml"}));
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(r.Out, kPacket + "\n");  // the packet exactly as received
  }
  {
    // An empty scripted reply means the peer never answers, and the 0.3 s timeout turns that into
    // exit 2.
    TScriptedPeer peer({{TBytes{}}});  // never answers
    const auto r = RunProcess(Args(peer.Port(), {"--timeout", "0.3", "ping"}));
    EXPECT_EQ(r.ExitCode, 2);
    EXPECT_NE(r.Err.find("Timed out"), std::string::npos) << r.Err;
  }
}

TEST(ClientCli, SplitAndClassify) {
  // Empty statements are dropped and each one is trimmed.
  EXPECT_EQ(SplitStatements("a; b ;;c"), (std::vector<std::string>{"a", "b", "c"}));
  // Quotes of each kind and brackets hide ';'. A doubled '' stays inside the string.
  EXPECT_EQ(SplitStatements("x 'a;''b' \"c;\" [d;] `e;`; y"),
            (std::vector<std::string>{"x 'a;''b' \"c;\" [d;] `e;`", "y"}));
  // A ';' inside a block comment or after -- on the same line does not split, but one after the
  // line break does.
  EXPECT_EQ(SplitStatements("a /* ; */ b -- ;\n; c"),
            (std::vector<std::string>{"a /* ; */ b -- ;", "c"}));
  // An unclosed quote keeps the rest of the text as one statement.
  EXPECT_EQ(SplitStatements("'open;"), (std::vector<std::string>{"'open;"}));
  EXPECT_TRUE(SplitStatements(" ; \n ").empty());
  for (const char* q : {"SELECT 1", " select 1", "(SELECT 1)", "-- c\nWITH x AS (SELECT 1) SELECT",
                        "/* c */ values (1)", "PRAGMA table_info(t)", "explain select 1"})
    EXPECT_TRUE(IsQueryStatement(q)) << q;
  // SELECTED shows that only the whole word counts. Empty text and text that is only a comment are
  // not queries.
  for (const char* x : {"INSERT INTO t VALUES (1)", "UPDATE t SET a = 1", "SELECTED", "",
                        "-- only a comment", "CREATE TABLE t (a)"})
    EXPECT_FALSE(IsQueryStatement(x)) << x;
}

}  // namespace
}  // namespace velmora
