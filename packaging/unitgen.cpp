// velmora3-unitgen EXE HOME USER: prints the systemd unit that `velmora3 --install` would write
// for the program EXE serving HOME as USER with the default settings. The build uses it to make
// the unit the Debian package ships, so both come from one text (service/unitfile.cpp).
#include <cstdio>
#include <iostream>

#include "service/unitfile.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: velmora3-unitgen EXE HOME USER\n");
    return 2;
  }
  velmora::TVLUnitOptions o;
  o.Exe = argv[1];
  o.Home = argv[2];
  o.User = argv[3];
  std::cout << velmora::MakeUnitFile(o);
  return std::cout ? 0 : 1;
}
