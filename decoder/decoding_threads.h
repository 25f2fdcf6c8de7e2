/* How many decoding threads the window pipeline runs: the processors this process may run on
 * (its affinity mask), and the rule that turns them into threads. The processor count has a
 * POSIX half (decoding_threads_posix.c) and a Windows half (decoding_threads_win32.c); the rule
 * is decoding_threads.c. */
#ifndef TARVELION_DECODING_THREADS_H
#define TARVELION_DECODING_THREADS_H

#ifdef __cplusplus
extern "C" {
#endif

/* The processors in this process's affinity mask, at least 1: a process pinned with taskset or
 * started with an affinity, or confined by a cgroup's cpuset or a job, sees only its own. */
int tarvelion_processors(void);

/* Two decoding threads where this process may use two processors or more, one where it may use
 * one: more bought nothing on the benchmark (bench/README.md). `setting`, the value of
 * TARVELION_DECODE_THREADS or NULL, sets the number instead when it is one digit from 1 to
 * TVP_MAX_DECODERS, for the tests and for measuring; any other value is ignored. */
int tarvelion_decoding_threads(const char *setting);

#ifdef __cplusplus
}
#endif

#endif
