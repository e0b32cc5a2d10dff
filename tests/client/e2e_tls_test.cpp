// TLS, the plain port's address list and login throttling against the real service: the
// certificates are made by openssl for each run, an independent client (Python's ssl module)
// speaks the protocol over TLS, and the client library checks what it must refuse.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "client/client.h"
#include "common/error.h"
#include "common/tls.h"
#include "tests/support/net.h"
#include "tests/support/process.h"
#include "tests/support/service.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test::BinPath;
using test::FreePort;
using test::RunProcess;

// A CA, a second CA nobody trusts, server certificates for localhost/127.0.0.1 (a second one
// for the reload, an expired one) and client certificates (valid, expired).
constexpr const char* kMakeCerts = R"(set -e
new() { openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout $1.key -out $1.csr -subj "/CN=$2" 2>/dev/null; }
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' > server.ext
printf 'extendedKeyUsage=clientAuth\n' > client.ext
for ca in ca other-ca; do
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout $ca.key \
    -out $ca.pem -days 30 -subj "/CN=Velmora test $ca" 2>/dev/null
done
sign() { openssl x509 -req -in $1.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 \
  -extfile $2 -out $1.pem 2>/dev/null; }
new server localhost && sign server server.ext
new server2 velmora-reloaded && sign server2 server.ext
new client client1 && sign client client.ext
mkdir -p db && : > db/index.txt && echo 1000 > db/serial
printf '[ca]\ndefault_ca=d\n[d]\ndatabase=db/index.txt\nnew_certs_dir=db\nserial=db/serial\ndefault_md=sha256\npolicy=p\n[p]\ncommonName=supplied\n' > ca.cnf
expire() { openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in $1.csr -out $1.pem \
  -startdate 20200101000000Z -enddate 20200201000000Z -extfile $2 -notext 2>/dev/null; }
new expired-server localhost && expire expired-server server.ext
new expired-client expired-client && expire expired-client client.ext
echo garbage > garbage.pem
)";

