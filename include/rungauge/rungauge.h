/* RUNGAUGE: where a host spends its time.
 *
 * The host numbers up to 32 regions of its code (0 to 31), may name them, and
 * brackets each with a begin and an end call; regions nest on a 32-deep
 * stack. Region 0, "Root Node", is current whenever no region is open. A
 * periodic timer charges one tick per period to the region current at that
 * moment, for at most the given number of seconds. The log shows the period,
 * the run's duration and a histogram of the named regions.
 *
 *     #include <rungauge/rungauge.h>
 *
 *     _RGAUGEASSIGNREGIONNAME(1, "Physics");   // the string must stay valid
 *     _RGAUGEASSIGNREGIONNAME(2, "Render");    // until the log is written
 *     _RGAUGESTARTPROFILING(10, 1);            // 10 s at most, 1 ms ticks
 *     for (;;) {
 *       _RGAUGECODEREGIONBEGIN(1); step();  _RGAUGECODEREGIONEND();
 *       _RGAUGECODEREGIONBEGIN(2); draw();  _RGAUGECODEREGIONEND();
 *     }
 *     _RGAUGELOGRESULTS("profile.log");        // stops the run, writes the log
 *
 * The timer ticks on the thread that started the run, between two of its
 * instructions (a real-time signal): make the begin and end calls on that
 * thread. Begin and end take constant time and make no system call.
 *
 * What is counted: one tick for every period of wall time from the start
 * to the stop (or the budget's end), whatever the thread was doing. A tick
 * that fell while the thread could not run (its processor busy with other
 * work, a system call holding it in the kernel, interrupts held off) is
 * counted as soon as it runs again, charged to the region current then:
 * the region that blocked, or was waiting for the processor. So Duration x
 * Granularity is the run's wall time, and the budget ends the count at
 * maxseconds of wall time. Ticks are dropped only where the thread cannot
 * make them up within one period of its own processor time (each costs
 * nanoseconds, so tens of seconds of them: a thread stopped for longer,
 * by SIGSTOP or a debugger, loses the rest). Ticks that arrive while a
 * begin, an end or a read-out is under way (a catch-up's included) are
 * counted in Duration but charged to no region.
 *
 * Build: find_package(w31) and link w31::rungauge, or
 * pkg-config --cflags --libs rungauge.
 *
 * While a run is live, the thread that started it takes a real-time signal
 * every period: sleep, usleep, nanosleep, poll and select there return early
 * with EINTR (read and write are restarted). Sleep with w31_Sleep (w31::Sleep
 * in C++), or loop on the time left; w31/interrupt.h lists what is
 * cut short.
 *
 * A begin on a full stack (32 open regions) or an end with none open stops
 * the run and shows a message box captioned "Run Gauge" (one line on standard
 * error where there is no display).
 */
#ifndef RUNGAUGE_RUNGAUGE_H
#define RUNGAUGE_RUNGAUGE_H

#include <stdint.h>

