/*
 * The C interface as a C host sees it: compiled as C and linked against libtidewell.so.
 * Messages on standard error are captured from a child process that makes the call.
 */
#define _POSIX_C_SOURCE 200809L

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <tidewell/tidewell.h>
#include <time.h>
#include <unistd.h>

#ifndef TIDEWELL_C_API_DATA_DIR
#error "TIDEWELL_C_API_DATA_DIR must name tests/data/c_api"
#endif
#define DATA(name) TIDEWELL_C_API_DATA_DIR "/" name

static int failures = 0;

#define CHECK(condition)                                                                       \
  do {                                                                                         \
    if (!(condition)) {                                                                        \
      fprintf(stderr, "%s:%d: %s: check failed: %s\n", __FILE__, __LINE__, title, #condition); \
      ++failures;                                                                              \
    }                                                                                          \
  } while (0)

/* ---- demonstration functions ---- */

enum { MAX_SAMPLES = 8, GUARD = 2 };
static const int16_t kSentinel = 0x5A5A;

typedef struct {
  const char* title;
  size_t length;
  int16_t input[MAX_SAMPLES];
  int16_t expected[MAX_SAMPLES];
} Int16Case;

static const Int16Case kProcessDataCases[] = {
    {"wraps at the top of the range", 4, {32767, -1, 0, -32768}, {-32768, 0, 1, -32767}},
    {"single sample", 1, {41}, {42}},
};

static const Int16Case kProcessDataComplexCases[] = {
    {"six ones", 6, {1, 1, 1, 1, 1, 1}, {9, 9, 8, 6, 3, 1}},
    {"ramp", 7, {1, 2, 3, 4, 5, 6, 7}, {27, 36, 45, 46, 38, 20, 7}},
    {"sums wrap modulo 2^16", 5, {10000, 10000, 10000, 10000, 10000}, {24464, 14464, -5536, 30000, 10000}},
    {"single sample is unchanged", 1, {-1234}, {-1234}},
    /* The window looks ahead, so an impulse at the end shows the kernel reversed. */
    {"impulse at the end", 5, {0, 0, 0, 0, 1}, {1, 2, 3, 2, 1}},
    {"negative samples", 2, {-1, -1}, {-3, -1}},
    /* 3 * -32768 = -98304, which is 32768 modulo 2^16, read back as -32768. */
    {"three minimums wrap", 2, {-32768, -32768}, {-32768, -32768}},
};

typedef void (*Int16Function)(int16_t*, size_t);

/* Runs `function` on a copy of the case's input with sentinels behind it. */
static void check_int16_case(const Int16Case* row, Int16Function function) {
  const char* title = row->title;
  int16_t buffer[MAX_SAMPLES + GUARD];
  for (size_t i = 0; i < MAX_SAMPLES + GUARD; ++i) buffer[i] = i < row->length ? row->input[i] : kSentinel;
  function(buffer, row->length);
  for (size_t i = 0; i < row->length; ++i) {
    if (buffer[i] != row->expected[i]) {
      fprintf(stderr, "%s: sample %zu is %d, expected %d\n", title, i, buffer[i], row->expected[i]);
      ++failures;
    }
  }
  for (size_t i = row->length; i < MAX_SAMPLES + GUARD; ++i) CHECK(buffer[i] == kSentinel);
}

static void test_demonstration_functions(void) {
  for (size_t r = 0; r < sizeof kProcessDataCases / sizeof kProcessDataCases[0]; ++r) {
    check_int16_case(&kProcessDataCases[r], process_data);
  }
  for (size_t r = 0; r < sizeof kProcessDataComplexCases / sizeof kProcessDataComplexCases[0]; ++r) {
    check_int16_case(&kProcessDataComplexCases[r], process_data_complex);
  }

  const char* title = "null data and length 0";
  process_data(NULL, 0);
  process_data(NULL, 5);
  process_data_complex(NULL, 0);
  process_data_complex(NULL, 5);
  int16_t untouched[3] = {7, -8, 9};
  process_data(untouched, 0);
  process_data_complex(untouched, 0);
  CHECK(untouched[0] == 7 && untouched[1] == -8 && untouched[2] == 9);

  /* A scratch array that cannot be allocated leaves the samples alone. The length is a lie, but
   * nothing may be read before the allocation. AddressSanitizer's allocator aborts on such sizes
   * instead of failing, so this runs in plain builds only. */
#ifndef __SANITIZE_ADDRESS__
  title = "scratch array cannot be allocated";
  process_data_complex(untouched, SIZE_MAX / 2 + 1);
  process_data_complex(untouched, SIZE_MAX / 4);
  CHECK(untouched[0] == 7 && untouched[1] == -8 && untouched[2] == 9);
#endif
}

/* ---- messages of create_signal_processor_from_config ---- */

typedef struct {
  char text[4096];
  int returned_null; /* 1: null handle, 0: a handle, -1: the child did not finish normally */
} Captured;

/* Calls create_signal_processor_from_config(path) in a child whose standard error is a pipe. */
static Captured capture_create(const char* path) {
  Captured captured = {{0}, -1};
  int fds[2];
  if (pipe(fds) != 0) return captured;
  fflush(NULL);
  const pid_t child = fork();
  if (child < 0) {
    close(fds[0]);
    close(fds[1]);
    return captured;
  }
  if (child == 0) {
    close(fds[0]);
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
    setenv("NO_COLOR", "1", 1); /* the engine's verbose lines are compared without colour codes */
    unsetenv("CLICOLOR_FORCE");
    TidewellProcessor* handle = create_signal_processor_from_config(path);
    const int status = handle == NULL ? 0 : 1;
    delete_signal_processor(handle);
    fflush(stderr);
    _exit(status);
  }
  close(fds[1]);
  size_t used = 0;
  ssize_t got;
  while ((got = read(fds[0], captured.text + used, sizeof captured.text - 1 - used)) > 0) used += (size_t)got;
  captured.text[used] = '\0';
  close(fds[0]);
  int status = 0;
  if (waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) <= 1) {
    captured.returned_null = WEXITSTATUS(status) == 0;
  }
  return captured;
}

