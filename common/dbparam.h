// One configured database connection: a row of the connection list and the record a session hands
// to its database object. Copied by value.
#pragma once

#include <cstdint>
#include <string>

namespace velmora {

struct TVLDBParam {
  std::string ConnectionID;
  std::string ProviderName;
  std::string Server;
  std::int32_t Port = 0;
  std::string Database;
  std::string UserName;
  std::string Password;
  bool UseUnicode = false;
  std::string LoginSQL;
  std::string VerSQL;
  // Database connections the sessions of this entry share (one pool per connection ID and
  // database name); 0: each session holds its own connection from S to its end.
  std::int32_t PoolSize = 0;

  bool operator==(const TVLDBParam&) const = default;
};

}  // namespace velmora
