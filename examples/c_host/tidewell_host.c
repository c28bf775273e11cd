/*
 * A minimal host for tidewell's C interface: builds a processor from a configuration file, feeds
 * it raw samples in chunks and prints every pulse time it receives.
 *
 *   tidewell_host [-n CHUNK_SIZE] CONFIG [SAMPLES]
 *
 * SAMPLES holds one number per line (blank lines and lines starting with '#' are skipped); without
 * it, or with "-", the samples are read from standard input. For each chunk that yields a pulse,
 * one line goes to standard output: the number of samples fed so far, a tab, and the pulse time in
 * seconds since 1970-01-01 00:00:00 UTC. A summary line goes to standard error at the end.
 *
 * Exit status: 0 on success, 1 when the configuration or the samples cannot be used, 2 on a usage
 * error.
 */
#include <errno.h>
#include <inttypes.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <tidewell/tidewell.h>

enum { DEFAULT_CHUNK_SIZE = 100, MAX_LINE = 512 };

typedef struct {
  TidewellProcessor* processor;
  double* chunk;
  size_t chunk_size;
  size_t filled;
  uint64_t samples_fed;
  uint64_t chunks_fed;
  uint64_t pulses;
} Host;

static void usage(FILE* out) {
  fputs(
      "usage: tidewell_host [-n CHUNK_SIZE] CONFIG [SAMPLES]\n"
      "Feeds the samples in SAMPLES (one number per line; standard input when absent or \"-\")\n"
      "in chunks of CHUNK_SIZE (default 100) to the processor described by CONFIG and prints\n"
      "each pulse time it returns.\n",
      out);
}

/* Runs the samples collected so far as one chunk and prints the pulse time, if any. */
static void feed_chunk(Host* host) {
  if (host->filled == 0) return;
  double* pulse_time = run_chunk(host->processor, host->chunk, host->filled);
  host->samples_fed += host->filled;
  host->chunks_fed += 1;
  host->filled = 0;
  if (pulse_time != NULL) {
    printf("%" PRIu64 "\t%.6f\n", host->samples_fed, *pulse_time);
    host->pulses += 1;
    free(pulse_time); /* the block is ours to release */
  }
}

/* Parses a whole line (surrounding white space allowed) as one finite number. */
static int parse_sample(const char* text, double* value) {
  char* end = NULL;
  errno = 0;
  *value = strtod(text, &end);
  if (end == text || errno == ERANGE || !isfinite(*value)) return 0;
  while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n') ++end;
  return *end == '\0';
}

static int is_blank_or_comment(const char* line) {
  while (*line == ' ' || *line == '\t' || *line == '\r' || *line == '\n') ++line;
  return *line == '\0' || *line == '#';
}

/* Returns 0 when every line was read and fed, 1 after writing an error message. */
static int feed_stream(Host* host, FILE* in, const char* name) {
  char line[MAX_LINE];
  uint64_t line_number = 0;
  while (fgets(line, sizeof line, in) != NULL) {
    ++line_number;
    if (strchr(line, '\n') == NULL && !feof(in)) {
      fprintf(stderr, "tidewell_host: %s:%" PRIu64 ": line longer than %d characters\n", name, line_number,
              MAX_LINE - 2);
      return 1;
    }
    if (is_blank_or_comment(line)) continue;
    double value;
    if (!parse_sample(line, &value)) {
      line[strcspn(line, "\r\n")] = '\0';
      fprintf(stderr, "tidewell_host: %s:%" PRIu64 ": not a finite number: \"%s\"\n", name, line_number, line);
      return 1;
    }
    host->chunk[host->filled++] = value;
    if (host->filled == host->chunk_size) feed_chunk(host);
  }
  if (ferror(in)) {
    fprintf(stderr, "tidewell_host: %s: read error\n", name);
    return 1;
  }
  feed_chunk(host);
  return 0;
}

int main(int argc, char** argv) {
  size_t chunk_size = DEFAULT_CHUNK_SIZE;
  int arg = 1;
  if (arg < argc && (strcmp(argv[arg], "-h") == 0 || strcmp(argv[arg], "--help") == 0)) {
    usage(stdout);
    return 0;
  }
  if (arg < argc && strcmp(argv[arg], "-n") == 0) {
    char* end = NULL;
    unsigned long long parsed = 0;
    errno = 0;
    if (arg + 1 < argc && argv[arg + 1][0] >= '0' && argv[arg + 1][0] <= '9') {
      parsed = strtoull(argv[arg + 1], &end, 10);
    }
    if (end == NULL || *end != '\0' || errno == ERANGE || parsed == 0 || parsed > SIZE_MAX / sizeof(double)) {
      fputs("tidewell_host: -n needs a positive whole number of samples\n", stderr);
      usage(stderr);
      return 2;
    }
    chunk_size = (size_t)parsed;
    arg += 2;
  }
  if (argc - arg < 1 || argc - arg > 2) {
    usage(stderr);
    return 2;
  }
  const char* config_path = argv[arg];
  const char* samples_path = arg + 1 < argc ? argv[arg + 1] : "-";

  FILE* in = stdin;
  if (strcmp(samples_path, "-") != 0) {
    in = fopen(samples_path, "r");
    if (in == NULL) {
      fprintf(stderr, "tidewell_host: cannot open %s: %s\n", samples_path,
              strerror(errno));  // NOLINT(concurrency-mt-unsafe): one thread
      return 1;
    }
  }

  Host host = {0};
  host.chunk_size = chunk_size;
  host.chunk = malloc(chunk_size * sizeof(double));
  if (host.chunk == NULL) {
    fputs("tidewell_host: out of memory for the chunk buffer\n", stderr);
    if (in != stdin) fclose(in);
    return 1;
  }
  /* On failure the library has already explained why on standard error. */
  host.processor = create_signal_processor_from_config(config_path);
  int status = 1;
  if (host.processor != NULL) {
    status = feed_stream(&host, in, in == stdin ? "<stdin>" : samples_path);
    if (status == 0) {
      fprintf(stderr, "tidewell_host: %" PRIu64 " samples in %" PRIu64 " chunks, %" PRIu64 " pulses\n",
              host.samples_fed, host.chunks_fed, host.pulses);
    }
  }
  delete_signal_processor(host.processor); /* accepts null */
  free(host.chunk);
  if (in != stdin) fclose(in);
  if (fflush(stdout) != 0) status = 1;
  return status;
}
