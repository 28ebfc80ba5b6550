#include <cstdio>
int main() {
  std::fputs("quarn: not built yet\n", stderr);
  return 1;
}
