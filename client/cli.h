// The command-line client `velmora3-client`: one-shot commands and the interactive mode.
//
// Exit codes: 0 success, 1 the server answered with an error reply (`E` or `e`), 2 usage
// error or connection/protocol failure.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

inline constexpr int kExitOk = 0;
inline constexpr int kExitServerError = 1;
inline constexpr int kExitUsage = 2;

// Runs the client. AIn is read for --password-stdin and, when it is not a terminal, for the
// statements of the interactive mode; AInIsTerminal selects line editing (libedit) instead.
int RunClientCli(int AArgc, const char* const* AArgv, std::istream& AIn, std::ostream& AOut,
                 std::ostream& AErr, bool AInIsTerminal);

// Splits SQL text at ';' outside quoted text ('...', "...", `...`, [...]) and comments
// (-- to line end, /* ... */); statements are trimmed and empty ones dropped.
std::vector<std::string> SplitStatements(std::string_view ASQL);

// True for statements that return rows and go as `O` (SELECT, WITH, VALUES, PRAGMA, EXPLAIN,
// SHOW, DESCRIBE, DESC); everything else goes as `X`.
bool IsQueryStatement(std::string_view ASQL);

}  // namespace velmora