typedef struct {
  const char* title;
  const char* path;
  const char* expected;
} MessageCase;

#define INVALID_PATH "Error: Invalid config path string: "
#define INVALID(n, i) INVALID_PATH "invalid utf-8 sequence of " #n " bytes from index " #i "\n"
#define INCOMPLETE(i) INVALID_PATH "incomplete utf-8 byte sequence from index " #i "\n"
#define CREATE_FAILED "Error creating signal processor from config: "

static const MessageCase kMessageCases[] = {
    {"null path", NULL, "Error: config_path is null\n"},
    {"first byte 0xFF",
     "\xFF"
     "config.yaml",
     "Error: Invalid config path string: invalid utf-8 sequence of 1 bytes from index 0\n"},
    {"ends inside a two-byte sequence", "ab\xC3",
     "Error: Invalid config path string: incomplete utf-8 byte sequence from index 2\n"},
    {"ends inside a four-byte sequence", "x\xF0\x9F\x98", INCOMPLETE(1)},
    {"E2 82 then an ASCII byte", "x\xE2\x82(", INVALID(2, 1)},
    {"F0 90 80 then an ASCII byte",
     "\xF0\x90\x80"
     "a",
     INVALID(3, 0)},
    {"surrogate ED A0 80", "\xED\xA0\x80", INVALID(1, 0)},
    {"overlong C0 80", "ok/\xC0\x80", INVALID(1, 3)},
    {"E0 then a byte below A0", "\xE0\x80", INVALID(1, 0)},
    {"beyond U+10FFFF", "\xF4\x90\x80\x80", INVALID(1, 0)},
    {"lead byte F5", "\xF5", INVALID(1, 0)},
    {"stray continuation after a valid character", "\xC3\xA9\x80", INVALID(1, 2)},
    {"detector naming a missing filter", DATA("bad_reference.yaml"),
     CREATE_FAILED "Detector references non-existent filter ID: nowhere\n"},
    {"verbose: the warning comes first", DATA("bad_reference_verbose.yaml"),
     "Warning: Detector 'troughs' references non-existent filter ID: nowhere\n" CREATE_FAILED
     "Detector references non-existent filter ID: nowhere\n"},
    {"file without triggers section", DATA("missing_triggers.yaml"),
     CREATE_FAILED "Failed to parse config file: missing field `triggers`\n"},
    {"a device that never ends", "/dev/zero", CREATE_FAILED "Failed to read config file: File too large\n"},
};

static void test_create_messages(void) {
  for (size_t r = 0; r < sizeof kMessageCases / sizeof kMessageCases[0]; ++r) {
    const MessageCase* row = &kMessageCases[r];
    const char* title = row->title;
    const Captured captured = capture_create(row->path);
    CHECK(captured.returned_null == 1);
    if (strcmp(captured.text, row->expected) != 0) {
      fprintf(stderr, "%s: standard error was\n  \"%s\"\nexpected\n  \"%s\"\n", title, captured.text, row->expected);
      ++failures;
    }
  }

  /* The reason for a missing file is the system's own description; only its frame is fixed. */
  const char* title = "missing file";
  const Captured captured = capture_create(DATA("does-not-exist.yaml"));
  const char* prefix = CREATE_FAILED "Failed to read config file: ";
  const size_t length = strlen(captured.text);
  CHECK(captured.returned_null == 1);
  CHECK(strncmp(captured.text, prefix, strlen(prefix)) == 0);
  CHECK(length > strlen(prefix) + 1);
  CHECK(strchr(captured.text, '\n') == captured.text + length - 1);
}

