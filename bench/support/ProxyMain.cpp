// A slow link for the benchmarks:  bench_proxy TARGET_PORT BYTES_PER_SECOND DELAY_MS
// Prints the port it listens on, then relays (each connection limited to the rate each way,
// every chunk held back by the delay) until standard input closes. Each line read on standard
// input is answered with the bytes relayed so far, both ways together.
#include <cstdio>
#include <cstdlib>

#include "support/ByteProxy.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: bench_proxy TARGET_PORT BYTES_PER_SECOND DELAY_MS\n");
    return 2;
  }
  ByteProxy proxy(atoi(argv[1]), strtoull(argv[2], nullptr, 10), atoi(argv[3]));
  printf("%d\n", proxy.port());
  fflush(stdout);
  for (int c = getchar(); c != EOF; c = getchar()) {
    if (c != '\n') continue;
    printf("%llu\n", proxy.up() + proxy.down());
    fflush(stdout);
  }
  return 0;
}
