#include <cstdio>

int main() {
  std::puts("korvane 0.1.0");
  return 0;
}