std::string ReadFile(const fs::path& AFile) {
  std::ifstream in(AFile, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class TLSE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    FCerts = fs::temp_directory_path() / ("velmora-tls-certs-" + std::to_string(::getpid()));
    fs::remove_all(FCerts);
    fs::create_directories(FCerts);
    const auto r = RunProcess({"/bin/sh", "-c", "cd '" + FCerts.string() + "' && " + kMakeCerts});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
  }
  static void TearDownTestSuite() { fs::remove_all(FCerts); }

  void SetUp() override {
    FHome = fs::temp_directory_path() / ("velmora-tls-" + std::to_string(::getpid()));
    fs::remove_all(FHome);
    fs::create_directories(FHome);
    if (!fs::exists("/usr/bin/sqlite3")) GTEST_SKIP() << "the sqlite3 program is not installed";
    const std::string db = (FHome / "t.db").string();
    ASSERT_EQ(RunProcess({"/usr/bin/sqlite3", db},
                         "CREATE TABLE users (grp_id TEXT, usr_id TEXT, passwd TEXT);"
                         "INSERT INTO users VALUES ('G1','kim','pw');")
                  .ExitCode,
              0);
    ASSERT_EQ(RunProcess({BinPath("velmora3-admin"), "--home", FHome.string(), "conn", "add",
                          "--id", "L", "--provider", "SQLite", "--database", db, "--login-sql",
                          "SELECT usr_id FROM users WHERE grp_id = :grp_id AND usr_id = :usr_id "
                          "AND passwd = :passwd"})
                  .ExitCode,
              0);
    // The service reads its certificate from its home, where the reload test replaces it.
    fs::copy_file(FCerts / "server.pem", FHome / "server.pem");
    fs::copy_file(FCerts / "server.key", FHome / "server.key");
    FPort = FreePort();
    do FTLSPort = FreePort();
    while (FTLSPort == FPort);
  }

  void TearDown() override {
    Stop();
    fs::remove_all(FHome);
  }

  // The fixture's settings with ALines ("Key=value") added or replacing them.
  void WriteSettings(const std::vector<std::string>& ALines) {
    std::vector<std::string> lines{"Port=" + std::to_string(FPort),
                                   "TLSPort=" + std::to_string(FTLSPort),
                                   "Default=L",
                                   "TLSCertFile=server.pem",
                                   "TLSKeyFile=server.key",
                                   "TLSCAFile=" + (FCerts / "ca.pem").string()};
    for (const auto& l : ALines) {
      const std::string key = l.substr(0, l.find('=') + 1);
      std::erase_if(lines, [&](const std::string& AOld) { return AOld.rfind(key, 0) == 0; });
      lines.push_back(l);
    }
    std::ofstream ini(FHome / "Velmora3.ini");
    ini << "[Setup]\n";
    for (const auto& l : lines) ini << l << "\n";
  }

  // Starts the service with the settings; fails the test when it does not answer.
  void Start(const std::vector<std::string>& ALines = {}) {
    WriteSettings(ALines);
    FService = std::make_unique<test::TServiceProcess>(FHome);
    ASSERT_TRUE(FService->WaitReady()) << FService->Stderr();
  }

  void Stop() {
    if (FService) {
      EXPECT_EQ(FService->Stop(), 0) << FService->Stderr();
    }
    FService.reset();
  }

  TVLClientOptions Plain() const {
    TVLClientOptions o;
    o.Host = "127.0.0.1";
    o.Port = FPort;
    o.IoTimeoutMs = 10000;
    return o;
  }

  TVLClientOptions TLS(const std::string& ACA = "ca.pem") const {
    TVLClientOptions o = Plain();
    o.Host = "localhost";
    o.Port = FTLSPort;
    o.TLS.Enabled = true;
    o.TLS.CAFile = (FCerts / ACA).string();
    return o;
  }

  // The text of the failure of a TLS connect and ping; "" when it worked.
  static std::string TryTLS(const TVLClientOptions& AOptions) {
    try {
      TVLClient c;
      c.Connect(AOptions);
      c.Ping();
      return {};
    } catch (const TVLError& e) {
      return e.what();
    }
  }

  // Subject of the certificate a new TLS connection is shown.
  std::string ServerSubject() {
    TVLClient c;
    c.Connect(TLS());
    return c.TLS()->PeerSubject();
  }

  std::string Logs() {
    std::string all;
    if (fs::exists(FHome / "Log"))
      for (const auto& f : fs::directory_iterator(FHome / "Log")) all += ReadFile(f.path());
    return all;
  }

  // Waits until the log holds ANeedle ACount times.
  bool WaitLog(const std::string& ANeedle, int ACount = 1) {
    for (int i = 0; i < 100; ++i) {
      const std::string log = Logs();
      int n = 0;
      for (auto p = log.find(ANeedle); p != std::string::npos; p = log.find(ANeedle, p + 1)) ++n;
      if (n >= ACount) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // The independent client (tls_peer.py) with its arguments.
  static test::TProcessResult Python(const std::vector<std::string>& AArgs) {
    std::vector<std::string> args{"/usr/bin/env", "python3",
                                  std::string(VELMORA_SOURCE_DIR) + "/tests/client/tls_peer.py"};
    args.insert(args.end(), AArgs.begin(), AArgs.end());
    return RunProcess(args);
  }

  static inline fs::path FCerts;
  fs::path FHome;
  int FPort = 0, FTLSPort = 0;
  std::unique_ptr<test::TServiceProcess> FService;
};

TEST_F(TLSE2E, IndependentClientSpeaksTheProtocolOverTLS) {
  Start();
  const auto session = Python({"session", std::to_string(FTLSPort), (FCerts / "ca.pem").string()});
  ASSERT_EQ(session.ExitCode, 0) << session.Err;
  EXPECT_EQ(session.Out.rfind("OK TLSv1.3 1 ", 0), 0u) << session.Out;
  EXPECT_NE(session.Out.find("kim"), std::string::npos) << session.Out;
  EXPECT_TRUE(WaitLog("Connected! (TLSv1.3"));

  // TLS 1.0 and 1.1 are refused by the service itself.
  for (const char* old : {"tls1.0", "tls1.1"}) {
    const auto r = Python({old, std::to_string(FTLSPort), (FCerts / "ca.pem").string()});
    EXPECT_EQ(r.Out.rfind("REFUSED", 0), 0u) << old << ": " << r.Out << r.Err;
  }
  EXPECT_TRUE(WaitLog("TLS Refused!", 2));
  EXPECT_NE(Logs().find("unsupported protocol"), std::string::npos) << Logs();

  // velmora3-client over TLS: the same session as on the plain port.
  const auto cli = RunProcess(
      {BinPath("velmora3-client"), "--host", "localhost", "--port", std::to_string(FTLSPort),
       "--tls", "--tls-ca", (FCerts / "ca.pem").string(), "--user", "kim", "--group", "G1",
       "--password-stdin", "query", "SELECT 'over tls' AS t"},
      "pw\n");
  EXPECT_EQ(cli.ExitCode, 0) << cli.Err;
  EXPECT_NE(cli.Out.find("over tls"), std::string::npos) << cli.Out;

  // The settings file written by this test is readable by others: one warning at the start; the
  // connection list (written by velmora3-admin) is not.
  const std::string log = Logs();
  EXPECT_NE(log.find("Security Warning!"), std::string::npos);
  EXPECT_NE(log.find("Velmora3.ini can be read by other users"), std::string::npos);
  EXPECT_EQ(log.find("Velmora3.dat can be read"), std::string::npos);
}

// Data packets of many pieces (small ones joined into records, large ones written as they are)
// arrive over TLS exactly as on the plain port: a few hundred bytes, about 100 KiB and about
// 3 MiB.
TEST_F(TLSE2E, DataPacketsArriveWholeOverTLS) {
  Start();
  const auto open = [this](bool ATLS, int ARows) {
    TVLClient c;
    c.Connect(ATLS ? TLS() : Plain());
    c.Select("");
    c.Login("G1", "kim", "pw");
    return c
        .Open("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
              std::to_string(ARows) + ") SELECT x, printf('%.40c', 'y') AS t FROM c")
        .Packet;
  };
  for (int rows : {3, 1500, 45000}) {
    SCOPED_TRACE(rows);
    const std::string plain = open(false, rows);
    const std::string tls = open(true, rows);
    EXPECT_GT(plain.size(), static_cast<std::size_t>(rows) * 40);
    EXPECT_EQ(tls.size(), plain.size());
    EXPECT_TRUE(tls == plain);
  }
}

TEST_F(TLSE2E, ClientRefusesWrongCAOrName) {
  Start();
  struct TCase {
    const char* Name;
    std::string CA, Host, ServerName;
    bool Insecure;
    const char* Error;  // nullptr: accepted
  };
  const TCase cases[] = {
      {"right CA, host name", "ca.pem", "localhost", "", false, nullptr},
      {"right CA, address", "ca.pem", "127.0.0.1", "", false, nullptr},
      {"CA nobody trusts", "other-ca.pem", "localhost", "", false, "not accepted"},
      {"system store", "", "localhost", "", false, "not accepted"},
      {"address not in the certificate", "ca.pem", "127.0.0.2", "", false, "not accepted"},
      {"name not in the certificate", "ca.pem", "localhost", "db.example.org", false,
       "not accepted"},
      {"opt-out accepts anything", "other-ca.pem", "127.0.0.2", "", true, nullptr},
  };
  for (const TCase& c : cases) {
    TVLClientOptions o = TLS();
    o.TLS.CAFile = c.CA.empty() ? "" : (FCerts / c.CA).string();
    o.Host = c.Host;
    o.TLS.ServerName = c.ServerName;
    o.TLS.InsecureSkipVerify = c.Insecure;
    const std::string error = TryTLS(o);
    if (c.Error)
      EXPECT_NE(error.find(c.Error), std::string::npos) << c.Name << ": " << error;
    else
      EXPECT_EQ(error, "") << c.Name;
  }
  // The plain port does not speak TLS, and the TLS port no plain frames.
  TVLClientOptions wrongPort = TLS();
  wrongPort.Port = FPort;
  EXPECT_NE(TryTLS(wrongPort), "");
  TVLClientOptions plainOnTLS = Plain();
  plainOnTLS.Port = FTLSPort;
  plainOnTLS.IoTimeoutMs = 3000;
  EXPECT_NE(TryTLS(plainOnTLS), "");

  const auto cli = RunProcess({BinPath("velmora3-client"), "--host", "localhost", "--port",
                               std::to_string(FTLSPort), "--tls", "--tls-ca",
                               (FCerts / "other-ca.pem").string(), "ping"});
  EXPECT_EQ(cli.ExitCode, 2);
  EXPECT_NE(cli.Err.find("not accepted"), std::string::npos) << cli.Err;
}

TEST_F(TLSE2E, RequiredClientCertificate) {
  Start({"TLSClientCert=require"});
  const auto noCert = Python({"nocert", std::to_string(FTLSPort), (FCerts / "ca.pem").string()});
  EXPECT_EQ(noCert.Out.rfind("REFUSED", 0), 0u) << noCert.Out << noCert.Err;
  EXPECT_NE(TryTLS(TLS()), "");

  TVLClientOptions withCert = TLS();
  withCert.TLS.CertFile = (FCerts / "client.pem").string();
  withCert.TLS.KeyFile = (FCerts / "client.key").string();
  EXPECT_EQ(TryTLS(withCert), "");
  EXPECT_TRUE(WaitLog("client CN=client1"));

  TVLClientOptions expired = withCert;
  expired.TLS.CertFile = (FCerts / "expired-client.pem").string();
  expired.TLS.KeyFile = (FCerts / "expired-client.key").string();
  EXPECT_NE(TryTLS(expired), "");
  EXPECT_TRUE(WaitLog("client certificate was not accepted (certificate has expired)")) << Logs();
  EXPECT_EQ(Logs().find("client CN=expired-client"), std::string::npos);
}

TEST_F(TLSE2E, SighupSwapsCertificateWhileSessionsStay) {
  Start();
  TVLClient session;
  session.Connect(TLS());
  session.Select("");
  session.Login("G1", "kim", "pw");
  EXPECT_NE(ServerSubject().find("CN=localhost"), std::string::npos);

  const auto swap = [this](const char* AName) {
    fs::copy_file(FCerts / (std::string(AName) + ".pem"), FHome / "server.pem",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(FCerts / (std::string(AName) + ".key"), FHome / "server.key",
                  fs::copy_options::overwrite_existing);
    ::kill(FService->Pid(), SIGHUP);
  };
  swap("server2");
  ASSERT_TRUE(WaitLog("TLS Reloaded!"));
  EXPECT_NE(ServerSubject().find("CN=velmora-reloaded"), std::string::npos);
  EXPECT_NO_THROW(session.Ping());

  // A broken file keeps the certificate in use.
  fs::copy_file(FCerts / "garbage.pem", FHome / "server.pem", fs::copy_options::overwrite_existing);
  ::kill(FService->Pid(), SIGHUP);
  ASSERT_TRUE(WaitLog("TLS Reload Failed!"));
  EXPECT_NE(ServerSubject().find("CN=velmora-reloaded"), std::string::npos);

  // An expired certificate is taken by the service, and refused by the client.
  swap("expired-server");
  ASSERT_TRUE(WaitLog("TLS Reloaded!", 2));
  EXPECT_NE(TryTLS(TLS()).find("certificate has expired"), std::string::npos) << TryTLS(TLS());
  EXPECT_NO_THROW(session.Ping());
  EXPECT_EQ(session.Login("G1", "kim", "pw").RowCount, 1);
  // The stop ends the TLS session blocked in its read (exit code checked by Stop).
  Stop();
  EXPECT_THROW(session.Ping(), TVLError);
}

TEST_F(TLSE2E, StartRefusedForUnusableSettings) {
  struct TCase {
    std::vector<std::string> Lines;
    const char* Message;
  };
  const std::string certs = FCerts.string() + "/";
  const TCase cases[] = {
      {{"TLSCertFile=missing.pem"}, "cannot read"},
      {{"TLSKeyFile=" + certs + "server2.key"}, "does not match"},
      {{"TLSCertFile=" + certs + "garbage.pem"}, "no certificate in"},
      {{"TLSKeyFile=" + certs + "garbage.pem"}, "no private key in"},
      {{"TLSCAFile=", "TLSClientCert=require"}, "TLSClientCert needs TLSCAFile"},
      {{"TLSClientCert=sometimes"}, "use none, optional or require"},
      {{"TLSPort=70000"}, "must be 1 to 65535, or 0"},
      {{"PlainAllow=10.0.0.0/33"}, "PlainAllow: \"10.0.0.0/33\""},
  };
  for (const TCase& c : cases) {
    WriteSettings(c.Lines);
    const auto r = RunProcess({BinPath("velmora3"), "--home", FHome.string()}, {}, 20000);
    EXPECT_EQ(r.ExitCode, 1) << c.Message;
    EXPECT_NE(r.Err.find(c.Message), std::string::npos) << r.Err;
  }
}

TEST_F(TLSE2E, PlainAllowClosesOtherAddresses) {
  Start({"PlainAllow=127.0.0.1/32, ::1"});
  const auto from = [this](const char* ASource, int APort) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ASource, &a.sin_addr);
    EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    a.sin_port = htons(static_cast<std::uint16_t>(APort));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval tv{5, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[64];
    const ssize_t n = ::recv(s, buf, sizeof buf, 0);
    ::close(s);
    return n;
  };
  EXPECT_EQ(from("127.0.0.2", FPort), 0);   // closed without a byte
  EXPECT_EQ(from("127.0.0.1", FPort), 13);  // the greeting
  EXPECT_TRUE(WaitLog("127.0.0.2 Refused!"));
  // The TLS port lets the same address in.
  const auto r =
      Python({"session", std::to_string(FTLSPort), (FCerts / "ca.pem").string(), "127.0.0.2"});
  EXPECT_EQ(r.Out.rfind("OK", 0), 0u) << r.Out << r.Err;
  EXPECT_TRUE(WaitLog("127.0.0.2 Connected! (TLS"));
}

TEST_F(TLSE2E, LoginThrottlingAndItsEnd) {
  Start({"LoginFailLimit=3", "LoginFailPause=4"});
  const auto login = [this](const char* APassword, bool ATLS) -> std::pair<int, std::string> {
    TVLClient c;
    c.Connect(ATLS ? TLS() : Plain());
    c.Select("");
    try {
      return {c.Login("G1", "kim", APassword).RowCount, ""};
    } catch (const TVLError& e) {
      return {e.ErrorNo(), e.what()};
    }
  };
  EXPECT_EQ(login("pw", false).first, 1);  // successes are not counted
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(login("wrong", i == 1).second, "사용자인증에 실패했습니다!");
  const auto pauseStart = std::chrono::steady_clock::now();
  // Paused: even the right password, on either port, from this address.
  for (bool tls : {false, true}) {
    const auto r = login("pw", tls);
    EXPECT_EQ(r.first, -2);
    EXPECT_NE(r.second.find("Too many failed logins from this address: try again in"),
              std::string::npos)
        << r.second;
  }
  {
    TVLClient other;
    other.Connect(Plain());
    EXPECT_NO_THROW(other.Ping());  // other commands are not refused
  }
  EXPECT_TRUE(WaitLog("127.0.0.1 Login Paused!"));
  // The pause is long enough for the checks above on a slow (sanitizer) build.
  std::this_thread::sleep_until(pauseStart + std::chrono::milliseconds(4300));
  EXPECT_EQ(login("pw", false).first, 1);
  const std::string log = Logs();
  EXPECT_EQ(log.find("Login Paused!"), log.rfind("Login Paused!"));  // one line for the pause
}

}  // namespace
}  // namespace velmora
