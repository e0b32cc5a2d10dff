// Built only to be linked: tests/CMakeLists.txt links every library into this program whole and
// with link-time optimization, so that GCC compares all their definitions (see VELMORA_ODR_CHECK).
int main() {
  return 0;
}
