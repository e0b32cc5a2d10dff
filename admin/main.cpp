// velmora3-admin: see admin/admin.h.
#include "admin/admin.h"

int main(int argc, char** argv) {
  return velmora::RunAdmin(argc, argv);
}