/* A valid path with non-ASCII characters reaches the file system unchanged. */
static void test_create_from_non_ascii_path(void) {
  const char* title = "non-ASCII path";
  char directory[] = "/tmp/tidewell-c-api-XXXXXX";
  CHECK(mkdtemp(directory) != NULL);
  char path[256];
  snprintf(path, sizeof path, "%s/konfiguration-\xC3\xA4\xE2\x82\xAC.yaml", directory);
  FILE* source = fopen(DATA("no_triggers.yaml"), "rb");
  FILE* copy = fopen(path, "wb");
  CHECK(source != NULL && copy != NULL);
  if (source != NULL && copy != NULL) {
    char block[4096];
    size_t got;
    while ((got = fread(block, 1, sizeof block, source)) > 0) fwrite(block, 1, got, copy);
  }
  if (source != NULL) fclose(source);
  if (copy != NULL) fclose(copy);

  const Captured captured = capture_create(path);
  CHECK(captured.returned_null == 0);
  CHECK(captured.text[0] == '\0');
  remove(path);
  rmdir(directory);
}

/* ---- processors ---- */

enum { FS = 100, SINE_SAMPLES = 800, CHUNK = 50, CHUNKS = SINE_SAMPLES / CHUNK };

/* 8 s of a 1 Hz sine at 100 Hz starting at its maximum: one trough per second, ending at 0.75,
 * 1.75, ... s, in the middle of every second chunk of 50 samples. */
static double sine[SINE_SAMPLES];

static void make_sine(void) {
  for (int n = 0; n < SINE_SAMPLES; ++n) sine[n] = -50.0 * sin(2.0 * 3.141592653589793 * (n - 25) / FS);
}

static double wall_clock_now(void) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

static void test_null_handles(void) {
  const char* title = "null handle";
  const double samples[3] = {1.0, 2.0, 3.0};
  delete_signal_processor(NULL);
  reset_index(NULL);
  CHECK(run_chunk(NULL, samples, 3) == NULL);
  CHECK(run_chunk(NULL, NULL, 0) == NULL);
  CHECK(run_chunk(NULL, NULL, 3) == NULL);
}

/* Which of the sine's chunks yield a pulse time, one bit per chunk. With `disturb`, every chunk is
 * preceded by calls that must leave the processor as it was: empty chunks and a null data pointer. */
static unsigned pulse_pattern(int disturb) {
  const char* title = disturb ? "pulse pattern with calls that change nothing" : "pulse pattern";
  TidewellProcessor* handle = create_signal_processor_from_config(DATA("pulses.yaml"));
  CHECK(handle != NULL);
  if (handle == NULL) return 0;
  unsigned pattern = 0;
  for (int c = 0; c < CHUNKS; ++c) {
    if (disturb) {
      CHECK(run_chunk(handle, NULL, 0) == NULL);
      CHECK(run_chunk(handle, sine, 0) == NULL);
      CHECK(run_chunk(handle, NULL, CHUNK) == NULL);
    }
    double* pulse_time = run_chunk(handle, sine + c * CHUNK, CHUNK);
    if (pulse_time != NULL) pattern |= 1u << c;
    free(pulse_time);
  }
  delete_signal_processor(handle);
  return pattern;
}

static void test_pulse_pattern(void) {
  const char* title = "pulse pattern";
  const unsigned plain = pulse_pattern(0);
  /* Every trough ends in an odd chunk, and every trough is deep enough to be accepted. */
  CHECK(plain == 0xAAAAu);
  CHECK(pulse_pattern(1) == plain);
}

/* The sine in chunks whose lengths cycle through `sizes` (0-terminated); for the last sample of
 * every chunk, whether the chunk yielded a pulse time (1 or 0); -1 for every other sample. */
static void chunked_pulses(const int* sizes, signed char* pulse_at_end) {
  const char* title = "chunked pulses";
  TidewellProcessor* handle = create_signal_processor_from_config(DATA("pulses.yaml"));
  CHECK(handle != NULL);
  memset(pulse_at_end, -1, SINE_SAMPLES);
  if (handle == NULL) return;
  int start = 0;
  for (int k = 0; start < SINE_SAMPLES; k = sizes[k + 1] == 0 ? 0 : k + 1) {
    const int length = sizes[k] < SINE_SAMPLES - start ? sizes[k] : SINE_SAMPLES - start;
    double* pulse_time = run_chunk(handle, sine + start, (size_t)length);
    pulse_at_end[start + length - 1] = pulse_time != NULL;
    free(pulse_time);
    start += length;
  }
  delete_signal_processor(handle);
}

