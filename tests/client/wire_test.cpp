// Frame encoding vectors and the client's command exchange, over a real loopback socket.
#include <gtest/gtest.h>

#include <memory>

#include "client/client.h"
#include "common/error.h"
#include "scriptedpeer.h"

namespace velmora {
namespace {

using test::Bytes;
using test::TScriptedPeer;

TEST(ClientWire, WorkedFrames) {
  // `V` with an empty payload.
  EXPECT_EQ(EncodeRequest('V', {}), Bytes({1, 0, 0, 0, 0, 0, 0, 0, 0x53}));

  // The greeting, both ways.
  const TBytes greeting = Bytes({5, 0, 0, 0, 0, 0, 0, 0, 0x79, 0xFF, 0xFF, 0xFF, 0xFF});
  EXPECT_EQ(EncodeReply('C', 0, {}), greeting);
  const TVLReply g = DecodeReply(greeting);
  EXPECT_EQ(g.Code, 'C');
  EXPECT_EQ(g.Value, 0);
  EXPECT_TRUE(g.Payload.empty());

  // `E`, value -1, text "abc": payload shifts 6, 7, then 1 again.
  const TBytes error = Bytes({8, 0, 0, 0, 0, 0, 0, 0, 0x75, 0, 0, 0, 0, 0xA7, 0xCE, 0x39});
  EXPECT_EQ(EncodeReply('E', -1, Bytes("abc")), error);
  const TVLReply e = DecodeReply(error);
  EXPECT_EQ(e.Code, 'E');
  EXPECT_EQ(e.Value, -1);
  EXPECT_EQ(e.Text(), "abc");

  // A frame whose length field disagrees with its size is refused.
  TBytes bad = greeting;
  bad[0] = 6;
  EXPECT_THROW(DecodeReply(bad), TVLError);
}

TEST(ClientWire, WorkedOpenRequest) {
  const std::string sql = "SELECT NAME FROM EMP WHERE ID = :ID";
  ASSERT_EQ(sql.size(), 35u);
  const TBytes payload = EncodeOpen({sql, {ParamInteger(7)}});
  TBytes expected = Bytes({0x23, 0, 0, 0});
  expected.insert(expected.end(), sql.begin(), sql.end());
  for (int b : {1, 0, 0, 0, 3, 4, 0, 0, 0, 7, 0, 0, 0})
    expected.push_back(static_cast<std::uint8_t>(b));
  ASSERT_EQ(payload.size(), 52u);
  EXPECT_EQ(payload, expected);

  TBytes frame = EncodeRequest('O', payload);
  ASSERT_EQ(frame.size(), 8u + 53u);
  EXPECT_EQ(frame[0], 53);
  for (int i = 1; i < 8; ++i) EXPECT_EQ(frame[static_cast<std::size_t>(i)], 0);
  // The body is scrambled from its first byte: unscrambling it alone gives 'O' + payload.
  TBytes body(frame.begin() + 8, frame.end());
  ScrambleBytes(body, false, 0);
  EXPECT_EQ(body[0], 'O');
  EXPECT_EQ(TBytes(body.begin() + 1, body.end()), payload);

  // A batch is the records back to back; no statements is an empty payload.
  EXPECT_TRUE(EncodeExec({}).empty());
  const TBytes two = EncodeExec({{"A", {}}, {"B", {ParamNull(TFieldType::ftInteger)}}});
  EXPECT_EQ(two,
            Bytes({1, 0, 0, 0, 'A', 0, 0, 0, 0, 1, 0, 0, 0, 'B', 1, 0, 0, 0, 3, 1, 0, 0, 0, 0}));
}

TEST(ClientWire, FieldsRefuseTheSeparator) {
  EXPECT_EQ(JoinFields({{"a", "G1"}, {"b", ""}, {"c", "pw"}}), Bytes("G1\x03\x03pw"));
  try {
    JoinFields({{"password", "pa\x03ss"}});
    FAIL() << "no error";
  } catch (const TVLError& e) {
    EXPECT_NE(std::string(e.what()).find("password"), std::string::npos);
  }
}

TVLClientOptions Loopback(int APort, int AIoTimeoutMs = 10000) {
  TVLClientOptions o;
  o.Host = "127.0.0.1";
  o.Port = APort;
  o.IoTimeoutMs = AIoTimeoutMs;
  return o;
}

const std::string kPacket =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><DATAPACKET Version="2.0">)"
    R"(<METADATA><FIELDS><FIELD attrname="ID" fieldtype="int" required="true" WIDTH="0"/>)"
    R"(</FIELDS><PARAMS LCID="0"/></METADATA><ROWDATA><ROW ID="1"/></ROWDATA></DATAPACKET>)";

// Every command once: the request payloads the client sends and the results it returns.
TEST(ClientSession, EveryCommand) {
  TBytes file = Bytes({0x00, 0x03, 0xFF, 'x'});
  TScriptedPeer peer({
      {EncodeReply('D', 0, {})},
      {EncodeReply('S', 0, {})},
      {EncodeReply('K', 1, Bytes(kPacket))},
      {EncodeReply('O', 1, Bytes(kPacket))},
      {EncodeReply('X', 2, Bytes({3, 0, 0, 0, 1, 0, 0, 0}))},
      {EncodeReply('V', 0, Bytes("1.0.0"))},
      {EncodeReply('G', 0, file)},
      {EncodeReply('P', 0, {})},
      {EncodeReply('L', 1, Bytes(kPacket))},
  });
  TVLClient c;
  c.Connect(Loopback(peer.Port()));
  c.Ping();
  c.Select("DEMO", "other.db");
  const auto login = c.Login("G1", "kim", "p'w");
  EXPECT_EQ(login.RowCount, 1);
  EXPECT_EQ(login.Packet, kPacket);
  const TVLStatement st{"SELECT * FROM T WHERE ID = :ID", {ParamInteger(1)}};
  EXPECT_EQ(c.Open(st).RowCount, 1);
  const std::vector<TVLStatement> batch{{"UPDATE A SET X = 1", {}}, {"DELETE FROM B", {}}};
  EXPECT_EQ(c.Exec(batch), (std::vector<std::int32_t>{3, 1}));
  EXPECT_EQ(c.Version("o'k\x03"), "1.0.0");
  EXPECT_EQ(c.GetFile("sub\\a.bin"), file);
  c.PutFile("sub\\b.bin", file);
  EXPECT_EQ(c.Clients().RowCount, 1);
  EXPECT_FALSE(c.LastErrorReply());
  c.Close();

  const auto req = peer.Requests();
  ASSERT_EQ(req.size(), 9u);
  const std::string letters = {req[0].Command, req[1].Command, req[2].Command,
                               req[3].Command, req[4].Command, req[5].Command,
                               req[6].Command, req[7].Command, req[8].Command};
  EXPECT_EQ(letters, "DSKOXVGPL");
  EXPECT_TRUE(req[0].Payload.empty());
  EXPECT_EQ(req[1].Payload, Bytes("DEMO\x03other.db"));
  EXPECT_EQ(req[2].Payload, Bytes("G1\x03kim\x03p'w"));
  EXPECT_EQ(req[3].Payload, EncodeOpen(st));
  EXPECT_EQ(req[4].Payload, EncodeExec(batch));
  EXPECT_EQ(req[5].Payload, Bytes("o'k\x03"));  // V is not split into fields
  EXPECT_EQ(req[6].Payload, Bytes("sub\\a.bin"));
  TBytes put = Bytes("sub\\b.bin\x03");
  put.insert(put.end(), file.begin(), file.end());
  EXPECT_EQ(req[7].Payload, put);
  EXPECT_TRUE(req[8].Payload.empty());
}

// `E` keeps the connection usable; `e` marks the client locked out and closes it.
TEST(ClientSession, ErrorReplies) {
  const std::string denied = "접근이 허용되지 않았습니다!";
  const std::string locked = "다른 사용자에 의해 접속이 차단되었습니다!";
  TScriptedPeer peer({
      {EncodeReply('E', -1, Bytes(denied))},
      {EncodeReply('D', 0, {})},
      {EncodeReply('e', -1, Bytes(locked))},
  });
  TVLClient c;
  c.Connect(Loopback(peer.Port()));
  try {
    c.Open("SELECT 1");
    FAIL() << "no error";
  } catch (const TVLError& e) {
    EXPECT_EQ(e.what(), denied);
    EXPECT_EQ(e.ErrorNo(), -1);
    ASSERT_TRUE(c.LastErrorReply());
    EXPECT_EQ(c.LastErrorReply()->Code, 'E');
    EXPECT_EQ(c.LastErrorReply()->Text, denied);
  }
  EXPECT_TRUE(c.Connected());
  EXPECT_FALSE(c.Locked());
  c.Ping();
  EXPECT_FALSE(c.LastErrorReply());  // cleared by the successful call
  try {
    c.Exec({{"DELETE FROM T", {}}});
    FAIL() << "no error";
  } catch (const TVLError& e) {
    EXPECT_EQ(e.what(), locked);
    EXPECT_EQ(e.ErrorNo(), -1);
    ASSERT_TRUE(c.LastErrorReply());
    EXPECT_EQ(c.LastErrorReply()->Code, 'e');
  }
  EXPECT_TRUE(c.Locked());
  EXPECT_FALSE(c.Connected());
  EXPECT_THROW(c.Ping(), TVLError);
}

// Replies a correct server never sends: each raises TVLError without an error reply, closes
// the connection, and never allocates what a bogus length announces.
TEST(ClientSession, ProtocolFaults) {
  auto frameWithLength = [](std::int64_t ALength) {
    TBytes f(8);
    std::memcpy(f.data(), &ALength, 8);
    for (int i = 0; i < 5; ++i) f.push_back(0xFF);
    return f;
  };
  TBytes truncated = EncodeReply('O', 1, Bytes(kPacket));
  truncated.resize(truncated.size() - 10);
  const struct {
    const char* Name;
    TScriptedPeer::TStep Step;
  } cases[] = {
      {"length below 5", {frameWithLength(3)}},
      {"negative length", {frameWithLength(-1)}},
      {"length above 2 GiB", {frameWithLength(std::int64_t{1} << 40)}},
      {"length announcing more than arrives", {frameWithLength(1 << 30), true}},
      {"closed mid-reply", {truncated, true}},
      {"wrong reply code", {EncodeReply('S', 0, {})}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Name);
    TScriptedPeer peer({tc.Step});
    TVLClient c;
    c.Connect(Loopback(peer.Port()));
    EXPECT_THROW(c.Ping(), TVLError);
    EXPECT_FALSE(c.LastErrorReply());
    EXPECT_FALSE(c.Connected());
  }
}

TEST(ClientSession, Greetings) {
  {
    TScriptedPeer peer({}, EncodeReply('E', 7, Bytes("no slot")));
    TVLClient c;
    try {
      c.Connect(Loopback(peer.Port()));
      FAIL() << "no error";
    } catch (const TVLError& e) {
      EXPECT_STREQ(e.what(), "no slot");
      EXPECT_EQ(e.ErrorNo(), 7);
      EXPECT_TRUE(c.LastErrorReply());
    }
    EXPECT_FALSE(c.Connected());
  }
  {
    TScriptedPeer peer({}, EncodeReply('D', 0, {}));
    TVLClient c;
    EXPECT_THROW(c.Connect(Loopback(peer.Port())), TVLError);
    EXPECT_FALSE(c.Connected());
  }
  {
    // A server that closes without a byte (the connection limit) is a connection failure.
    TScriptedPeer peer({}, TBytes{});
    TVLClient c;
    EXPECT_THROW(c.Connect(Loopback(peer.Port())), TVLError);
  }
}

// Replies arriving byte by byte, and ones larger than the receive buffer and than the pieces a
// payload is unscrambled in (1 MiB), come out whole.
TEST(ClientSession, FragmentedAndLargeReplies) {
  TBytes big(300 * 1024);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7 + 3);
  TBytes huge((2 << 20) + 12345);
  for (std::size_t i = 0; i < huge.size(); ++i)
    huge[i] = static_cast<std::uint8_t>(i * 13 + i / 251);
  TScriptedPeer peer({
      {EncodeReply('X', 2, Bytes({3, 0, 0, 0, 1, 0, 0, 0})), false, true},
      {EncodeReply('G', 0, big)},
      {EncodeReply('G', 0, huge)},
      {EncodeReply('D', 0, {}), false, true},
  });
  TVLClient c;
  c.Connect(Loopback(peer.Port()));
  EXPECT_EQ(c.Exec({{"A", {}}, {"B", {}}}), (std::vector<std::int32_t>{3, 1}));
  EXPECT_EQ(c.GetFile("big.bin"), big);
  EXPECT_TRUE(c.GetFile("huge.bin") == huge);
  c.Ping();
}