#ifdef __cplusplus
#include "w31/kernel.h"
#define RGAUGE_LPSTR LPSTR
extern "C" {
#else
#define RGAUGE_LPSTR uint32_t /* a far pointer, passed as its 32-bit value */
#endif

/* The ordinals of RUNGAUGE's exports, for GetProcAddress(lib, MAKEINTRESOURCE(n)). */
#define RGAUGE_ORD_WEP 1
#define RGAUGE_ORD_STOPPROFILING 2
#define RGAUGE_ORD_TICK 3
#define RGAUGE_ORD_CODEREGIONBEGIN 4
#define RGAUGE_ORD_CODEREGIONEND 5
#define RGAUGE_ORD_STARTPROFILING 6
#define RGAUGE_ORD_LOGRESULTS 7
#define RGAUGE_ORD_ASSIGNREGIONNAME 8
#define RGAUGE_ORD_RESETCOUNTERS 9
#define RGAUGE_ORD_RESET 10
#define RGAUGE_ORD_LIBMAIN 11
#define RGAUGE_ORD_READCOUNTS 12
#define RGAUGE_ORD_READPATHS 13

/* 1: the unload entry; stops a running timer. Returns 1. Interrupt time: no. */
int16_t WEP(int16_t nParameter);
/* 2: ends the running timer, if any; the counts stay for the log. Nothing
 * when no run is live, or when called at interrupt time or from inside
 * another profiler call. Interrupt time: no. */
void _RGAUGESTOPPROFILING(void);
/* 3: the timer's callback; its arguments are ignored. The timer calls it at
 * interrupt time; a host never calls it itself. */
void RGAUGETICK(uint16_t idTimer, uint16_t msg, uint32_t dwUser, uint32_t dwParam1, uint32_t dwParam2);
/* 4: makes region regionID current inside the current one. A regionID of
 * 32 or above is pushed but makes no region current: its ticks count in
 * Duration only. On a full stack it stops the run and shows the message
 * (above). Interrupt time: no (the tick may interrupt it; it is made for
 * that). */
void _RGAUGECODEREGIONBEGIN(uint16_t regionID);
/* 5: returns to the region current before the innermost open begin. With
 * none open it stops the run and shows the message (above). Interrupt
 * time: no. */
void _RGAUGECODEREGIONEND(void);
/* 6: starts a run of at most maxseconds, ticking every msgran ms (clamped to
 * what the timer can do). Returns 0, or 1 when no run could be started: the
 * timer's capabilities cannot be read, or no timer could be made (on this
 * platform, when the thread's queued-signal allowance, ulimit -i, is spent).
 * Empties the region stack; the counts carry on. Task time only: called from
 * an interrupt callback, or from a signal handler that interrupted another
 * profiler call, it changes nothing and returns 1; a signal handler of the
 * host's own must not call it at all (it may interrupt a timer call that
 * holds the timer's lock). */
int16_t _RGAUGESTARTPROFILING(uint32_t maxseconds, uint16_t msgran);
/* 7: stops a running run and writes the log to filename (created or
 * emptied; lines end in CR LF). Nothing is written for a null filename or
 * one that cannot be opened; whether the log reached its file whole, and
 * why not, is w31_LastFileError's (w31/kernel.h). Interrupt time:
 * no. */
void _RGAUGELOGRESULTS(const char* filename);
/* 8: names region regionID; the string is kept by reference. Null unnames;
 * a regionID of 32 or above is ignored. Only named regions are in the log.
 * Interrupt time: no. */
void _RGAUGEASSIGNREGIONNAME(uint16_t regionID, const char* regionname);
/* 9: clears every count; a running run goes on. Interrupt time: no. */
void _RGAUGERESETCOUNTERS(void);
/* 10: stops, and returns table, stack and period to their state at load.
 * Interrupt time: no. */
void _RGAUGERESET(void);
/* 11: the load entry; resets. Returns 1. Interrupt time: no. */
int16_t LIBMAIN(uint16_t hInstance, int16_t wDataSeg, int16_t wHeapSize, RGAUGE_LPSTR lpCmdLine);

/* Our addition: the old library had no live read-out, and its hosts never
 * call this. One consistent copy of the counts, taken while a run goes on,
 * without stopping or disturbing it. */
typedef struct tagRGaugeCounts {
  uint32_t tickcount[32];  /* NodeArray[n].tickcount */
  const char* nameptr[32]; /* NodeArray[n].nameptr: the host's own string, or null */
  uint32_t Duration;       /* ticks counted in the current (or last) run */
  uint32_t ActualTicks;    /* ticks charged to any node since the counters were cleared */
  uint32_t Granularity;    /* the tick period in ms */
  uint16_t running;        /* 1 while a timer is running (TimerID nonzero) */
  uint16_t StackInx;       /* regions open now */
} RGAUGECOUNTS;
typedef RGAUGECOUNTS* RGAUGECOUNTSPTR;

/* 12: copies the counts as they stand into *counts and returns 1 (0, with
 * nothing copied, for a null pointer). The copy is whole: one that a tick
 * fell inside is taken again, so ActualTicks is the sum of the copied
 * counts, and the tick is charged as usual; after a stop the copy holds the
 * figures the log shows. No system call, no lock, no guard: it costs what
 * libc's memcpy of the same 400 bytes costs (about 2 ns on an x86-64 with
 * AVX-512), and a host may call it every frame. Task time only, on the
 * thread that started the run. */
int16_t _RGAUGEREADCOUNTS(RGAUGECOUNTS* counts);

/* Our addition as well: each tick charged to a region is also counted for
 * the path of regions open at that moment, outermost first ("Root Node",
 * "Frame", "Render", "Sprites"), in a table of RGAUGE_PATHS paths that the
 * tick fills as it meets them (no allocation, no lock, no system call).
 * 256 holds 32 regions each reached from eight places; a frame loop's tree
 * needs one path a region, and w31-host's eight. The table's entries take
 * 2 KB, and it stays in the processor's first-level cache beside the
 * region table. A tick whose path finds no room is counted under overflow,
 * and for each region on that path in total[]. */
#define RGAUGE_PATHS 256
#define RGAUGE_NOPARENT 0xFFFF /* parent of a path of one region */

typedef struct tagRGaugePath {
  uint16_t parent; /* index in path[] of this path less its innermost region, or RGAUGE_NOPARENT */
  uint8_t region;  /* the innermost region, 0 to 31 */
  uint8_t depth;   /* regions on the path, 1 to 33 */
  uint32_t ticks;  /* ticks charged with exactly this path open: its innermost region's own time there */
} RGAUGEPATH;

typedef struct tagRGaugePaths {
  uint32_t size;        /* set by the caller: sizeof(RGAUGEPATHS), so that the record can grow */
  uint32_t ActualTicks; /* ticks charged since the counters were cleared: the sum of own[], and of
                           * every path's ticks with overflow */
  uint32_t own[32];     /* ticks charged to region n itself (its tickcount) */
  uint32_t total[32];   /* ticks during which region n was open anywhere on the stack, counted once
                           * however often it is open inside itself */
  uint32_t overflow;    /* ticks whose path found the table full */
  uint32_t npaths;      /* paths in use, path[0] to path[npaths - 1]; a parent comes before its
                           * children, and a path met once stays until a reset, its ticks cleared
                           * with the counts */
  RGAUGEPATH path[RGAUGE_PATHS];
} RGAUGEPATHS;
typedef RGAUGEPATHS* RGAUGEPATHSPTR;

/* 13: copies the paths, the totals and the own counts as they stand into
 * *paths and returns 1; 0, with nothing copied, for a null pointer or a
 * size smaller than this library's record. Whole as the read-out of the
 * counts is (taken again if a tick fell inside); it costs about 40 ns for
 * eight paths and a few hundred for a full table, once a frame is cheap.
 * Task time only, on the thread that started the run. */
int16_t _RGAUGEREADPATHS(RGAUGEPATHS* paths);

#ifdef __cplusplus
}
#endif

#endif
