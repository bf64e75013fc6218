#include <cstdio>

int main() {
  std::puts("marvek-print: not built yet");
  return 0;
}
