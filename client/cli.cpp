/*
 * A command-line client for the service. Run parses the arguments with CLI11 and checks, before
 * any connection, everything that needs no server: parameters, the statements of exec, the bytes
 * to upload and the password. It then connects, selects a connection, logs in if a user was given,
 * and runs one subcommand or the interactive loop. TCliRunner keeps the streams and one TVLClient
 * that Run, Interactive, RunSql and Fail all share, so RunSql and Interactive only work after Run
 * has connected. SplitStatements and IsQueryStatement are the text helpers behind exec and the
 * interactive loop.
 */
#include "client/cli.h"

#include <editline/readline.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>

#include "client/client.h"
#include "client/format.h"
#include "client/packet.h"
#include "client/params.h"
#include "common/error.h"
#include "common/version.h"

namespace velmora {
namespace {

// Returns a copy without leading and trailing white space, e.g. "  ab \n" gives "ab" and an
// all-space string gives "". The casts to unsigned char keep isspace defined for bytes above 127.
std::string Trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// Reads one line from a terminal with echo switched off.
std::string ReadHiddenLine(std::istream& AIn, std::ostream& AErr) {
  AErr << "Password: " << std::flush;
  termios old{};
  // tcgetattr fails when stdin is not a terminal; the line is then read with echo left as it is.
  const bool tty = ::tcgetattr(STDIN_FILENO, &old) == 0;
  if (tty) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  std::string line;
  std::getline(AIn, line);
  // Restores the saved settings so the terminal echoes again after the password.
  if (tty) ::tcsetattr(STDIN_FILENO, TCSANOW, &old);
  // The Enter the user typed was not echoed, so the newline is written here.
  AErr << '\n';
  return line;
}

// Settings of one run, filled by the argument parser.
struct TCliArgs {
  TVLClientOptions Client;
  std::string ConnID, Database, Group, User;
  // Set from the options' counts, so an option given with an empty value still counts as given.
  bool ConnGiven = false, DatabaseGiven = false, UserGiven = false;
  bool PasswordStdin = false;
  // Converted to milliseconds for the client after parsing.
  double TimeoutSec = 0;
  std::string Sql;
  std::vector<std::string> Params;
  std::string Format = "table";
  // Each shell word of exec, joined with newlines and then split on ';'.
  std::vector<std::string> ExecParts;
  std::string VersionType;
  // Used by both get and put: the server-side name and the local path.
  std::string FileName, LocalFile;
};

// Holds the three streams, whether input is a terminal, and the one client shared by all commands
// of a run; Run is the only entry point and does the connecting.
class TCliRunner {
 public:
  TCliRunner(std::istream& AIn, std::ostream& AOut, std::ostream& AErr, bool AInIsTerminal)
      : FIn(AIn), FOut(AOut), FErr(AErr), FTerminal(AInIsTerminal) {}

  int Run(int AArgc, const char* const* AArgv);

 private:
  int Fail(const TVLError& AError);
  void PrintPacket(const TVLQueryResult& AResult, const std::string& AFormat);
  void RunSql(const std::string& ALine);
  int Interactive();
  bool NextLine(std::string& ALine);

