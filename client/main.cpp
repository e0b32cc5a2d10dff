// velmora3-client: command-line client of the wire protocol (see docs/client.md).
#include <unistd.h>

#include <iostream>

#include "client/cli.h"

int main(int argc, char** argv) {
  return velmora::RunClientCli(argc, argv, std::cin, std::cout, std::cerr,
                               ::isatty(STDIN_FILENO) != 0);
}