TEST(ClientSession, ExecCountsMustMatch) {
  TScriptedPeer peer({{EncodeReply('X', 2, Bytes({3, 0, 0, 0}))}, {EncodeReply('D', 0, {})}});
  TVLClient c;
  c.Connect(Loopback(peer.Port()));
  EXPECT_THROW(c.Exec({{"A", {}}, {"B", {}}}), TVLError);
  c.Ping();  // the reply was read whole, so the connection is still in step
}

TEST(ClientSession, IoTimeout) {
  TScriptedPeer peer({{TBytes{}}});  // reads the request, never answers
  TVLClient c;
  c.Connect(Loopback(peer.Port(), 200));
  try {
    c.Ping();
    FAIL() << "no error";
  } catch (const TVLError& e) {
    EXPECT_NE(std::string(e.what()).find("Timed out"), std::string::npos);
  }
  EXPECT_FALSE(c.Connected());
}

// Host names resolve to IPv4 and IPv6 addresses; the first address that answers is used.
TEST(ClientSession, HostNamesAndIPv6) {
  {
    TScriptedPeer peer({{EncodeReply('D', 0, {})}});
    TVLClient c;
    TVLClientOptions o = Loopback(peer.Port());
    o.Host = "localhost";  // may try ::1 first, where nobody listens
    c.Connect(o);
    c.Ping();
  }
  std::unique_ptr<TScriptedPeer> peer6;
  try {
    peer6 = std::make_unique<TScriptedPeer>(
        std::vector<TScriptedPeer::TStep>{{EncodeReply('D', 0, {})}}, EncodeReply('C', 0, {}),
        true);
  } catch (const std::exception&) {
    GTEST_SKIP() << "no IPv6 loopback on this machine";
  }
  TVLClient c;
  TVLClientOptions o = Loopback(peer6->Port());
  o.Host = "::1";
  c.Connect(o);
  c.Ping();
}

TEST(ClientSession, ConnectFailures) {
  TVLClient c;
  TVLClientOptions o;
  o.Host = "no-such-host.invalid";
  EXPECT_THROW(c.Connect(o), TVLError);
  o.Host = "127.0.0.1";
  o.Port = 0;
  EXPECT_THROW(c.Connect(o), TVLError);
  // A port nobody listens on: take one from a socket that is closed again.
  int port;
  {
    TScriptedPeer peer({}, TBytes{});
    port = peer.Port();
    TVLClient drain;
    EXPECT_THROW(drain.Connect(Loopback(port)), TVLError);
  }
  o.Port = port;
  EXPECT_THROW(c.Connect(o), TVLError);
  EXPECT_FALSE(c.LastErrorReply());
}

}  // namespace
}  // namespace velmora
