// Built only to be linked: tests/CMakeLists.txt links the sources of every library into this
// program with link-time optimization, so that GCC compares all their definitions (see
// VELMORA_ODR_CHECK in the top CMakeLists.txt).
int main() {
  return 0;
}
