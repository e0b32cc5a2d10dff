/*
 * Builds the velmora3-admin command line with CLI11, resolves the program folder and code page
 * into a TAdminContext, and hands the one chosen subcommand to its Cmd function. Parsing fills
 * plain local variables and TConnFlags structs that the dispatch reads afterwards, so all of them
 * must outlive app.parse. A code page that cannot be set is recorded in the context instead of
 * ending the run, and each command decides through RequireCodePage whether it needs one. Commands
 * that rewrite the settings file or the connection list run while holding the home folder's lock.
 */
#include "admin/admin.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <iostream>
#include <optional>

#include "admin/commands.h"
#include "admin/settingskeys.h"
#include "common/codepage.h"
#include "common/error.h"
#include "common/filewrite.h"
#include "common/homefolder.h"
#include "common/mgrconfig.h"
#include "common/program.h"
#include "common/version.h"

namespace velmora {

// Both paths are derived from Home on each call, so they follow the Home that RunAdmin sets once
// parsing is done.
std::filesystem::path TAdminContext::IniFile() const {
  return SettingsFileIn(Home);
}
std::filesystem::path TAdminContext::DatFile() const {
  return ConnListFileIn(Home);
}

// An empty CodePageError means SetCodePage accepted the configured code page; commands that
// convert or measure text call this first and otherwise fail with the stored message.
void TAdminContext::RequireCodePage() const {
  if (!CodePageError.empty()) throw TVLError(CodePageError);
}

namespace {

// The field options shared by `conn add` and `conn set`.
struct TConnFlags {
  // Parsed option texts, kept as given; only the CLI::Option count tells whether the user passed
  // an option, so an explicitly empty value can still be told apart from an absent one.
  std::string Id, Provider, Server, Port, Database, User, Password, Unicode, LoginSQL, VerSQL,
      PoolSize;
  // Pairs each registered option with the string it writes, in registration order; Options()
  // relies on this order matching its slot list.
  std::vector<std::pair<CLI::Option*, std::string*>> FOptions;

  // AForAdd marks the add variant: --id and --provider become required there, and the help texts
  // mention the defaults of a new row.
  void AddTo(CLI::App* ACmd, bool AForAdd) {
    auto add = [&](const char* AName, std::string& AVar, const std::string& AHelp) {
      CLI::Option* o = ACmd->add_option(AName, AVar, AHelp);
      FOptions.emplace_back(o, &AVar);
      return o;
    };
    CLI::Option* id = add("--id", Id, AForAdd ? "connection ID (ConnID)" : "new connection ID");
    CLI::Option* provider = add("--provider", Provider, "provider name (ADO, IBX, SQLite, ...)");
    if (AForAdd) {
      id->required();
      provider->required();
    }
    add("--server", Server, "database server");
    add("--port", Port, "database server port");
    add("--database", Database, "database name, file or ODBC connection string");
    add("--user", User, "database user");
    add("--password", Password, "database password");
    add("--unicode", Unicode,
        "Unicode option, 0 or 1" + std::string(AForAdd ? " (default 1)" : ""));
    add("--login-sql", LoginSQL, "SQL of the login check");
    add("--ver-sql", VerSQL, "SQL of the version query");
    add("--pool-size", PoolSize,
        "database connections the sessions share; 0: one per session" +
            std::string(AForAdd ? " (default 0)" : ""));
  }

