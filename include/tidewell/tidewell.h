/*
 * tidewell: real-time signal processing for closed-loop experiments on neural recordings.
 *
 * This is the C interface of the library. A host builds a processor from a YAML configuration
 * file, feeds it consecutive chunks of raw samples from one recording channel, and receives the
 * wall-clock time at which the next pulse is to be delivered whenever a trigger fired in a chunk.
 * Two further functions are self-contained demonstrations on arrays of 16-bit samples.
 *
 * Threading: no function takes a lock. A processor handle must be used by one thread at a time
 * (this includes delete_signal_processor against a running run_chunk); different handles may be
 * used from different threads at once. The demonstration functions share nothing and may run
 * concurrently on different arrays.
 *
 * Errors: no C++ exception ever leaves these functions. Failures are reported by the results
 * described below and, for creation and for a chunk that runs out of memory, by one line on
 * standard error.
 */
#ifndef TIDEWELL_TIDEWELL_H
#define TIDEWELL_TIDEWELL_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__) || defined(__clang__)
#define TIDEWELL_API __attribute__((visibility("default")))
#else
#define TIDEWELL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * A processor: the filters, detectors and triggers of one configuration file with their state
 * and the running sample index. The host never looks inside; it only passes the pointer back.
 * A handle stays at the same address from its creation until delete_signal_processor.
 */
typedef struct TidewellProcessor TidewellProcessor;

/*
 * Builds a processor from the YAML configuration file at config_path, a NUL-terminated UTF-8
 * path (relative paths are taken from the current directory).
 *
 * Returns a new handle, which the caller owns and releases with delete_signal_processor, or null
 * on failure after writing one line to standard error: "Error: config_path is null" when
 * config_path is null, "Error: Invalid config path string: <reason>" when the path is not valid
 * UTF-8, and "Error creating signal processor from config: <message>" when the file cannot be
 * read, parsed or built. With debug logging enabled in the file, the processor starts a
 * background thread that appends trigger events to "logs/trigger_debug.log".
 */
TIDEWELL_API TidewellProcessor* create_signal_processor_from_config(const char* config_path);

/*
 * Destroys the processor and releases the handle, which must not be used again. Accepts null
 * (and then does nothing). Does not wait for a debug-logging thread; that thread ends by itself.
 * Pulse-time blocks returned earlier by run_chunk stay valid.
 */
TIDEWELL_API void delete_signal_processor(TidewellProcessor* handle);

/*
 * Sets the processor's sample index back to 0; filter, detector and trigger state is kept.
 * Accepts null (and then does nothing).
 */
TIDEWELL_API void reset_index(TidewellProcessor* handle);

/*
 * Runs the length samples at data (time order, read only, copied before use) through the
 * processor on the calling thread and advances its sample index by length.
 *
 * Returns null when no trigger firing was accepted in this chunk. Otherwise returns a new block
 * holding one double, the pulse time of the chunk's last accepted firing in seconds since
 * 1970-01-01 00:00:00 UTC. The block comes from malloc and belongs to the caller, who releases
 * it with free(); the library keeps no reference to it, so it stays readable after further
 * calls and after delete_signal_processor.
 *
 * A chunk is processed whole or not at all. When the memory it needs (the copy of the samples,
 * the pulse-time block, the engine's own working memory) cannot be had, the call writes one red
 * line to standard error, "Error: Out of memory: the chunk of <length> samples was not processed
 * and the processor is unchanged", and returns null; the processor is then exactly as before the
 * call (sample index, filter, detector and trigger state, pending log events), so the host may
 * retry with smaller chunks.
 *
 * Accepts a null handle, and a null data pointer when length is 0 (data is then not read); with
 * a null handle, or a null data pointer and a non-zero length, it does nothing and returns null.
 */
TIDEWELL_API double* run_chunk(TidewellProcessor* handle, const double* data, size_t length);

/*
 * Demonstration: adds 1 to each of the length samples at data in place, wrapping around in 16-bit
 * two's complement (32767 becomes -32768). Accepts null data or length 0 (and then does nothing).
 */
TIDEWELL_API void process_data(int16_t* data, size_t length);

/*
 * Demonstration: replaces each sample x[i] by x[i] + 2 x[i+1] + 3 x[i+2] + 2 x[i+3] + x[i+4],
 * computed from the samples as they were before the call; samples past the end count as 0. The
 * sum wraps around in 16-bit two's complement and is neither saturated nor scaled. Accepts null
 * data or length 0 (and then does nothing); it also leaves the array unchanged when it cannot
 * allocate its scratch array of length samples.
 */
TIDEWELL_API void process_data_complex(int16_t* data, size_t length);

#ifdef __cplusplus
}
#endif

#endif /* TIDEWELL_TIDEWELL_H */
