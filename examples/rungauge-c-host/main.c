/* A host in plain C, built against the installed RUNGAUGE: it names two
 * regions, spends a third of a second in one and two thirds in the other,
 * reads the counts twice while the run goes on and once after it, and writes
 * the log to the path given. */
#include <rungauge/rungauge.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

static const char load[] = "Load", compute[] = "Compute";

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

static void spin(double seconds) {
  const double until = now() + seconds;
  while (now() < until) {}
}

/* One read-out, printed; 0 when its figures do not hold together. */
static int show(const char* when) {
  RGAUGECOUNTS c;
  uint32_t sum = 0;
  int n;
  if (!_RGAUGEREADCOUNTS(&c)) return 0;
  for (n = 0; n < 32; ++n) sum += c.tickcount[n];
  printf("%s: running %u, %lu ticks of %lu ms, Load %lu, Compute %lu\n", when, (unsigned)c.running,
         (unsigned long)c.Duration, (unsigned long)c.Granularity, (unsigned long)c.tickcount[1],
         (unsigned long)c.tickcount[2]);
  return sum == c.ActualTicks && c.nameptr[1] == load && c.nameptr[2] == compute;
}

int main(int argc, char** argv) {
  int ok = 1;
  if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
    const int help = argc == 2 && strcmp(argv[1], "--help") == 0;
    fprintf(help ? stdout : stderr, "usage: c-host [LOG]   (the log goes to LOG, or to c-host.log)\n");
    return help ? 0 : 1;
  }
  const char* path = argc > 1 ? argv[1] : "c-host.log";
  _RGAUGEASSIGNREGIONNAME(1, load);
  _RGAUGEASSIGNREGIONNAME(2, compute);
  if (_RGAUGESTARTPROFILING(1, 1) != 0) {
    fprintf(stderr, "c-host: no profiling timer\n");
    return 1;
  }
  _RGAUGECODEREGIONBEGIN(1);
  spin(0.3);
  _RGAUGECODEREGIONEND();
  ok &= show("after Load");
  _RGAUGECODEREGIONBEGIN(2);
  spin(0.6);
  _RGAUGECODEREGIONEND();
  ok &= show("after Compute");
  _RGAUGELOGRESULTS(path);
  ok &= show("after the log");
  printf("log written to %s\n", path);
  return ok ? 0 : 1;
}
