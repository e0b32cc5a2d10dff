// velmora3-manager: see manager/mgrapp.h.
#include "manager/mgrapp.h"

int main(int argc, char** argv) {
  return velmora::RunManager(argc, argv);
}