  std::istream& FIn;
  std::ostream& FOut;
  std::ostream& FErr;
  bool FTerminal;
  TVLClient FClient;
};

int TCliRunner::Fail(const TVLError& AError) {
  // A kept error reply means the server answered with an error, which gives kExitServerError; any
  // other TVLError was local or a lost connection and gives kExitUsage.
  if (const auto& r = FClient.LastErrorReply()) {
    FErr << fmt::format("error {}{}: {}\n", r->Value,
                        r->Code == rcLocked ? " (locked out, connection closed)" : "", r->Text);
    return kExitServerError;
  }
  FErr << "velmora3-client: " << AError.what() << '\n';
  return kExitUsage;
}

void TCliRunner::PrintPacket(const TVLQueryResult& AResult, const std::string& AFormat) {
  // "xml" prints the raw packet unparsed; any format other than "xml" or "csv" falls through to
  // the table.
  if (AFormat == "xml") {
    FOut << AResult.Packet << '\n';
    return;
  }
  const TVLDataPacket packet = ParseDataPacket(AResult.Packet);
  if (AFormat == "csv")
    WriteCsv(FOut, packet);
  else
    WriteTable(FOut, packet);
}

void TCliRunner::RunSql(const std::string& ALine) {
  std::string sql = Trim(ALine);
  while (!sql.empty() && sql.back() == ';') sql = Trim(sql.substr(0, sql.size() - 1));
  if (sql.empty()) return;
  // Chosen by the first keyword only; anything else runs through Exec as a one-statement
  // transaction without parameters.
  if (IsQueryStatement(sql)) {
    PrintPacket(FClient.Open(sql), "table");
  } else {
    const auto counts = FClient.Exec({TVLStatement{sql, {}}});
    // An empty count list is shown as 0 rows.
    const int n = counts.empty() ? 0 : counts.front();
    FOut << n << (n == 1 ? " row affected\n" : " rows affected\n");
  }
}

bool TCliRunner::NextLine(std::string& ALine) {
  // Piped input gets no prompt and no history, only plain lines.
  if (!FTerminal) return static_cast<bool>(std::getline(FIn, ALine));
  // readline returns a malloc'd buffer, freed by the unique_ptr; null means end of input (Ctrl-D)
  // and ends the loop.
  std::unique_ptr<char, decltype(&std::free)> line(::readline("velmora> "), &std::free);
  if (!line) return false;
  ALine = line.get();
  // Blank lines are left out of the history.
  if (!Trim(ALine).empty()) ::add_history(line.get());
  return true;
}

int TCliRunner::Interactive() {
  if (FTerminal)
    FOut << "Connected. One statement per line; \\q quits, \\? lists the other commands.\n";
  std::string line;
  while (NextLine(line)) {
    const std::string cmd = Trim(line);
    if (cmd.empty()) continue;
    if (cmd == "\\q" || cmd == "\\quit") break;
    try {
      if (cmd == "\\?" || cmd == "\\h") {
        FOut << "\\q              quit\n"
                "\\ping           round trip (D)\n"
                "\\clients        connected clients (L)\n"
                "\\version [TYPE] version text (V)\n"
                "SELECT ...       query (O), shown as a table\n"
                "anything else    executed (X), affected rows shown\n";
      } else if (cmd == "\\ping") {
        FClient.Ping();
        FOut << "ok\n";
      } else if (cmd == "\\clients") {
        PrintPacket(FClient.Clients(), "table");
      } else if (cmd.rfind("\\version", 0) == 0 &&
                 (cmd.size() == 8 || std::isspace(static_cast<unsigned char>(cmd[8])))) {
        FOut << FClient.Version(Trim(cmd.substr(8))) << '\n';
      } else if (cmd.front() == '\\') {
        FErr << "unknown command " << cmd << " (\\? lists the commands)\n";
      } else {
        RunSql(cmd);
      }
    } catch (const TVLError& e) {
      // Errors are printed and the loop goes on while the connection stays up, so a bad statement
      // does not end the session.
      const int rc = Fail(e);
      if (!FClient.Connected()) return rc;  // locked out or connection lost: nothing more to do
    }
    // Flushed after each command so output shows before the next prompt.
    FOut << std::flush;
  }
  // Reached on \q or end of input, even if earlier statements failed.
  return kExitOk;
}

int TCliRunner::Run(int AArgc, const char* const* AArgv) {
  TCliArgs a;
  CLI::App app{"Command-line client of the Velmora 3 service", "velmora3-client"};
  app.set_version_flag("--version", std::string("velmora3-client ") + kVersion);
  app.add_option("--host", a.Client.Host, "Server host name or address")->capture_default_str();
  app.add_option("--port", a.Client.Port, "Server TCP port")
      ->capture_default_str()
      ->check(CLI::Range(1, 65535));
  // The pointers are kept to read the options' counts after parsing.
  auto* conn = app.add_option("--conn", a.ConnID, "Connection ID to select (S)");
  auto* db = app.add_option("--db", a.Database, "Database name overriding the configured one");
  app.add_option("--group", a.Group, "Group ID for the login");
  auto* user = app.add_option("--user", a.User, "User ID; logs in (K) after the selection");
  app.add_flag("--password-stdin", a.PasswordStdin, "Read the password as one line from stdin");
  auto* tls = app.add_flag("--tls", a.Client.TLS.Enabled,
                           "Connect with TLS (to the service's TLSPort); the server certificate "
                           "must chain to a trusted CA and name --host");
  app.add_option("--tls-ca", a.Client.TLS.CAFile,
                 "PEM file of the CAs to trust (default: the system's store)")
      ->needs(tls);
  // --tls-key needs --tls-cert, which in turn needs --tls.
  auto* tlsCert = app.add_option("--tls-cert", a.Client.TLS.CertFile,
                                 "PEM client certificate for servers that ask for one")
                      ->needs(tls);
  app.add_option("--tls-key", a.Client.TLS.KeyFile, "PEM private key of --tls-cert")
      ->needs(tlsCert);
  app.add_option("--tls-server-name", a.Client.TLS.ServerName,
                 "Name the server certificate must carry (default: --host)")
      ->needs(tls);
  app.add_flag("--tls-insecure-skip-verify", a.Client.TLS.InsecureSkipVerify,
               "Accept any server certificate and name (test setups only: the session can then "
               "be read and changed by anyone on the path)")
      ->needs(tls);
  app.add_option("--timeout", a.TimeoutSec, "Seconds to wait for each read or write (0 = none)")
      ->check(CLI::NonNegativeNumber);
  // At most one subcommand; none means the interactive loop.
  app.require_subcommand(0, 1);

  auto* ping = app.add_subcommand("ping", "Round trip (D)");
  auto* query = app.add_subcommand("query", "Run one statement that returns rows (O)");
  query->add_option("sql", a.Sql, "Statement text")->required();
  // One value per --param; a second parameter needs another --param.
  query->add_option("--param", a.Params, "Parameter TYPE:VALUE, in placeholder order")
      ->allow_extra_args(false);
  query->add_option("--format", a.Format, "Output format")
      ->capture_default_str()
      ->check(CLI::IsMember({"table", "csv", "xml"}));
  auto* exec = app.add_subcommand("exec", "Run statements in one transaction (X)");
  exec->add_option("sql", a.ExecParts, "Statements separated by ';'")->required();
  auto* version = app.add_subcommand("version", "Version text for a type (V)");
  version->add_option("type", a.VersionType, "Type text");
  auto* get = app.add_subcommand("get", "Download a file (G)");
  get->add_option("name", a.FileName, "File name on the server")->required();
  get->add_option("-o,--output", a.LocalFile, "Local file to write (default: stdout)");
  auto* put = app.add_subcommand("put", "Upload a file (P)");
  put->add_option("name", a.FileName, "File name on the server")->required();
  put->add_option("file", a.LocalFile, "Local file to send ('-' = stdin)")->required();
  auto* clients = app.add_subcommand("clients", "List the connected clients (L)");

  try {
    app.parse(AArgc, AArgv);
  } catch (const CLI::ParseError& e) {
    // --help and --version throw with exit code 0: the text is printed and 0 returned.
    if (e.get_exit_code() == 0) return app.exit(e, FOut, FErr);
    // Every other parse error prints its message and exits with kExitUsage, whatever code CLI11
    // gives.
    app.exit(e, FOut, FErr);
    return kExitUsage;
  }
  a.ConnGiven = conn->count() > 0;
  a.DatabaseGiven = db->count() > 0;
  a.UserGiven = user->count() > 0;
  // E.g. 2.5 seconds become 2500 ms; 0 stays 0, which the help text calls no timeout.
  a.Client.IoTimeoutMs = static_cast<int>(a.TimeoutSec * 1000);

  // Everything that can be refused without the server is checked before connecting.
  std::vector<TVLParam> params;
  std::vector<TVLStatement> statements;
  TBytes upload;
  std::string password;
  try {
    for (const auto& p : a.Params) params.push_back(ParseParam(p));
    if (exec->parsed()) {
      std::string joined;
      // Only ';' separates statements, so exec "INSERT ..." "DELETE ..." without a ';' becomes one
      // statement on two lines.
      for (const auto& part : a.ExecParts) joined += part + "\n";
      for (auto& s : SplitStatements(joined)) statements.push_back(TVLStatement{std::move(s), {}});
      if (statements.empty()) throw TVLError("exec: no statement given");
    }
    if (put->parsed()) {
      if (a.LocalFile == "-") {
        // Takes all of stdin, so a --password-stdin given with it then finds no line and is
        // refused.
        upload.assign(std::istreambuf_iterator<char>(FIn), std::istreambuf_iterator<char>());
      } else {
        std::ifstream f(a.LocalFile, std::ios::binary);
        if (!f) throw TVLError(fmt::format("Cannot read \"{}\"", a.LocalFile));
        upload.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
      }
    }
    // A password is read only with --user: hidden on a terminal, one line with --password-stdin,
    // and otherwise the run is refused before connecting.
    if (a.UserGiven) {
      if (FTerminal) {
        password = ReadHiddenLine(FIn, FErr);  // typed on the terminal: no echo
      } else if (a.PasswordStdin) {
        if (!std::getline(FIn, password)) throw TVLError("--password-stdin: no line on stdin");
        // Drops the carriage return of a CRLF line end.
        if (!password.empty() && password.back() == '\r') password.pop_back();
      } else {
        throw TVLError("--user needs --password-stdin when stdin is not a terminal");
      }
    } else if (a.PasswordStdin) {
      throw TVLError("--password-stdin needs --user");
    }
  } catch (const TVLError& e) {
    FErr << "velmora3-client: " << e.what() << '\n';
    return kExitUsage;
  }

  const bool interactive = app.get_subcommands().empty();
  // Commands that work on the database need a selected connection: without --conn the server's
  // default one is selected.
  const bool select = a.ConnGiven || a.DatabaseGiven || a.UserGiven || query->parsed() ||
                      exec->parsed() || version->parsed() || interactive;
  try {
    FClient.Connect(a.Client);
    // The order matters: the login follows the selection, as the --user help says.
    if (select) FClient.Select(a.ConnID, a.Database);
    if (a.UserGiven) FClient.Login(a.Group, a.User, password);

    // The interactive loop gives its own exit code.
    if (interactive) return Interactive();
    if (ping->parsed()) {
      FClient.Ping();
      FOut << "ok\n";
    } else if (query->parsed()) {
      PrintPacket(FClient.Open(TVLStatement{a.Sql, std::move(params)}), a.Format);
    } else if (exec->parsed()) {
      const auto counts = FClient.Exec(statements);
      for (std::size_t i = 0; i < counts.size(); ++i)
        FOut << fmt::format("statement {}: {} row{} affected\n", i + 1, counts[i],
                            counts[i] == 1 ? "" : "s");
    } else if (version->parsed()) {
      FOut << FClient.Version(a.VersionType) << '\n';
    } else if (get->parsed()) {
      const TBytes content = FClient.GetFile(a.FileName);
      // An empty name or "-" writes the content to stdout.
      if (a.LocalFile.empty() || a.LocalFile == "-") {
        FOut.write(reinterpret_cast<const char*>(content.data()),
                   static_cast<std::streamsize>(content.size()));
      } else {
        std::ofstream f(a.LocalFile, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(content.data()),
                static_cast<std::streamsize>(content.size()));
        // Closing first flushes the file, so the check that follows also sees write errors on
        // flush.
        f.close();
        if (!f) throw TVLError(fmt::format("Cannot write \"{}\"", a.LocalFile));
      }
    } else if (put->parsed()) {
      FClient.PutFile(a.FileName, upload);
    } else if (clients->parsed()) {
      PrintPacket(FClient.Clients(), "table");
    }
    FOut << std::flush;
    return kExitOk;
  } catch (const TVLError& e) {
    return Fail(e);
  }
}

}  // namespace

// Whether input is a terminal decides the prompt, readline history and how the password is read.
int RunClientCli(int AArgc, const char* const* AArgv, std::istream& AIn, std::ostream& AOut,
                 std::ostream& AErr, bool AInIsTerminal) {
  TCliRunner runner(AIn, AOut, AErr, AInIsTerminal);
  return runner.Run(AArgc, AArgv);
}

// Splits on ';' outside quoted text and comments and drops empty pieces; e.g. "a; 'x;y'; -- c;\n
// b" gives "a", "'x;y'" and "-- c;\n b".
std::vector<std::string> SplitStatements(std::string_view ASQL) {
  std::vector<std::string> out;
  std::string current;
  auto flush = [&] {
    std::string s = Trim(current);
    if (!s.empty()) out.push_back(std::move(s));
    current.clear();
  };
  for (std::size_t i = 0; i < ASQL.size(); ++i) {
    const char c = ASQL[i];
    if (c == ';') {
      flush();
      continue;
    }
    char close = 0;
    if (c == '\'' || c == '"' || c == '`') close = c;
    // Brackets close on ']' and, unlike the quotes, have no doubled form.
    if (c == '[') close = ']';
    if (close) {
      // Quoted text runs to the closing character; a doubled closing character stays inside.
      std::size_t j = i + 1;
      for (; j < ASQL.size(); ++j) {
        if (ASQL[j] == close) {
          // A doubled closing quote, as in 'it''s', stays inside the string.
          if (close != ']' && j + 1 < ASQL.size() && ASQL[j + 1] == close) {
            ++j;
            continue;
          }
          break;
        }
      }
      // An unclosed quote leaves j at the end, where substr stops and the rest of the text joins
      // the current statement; otherwise the closing character is included and the loop's ++i
      // moves past it.
      current.append(ASQL.substr(i, j - i + 1));
      i = std::min(j, ASQL.size());
      continue;
    }
    if (c == '-' && i + 1 < ASQL.size() && ASQL[i + 1] == '-') {
      const std::size_t end = ASQL.find('\n', i);
      const std::size_t stop = end == std::string_view::npos ? ASQL.size() : end;
      current.append(ASQL.substr(i, stop - i));
      // The loop's ++i then lands on the newline, which is appended as ordinary text; with no
      // newline the loop ends.
      i = stop - 1;
      continue;
    }
    if (c == '/' && i + 1 < ASQL.size() && ASQL[i + 1] == '*') {
      const std::size_t end = ASQL.find("*/", i + 2);
      const std::size_t stop = end == std::string_view::npos ? ASQL.size() : end + 2;
      current.append(ASQL.substr(i, stop - i));
      i = stop - 1;
      continue;
    }
    current += c;
  }
  flush();
  return out;
}

bool IsQueryStatement(std::string_view ASQL) {
  std::size_t i = 0;
  // Skip leading white space, comments and opening parentheses.
  for (;;) {
    // Opening parentheses are skipped so that "(SELECT ...)" counts as a query.
    while (i < ASQL.size() && (std::isspace(static_cast<unsigned char>(ASQL[i])) || ASQL[i] == '('))
      ++i;
    if (ASQL.substr(i, 2) == "--") {
      const auto e = ASQL.find('\n', i);
      // A comment that never ends leaves no keyword, so the text is not a query.
      if (e == std::string_view::npos) return false;
      i = e + 1;
    } else if (ASQL.substr(i, 2) == "/*") {
      const auto e = ASQL.find("*/", i + 2);
      if (e == std::string_view::npos) return false;
      i = e + 2;
    } else {
      break;
    }
  }
  std::string word;
  // Only letters are collected, uppercased: "select1" gives SELECT and is a query, while
  // "selection" gives SELECTION and is not.
  while (i < ASQL.size() && std::isalpha(static_cast<unsigned char>(ASQL[i])))
    word += static_cast<char>(std::toupper(static_cast<unsigned char>(ASQL[i++])));
  // The word must equal an entry exactly, so DESC and DESCRIBE both count but DELETE does not.
  static constexpr std::string_view kQueries[] = {"SELECT",  "WITH", "VALUES",   "PRAGMA",
                                                  "EXPLAIN", "SHOW", "DESCRIBE", "DESC"};
  for (auto q : kQueries)
    if (word == q) return true;
  return false;
}

}  // namespace velmora
