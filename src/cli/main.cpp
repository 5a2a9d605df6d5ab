// Entry point of zubra3-cli: the command line, and with --service the background service.
#include <cstdio>

int main() {
  std::printf("zubra3-cli %s\n", ZUB_VERSION);
  return 0;
}
