// Example program of the Velmora 3 client SDK (package libvelmora3client-dev): runs one query
// against a velmora3 service and prints the rows as a table.
//
//   velmora3-example HOST PORT CONNID SQL [TYPE:VALUE ...]
//
// The parameters bind the statement's :name placeholders in order (types as in
// velmora3-client --param). With VELMORA_USER set, the program logs in first as VELMORA_GROUP /
// VELMORA_USER with the password VELMORA_PASSWORD.
//
// Build with CMake (CMakeLists.txt beside this file) or with pkg-config (Makefile).
#include <client/velmora3client.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace {

const char* Env(const char* AName) {
  const char* v = std::getenv(AName);
  return v ? v : "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: velmora3-example HOST PORT CONNID SQL [TYPE:VALUE ...]\n";
    return 2;
  }
  try {
    velmora::TVLClientOptions options;
    options.Host = argv[1];
    options.Port = std::stoi(argv[2]);
    options.IoTimeoutMs = 30000;

    velmora::TVLClient client;
    client.Connect(options);
    client.Select(argv[3]);
    if (*Env("VELMORA_USER")) client.Login(Env("VELMORA_GROUP"), Env("VELMORA_USER"),
                                           Env("VELMORA_PASSWORD"));

    std::vector<velmora::TVLParam> params;
    for (int i = 5; i < argc; ++i) params.push_back(velmora::ParseParam(argv[i]));
    const velmora::TVLQueryResult result = client.Open(argv[4], std::move(params));

    velmora::WriteTable(std::cout, velmora::ParseDataPacket(result.Packet));
    std::cout << "built with libvelmora3client " << velmora::kVersion << "\n";
  } catch (const velmora::TVLError& e) {
    std::cerr << "error " << e.ErrorNo() << ": " << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 2;
  }
  return 0;
}
