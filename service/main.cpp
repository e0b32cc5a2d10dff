// velmora3: the service program.
#include "service/host.h"

int main(int argc, char** argv) {
  return velmora::RunServiceHost(argc, argv);
}