  TConnOptions Options() const {
    TConnOptions o;
    // The slot order must match the order of the add calls in AddTo (id, provider, server, port,
    // database, user, password, unicode, login-sql, ver-sql, pool-size); inserting an option in
    // one place but not the other would put values into the wrong fields.
    std::optional<std::string>* slots[] = {&o.Id,       &o.Provider, &o.Server,   &o.Port,
                                           &o.Database, &o.User,     &o.Password, &o.Unicode,
                                           &o.LoginSQL, &o.VerSQL,   &o.PoolSize};
    for (std::size_t i = 0; i < FOptions.size(); ++i)
      if (FOptions[i].first->count() > 0) *slots[i] = *FOptions[i].second;
    return o;
  }
};

}  // namespace

int RunAdmin(int argc, char** argv) {
  CLI::App app{"Edits the settings file and the connection list of the Velmora 3 service.",
               "velmora3-admin"};
  app.set_version_flag("--version", std::string("velmora3-admin ") + kVersion);
  // Exactly one top-level subcommand is required, and the nested groups below each require one of
  // their own, so at most one leaf subcommand is parsed per run.
  app.require_subcommand(1);
  std::string home;
  app.add_option("--home", home,
                 "program folder (default: the folder of this program; " + PackagedHome().string() +
                     " when it is installed in /usr/bin)");

  // key, value and connId are shared by several subcommands, which works because only one
  // subcommand is parsed per run.
  std::string key, value, connId;
  CLI::App* get = app.add_subcommand("get", "print the value the service uses for KEY");
  get->add_option("KEY", key)->required();
  CLI::App* set = app.add_subcommand("set", "store VALUE for KEY (the way the manager saves)");
  set->add_option("KEY", key)->required();
  set->add_option("VALUE", value)->required();
  CLI::App* unset = app.add_subcommand("unset", "remove KEY from the settings file");
  unset->add_option("KEY", key)->required();
  CLI::App* show = app.add_subcommand("show", "print every key with the value the service uses");
  // The footer lists the known settings keys under the help of every key-taking command and of
  // show.
  for (CLI::App* keyed : {get, set, unset, show}) keyed->footer(SetupKeysHelp());

  CLI::App* conn = app.add_subcommand("conn", "edit the connection list");
  conn->require_subcommand(1);
  bool verbose = false;
  CLI::App* connList = conn->add_subcommand("list", "print the connections");
  connList->add_flag("-v,--verbose", verbose, "every field of every row");
  bool showPasswords = false;
  connList->add_flag("--show-passwords", showPasswords,
                     "the database passwords as stored instead of ***");
  TConnFlags addFlags, setFlags;
  CLI::App* connAdd = conn->add_subcommand("add", "add a connection");
  addFlags.AddTo(connAdd, true);
  CLI::App* connSet = conn->add_subcommand("set", "change fields of connection ID");
  connSet->add_option("ID", connId)->required();
  setFlags.AddTo(connSet, false);
  CLI::App* connRemove = conn->add_subcommand("remove", "remove connection ID");
  connRemove->add_option("ID", connId)->required();
  CLI::App* connTest =
      conn->add_subcommand("test", "connect with connection ID as the service would (not saved)");
  connTest->add_option("ID", connId)->required();

  CLI::App* password = app.add_subcommand("password", "the manager password (read from stdin)");
  password->require_subcommand(1);
  CLI::App* pwSet = password->add_subcommand("set", "store the password read from stdin");
  CLI::App* pwCheck = password->add_subcommand("check", "exit 0 when stdin holds the password");

  CLI::App* service = app.add_subcommand("service", "start, stop or query the service");
  service->require_subcommand(1);
  std::string serviceAction;
  // Each action subcommand records its name through a callback, so CmdService receives the chosen
  // action as text; action points to a string literal, which stays valid after the loop ends.
  for (const char* action : {"start", "stop", "status"})
    service->add_subcommand(action, std::string(action) + " the service VelmoraDBMiddleware3")
        ->callback([&serviceAction, action] { serviceAction = action; });

  CLI::App* clients =
      app.add_subcommand("clients", "list the clients connected to the running service");
  bool follow = false;
  CLI::App* log = app.add_subcommand("log", "print the service's error output and today's log");
  log->add_flag("-f,--follow", follow, "keep printing what the service appends");
  CLI::App* stats = app.add_subcommand(
      "stats", "print the service's live figures, read from its metrics endpoint");
  std::string statsHost;
  int statsPort = 0;
  double statsInterval = 1.0;
  stats->add_option("--host", statsHost, "address of the endpoint (default: MetricsAddress)");
  stats->add_option("--port", statsPort, "port of the endpoint (default: MetricsPort)");
  stats->add_option("--interval", statsInterval, "seconds between the two scrapes (default 1)");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help, the version or the parse error and returns 0 for --help and
    // --version, which become kExitOk; every real parse error maps to kExitUsage.
    const int rc = app.exit(e);
    return rc == 0 ? kExitOk : kExitUsage;
  }

  // Home is filled in below, after parsing, so that a bad folder is reported through the common
  // error path below.
  TAdminContext ctx{{}, std::cin, std::cout, std::cerr, {}};
  try {
    // Without --home the folder comes from DefaultHome of the program's own folder; either way the
    // path is made absolute and normalized, so a relative --home such as ./x/../y resolves against
    // the current directory to its plain form.
    ctx.Home = std::filesystem::absolute(home.empty() ? DefaultHome(ProgramFolder())
                                                      : std::filesystem::path(home))
                   .lexically_normal();
    if (!std::filesystem::is_directory(ctx.Home))
      throw TVLError("The folder '" + ctx.Home.string() + "' does not exist");
    // The code page is read raw from the settings file, with an empty string when the key or the
    // file is absent, before any command touches texts.
    const std::string codePage =
        TVLIniFile(ctx.IniFile()).ReadString(kSetupSection, SetupKey("CodePage").Key, "");
    try {
      SetCodePage(codePage);
    } catch (const TVLError& e) {
      ctx.CodePageError = std::string(e.what()) + " (settings key CodePage)";
    }

    // Writers take the home folder's lock around their read-modify-write, so that two runs at
    // once (or a run while the manager saves) never lose either change.
    std::optional<TVLHomeLock> lock;
    // The lock is held from here until the optional goes out of scope on return, so it covers the
    // whole command; read-only commands and password check run without it.
    for (CLI::App* writer : {set, unset, connAdd, connSet, connRemove, pwSet})
      if (writer->parsed()) lock.emplace(ctx.Home);

    if (get->parsed()) return CmdGet(ctx, key);
    if (set->parsed()) return CmdSet(ctx, key, value);
    if (unset->parsed()) return CmdUnset(ctx, key);
    if (show->parsed()) return CmdShow(ctx);
    if (connList->parsed()) return CmdConnList(ctx, verbose, showPasswords);
    if (connAdd->parsed()) return CmdConnAdd(ctx, addFlags.Options());
    if (connSet->parsed()) return CmdConnSet(ctx, connId, setFlags.Options());
    if (connRemove->parsed()) return CmdConnRemove(ctx, connId);
    if (pwSet->parsed()) return CmdPasswordSet(ctx);
    if (pwCheck->parsed()) return CmdPasswordCheck(ctx);
    if (service->parsed()) return CmdService(ctx, serviceAction);
    if (connTest->parsed()) return CmdConnTest(ctx, connId);
    if (clients->parsed()) return CmdClients(ctx);
    if (log->parsed()) return CmdLog(ctx, follow);
    if (stats->parsed()) return CmdStats(ctx, statsHost, statsPort, statsInterval);
  } catch (const std::exception& e) {
    std::cerr << "velmora3-admin: " << e.what() << "\n";
    return kExitFailed;
  }
  // Reached only when none of the dispatch branches above matched.
  return kExitUsage;
}

}  // namespace velmora
