/* A host in plain C, built against the installed RUNGAUGE: it names two
 * regions, spends a third of a second in one and two thirds in the other,
 * and writes the log to the path given. */
#include <rungauge/rungauge.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

static void spin(double seconds) {
  const double until = now() + seconds;
  while (now() < until) {
  }
}

int main(int argc, char** argv) {
  if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
    const int help = argc == 2 && strcmp(argv[1], "--help") == 0;
    fprintf(help ? stdout : stderr, "usage: c-host [LOG]   (the log goes to LOG, or to c-host.log)\n");
    return help ? 0 : 1;
  }
  const char* path = argc > 1 ? argv[1] : "c-host.log";
  _RGAUGEASSIGNREGIONNAME(1, "Load");
  _RGAUGEASSIGNREGIONNAME(2, "Compute");
  if (_RGAUGESTARTPROFILING(1, 1) != 0) return 1;
  _RGAUGECODEREGIONBEGIN(1);
  spin(0.3);
  _RGAUGECODEREGIONEND();
  _RGAUGECODEREGIONBEGIN(2);
  spin(0.6);
  _RGAUGECODEREGIONEND();
  _RGAUGELOGRESULTS(path);
  printf("log written to %s\n", path);
  return 0;
}