/* Chunks of one sample tell on which samples the trigger fires; a chunk of any length yields a
 * pulse time exactly when one of those samples lies in it, whichever path its length takes and
 * however the lengths before it varied (shorter and longer than the columns kept so far). */
static void test_pulses_in_any_chunking(void) {
  const char* title = "pulses in any chunking";
  static const int single[] = {1, 0};
  static signed char fires[SINE_SAMPLES];
  chunked_pulses(single, fires);
  int firings = 0;
  for (int n = 0; n < SINE_SAMPLES; ++n) firings += fires[n];
  CHECK(firings == 8);
  static const int patterns[][8] = {{5, 0}, {4, 0}, {3, 0}, {50, 0}, {5, 1, 3, 70, 4, 130, 2, 0}};
  for (size_t p = 0; p < sizeof patterns / sizeof patterns[0]; ++p) {
    static signed char pulses[SINE_SAMPLES];
    chunked_pulses(patterns[p], pulses);
    int start = 0;
    for (int n = 0; n < SINE_SAMPLES; ++n) {
      if (pulses[n] < 0) continue; /* the chunk goes on */
      int fired = 0;
      for (int m = start; m <= n; ++m) fired |= fires[m];
      if (pulses[n] != fired) fprintf(stderr, "pattern %zu, chunk [%d, %d]\n", p, start, n);
      CHECK(pulses[n] == fired);
      start = n + 1;
    }
  }
}

static void test_pulse_blocks_outlive_calls_and_processor(void) {
  const char* title = "pulse blocks";
  TidewellProcessor* handle = create_signal_processor_from_config(DATA("pulses.yaml"));
  CHECK(handle != NULL);
  if (handle == NULL) return;

  const double before = wall_clock_now();
  double* first = run_chunk(handle, sine, 400);
  double* second = run_chunk(handle, sine + 400, 400);
  const double after = wall_clock_now();
  CHECK(first != NULL);
  CHECK(second != NULL);
  if (first == NULL || second == NULL) {
    free(first);
    free(second);
    delete_signal_processor(handle);
    return;
  }
  CHECK(first != second);
  const double first_value = *first;
  const double second_value = *second;
  /* A trough of 50 samples predicts its next maximum 25 samples (0.25 s) after it ends. */
  CHECK(first_value >= before && first_value <= after + 1.0);
  CHECK(second_value >= first_value && second_value <= after + 1.0);

  reset_index(handle);
  double* third = run_chunk(handle, sine, 400);
  CHECK(third != NULL);
  CHECK(*first == first_value);
  free(third);

  delete_signal_processor(handle);
  CHECK(*first == first_value);
  CHECK(*second == second_value);
  free(first);
  free(second);
}

/* A chunk too long to copy comes back as null instead of an exception or a crash, and the
 * processor stays usable. The length is a lie; the samples must not be read before the copy is
 * allocated. */
static void test_chunk_too_long_to_copy(void) {
  const char* title = "chunk too long to copy";
  TidewellProcessor* handle = create_signal_processor_from_config(DATA("pulses.yaml"));
  CHECK(handle != NULL);
  if (handle == NULL) return;
  CHECK(run_chunk(handle, sine, SIZE_MAX / sizeof(double)) == NULL);
#ifndef __SANITIZE_ADDRESS__
  CHECK(run_chunk(handle, sine, SIZE_MAX / 32) == NULL);
#endif
  double* pulse_time = run_chunk(handle, sine, 400);
  CHECK(pulse_time != NULL);
  free(pulse_time);
  delete_signal_processor(handle);
}

static void test_processor_without_triggers(void) {
  const char* title = "no triggers";
  TidewellProcessor* handle = create_signal_processor_from_config(DATA("no_triggers.yaml"));
  CHECK(handle != NULL);
  if (handle == NULL) return;
  for (int c = 0; c < CHUNKS; ++c) CHECK(run_chunk(handle, sine + c * CHUNK, CHUNK) == NULL);
  const double extremes[] = {1e300, -1e300, 0.0, -0.0, 1e-300, 32767.0, -32768.0};
  CHECK(run_chunk(handle, extremes, sizeof extremes / sizeof extremes[0]) == NULL);
  CHECK(run_chunk(handle, sine, SINE_SAMPLES) == NULL);
  delete_signal_processor(handle);
}

int main(void) {
  make_sine();
  test_demonstration_functions();
  test_create_messages();
  test_create_from_non_ascii_path();
  test_null_handles();
  test_pulse_pattern();
  test_pulses_in_any_chunking();
  test_pulse_blocks_outlive_calls_and_processor();
  test_processor_without_triggers();
  test_chunk_too_long_to_copy();
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  puts("all C interface checks passed");
  return 0;
}
