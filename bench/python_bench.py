"""Samples per second of PySignalProcessor.run_chunk through Python, beside the floor for its
output format.

The pipeline is the realistic one: one band-pass filter, one wave-peak detector that checks
sinusoidness, one pulse trigger. For each chunk size the same run measures

  run_chunk   the whole call: argument conversion, the engine, and building the list of
              dicts and the result tuple;
  floor       building the same list of dicts (same keys, same values, one dict per sample)
              and the same tuple in Python from precomputed keys and values, with nothing
              else: what any Python host pays for this output format (the faster of a
              comprehension of dict(zip(...)) and map(dict, map(zip, ...)));

and reports the ratio run_chunk / floor.

A second table gives nanoseconds per sample of the library's three ways to run a chunk on the
realistic pipeline in chunks of 4096, beside the arithmetic floor, for each signal of
bench/floor_bench.cpp (a clean and a noisy slow wave at 250 Hz, and the real EEG at 100 Hz
when it is there):

  C face             run_chunk of the C interface, called through ctypes (one call per chunk,
                     so the ctypes overhead is spread over 4096 samples);
  run_chunk          the Python method, results as a list of dicts;
  run_chunk_columns  the Python method, results as float64 NumPy columns;
  floor              the same filter, detector and trigger arithmetic in plain C++ loops
                     (BM_ArithmeticFloor/<signal> of bench/floor_bench.cpp, run in the same
                     session when the program is found).

Each figure is the median of --repeat measurements of the thread's processor time. Run with the installed module:

    .venv/bin/python bench/python_bench.py [--repeat 5] [--floor-bench build/release/bench/floor_bench]
"""

import argparse
import ctypes
import json
import math
import random
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import tidewell

DATA = Path(__file__).resolve().parents[1] / ".." / "shared" / "data" / "yasa_N3_30s_100Hz_frontal.csv"
FS = 100.0
CHUNK_SIZES = (1, 32, 4096)

PROCESSOR = """\
processor:
  verbose: false
  fs: 100.0
  channel: 0
  enable_debug_logging: false
"""
# The pipeline the Python tests run too.
CONFIG = PROCESSOR + (Path(__file__).resolve().parents[1] / "tests" / "slow_wave_pipeline.yaml").read_text(
    encoding="utf-8"
)


def recording(samples):
    """The real EEG, repeated to `samples` values; a noisy 1 Hz wave when it is absent."""
    if DATA.is_file():
        values = [float(line) for line in DATA.read_text().split()[1:]]
        source = "real EEG"
    else:
        rng = random.Random(1)
        values = [40.0 * math.sin(2 * math.pi * k / FS) + rng.gauss(0.0, 10.0) for k in range(3000)]
        source = "synthetic 1 Hz wave (real EEG not found)"
    repeats = -(-samples // len(values))
    return (values * repeats)[:samples], source


def chunks_of(values, size):
    return [values[k : k + size] for k in range(0, len(values), size)]


def time_run_chunk(processor, chunks):
    run = processor.run_chunk
    start = time.perf_counter()
    for chunk in chunks:
        run(chunk)
    return time.perf_counter() - start


def time_floor_comprehension(rows_per_chunk):
    start = time.perf_counter()
    for rows in rows_per_chunk:
        # rows: (keys, values) per sample; the floor builds each dict from them.
        ([dict(zip(keys, values)) for keys, values in rows], None)
    return time.perf_counter() - start


def time_floor_map(columns_per_chunk):
    start = time.perf_counter()
    for keys, values in columns_per_chunk:
        (list(map(dict, map(zip, keys, values))), None)
    return time.perf_counter() - start


FLOOR_CHUNK = 4096


def xorshift():
    """The uniform noise in [-0.5, 0.5) of bench/bench_input.h, value for value."""
    state = 88172645463325252
    mask = (1 << 64) - 1
    while True:
        state ^= (state << 13) & mask
        state ^= state >> 7
        state ^= (state << 17) & mask
        yield (state >> 11) / 9007199254740992.0 - 0.5


def floor_signals():
    """The signals of bench/floor_bench.cpp as (name, fs, samples): a slow wave with faster
    activity and little noise, a slow wave in white Gaussian noise (Box-Muller, as there),
    and the real EEG when it is there."""
    uniform, gaussian = xorshift(), xorshift()
    clean, noisy = [], []
    for k in range(15000):
        t = k / 250.0
        clean.append(
            40.0 * math.sin(2.0 * math.pi * 0.8 * t) + 8.0 * math.sin(2.0 * math.pi * 11.0 * t) + 10.0 * next(uniform)
        )
        u, v = 0.5 - next(gaussian), next(gaussian) + 0.5
        noisy.append(
            120.0 * math.sin(2.0 * math.pi * 0.9 * t)
            + 20.0 * math.sqrt(-2.0 * math.log(u)) * math.cos(6.283185307179586 * v)
        )
    signals = [("clean", 250.0, np.array(clean)), ("noisy", 250.0, np.array(noisy))]
    if DATA.is_file():
        signals.append(("eeg", FS, np.loadtxt(DATA, skiprows=1)))
    else:
        print(f"(the real EEG is not at {DATA}: its row is left out)")
    return signals


def median_ns_per_sample(run, chunks, repeat):
    samples = sum(len(chunk) for chunk in chunks)
    times = []
    for _ in range(repeat):
        # The calling thread's processor time, like the C++ benchmark's figures: on a shared
        # machine it is what the code costs, whatever else (NumPy's BLAS threads) runs meanwhile.
        start = time.thread_time()
        for chunk in chunks:
            run(chunk)
        times.append(time.thread_time() - start)
    return statistics.median(times) / samples * 1e9


def floor_ns_per_sample(program, signal, repeat):
    """BM_ArithmeticFloor's median ns per sample on `signal`, or None without the program."""
    if program is None or not Path(program).is_file():
        return None
    output = subprocess.run(
        [
            program,
            f"--benchmark_filter=BM_ArithmeticFloor/{signal}/{FLOOR_CHUNK}$",
            f"--benchmark_repetitions={repeat}",
            "--benchmark_report_aggregates_only=true",
            "--benchmark_format=json",
        ],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    for benchmark in json.loads(output)["benchmarks"]:
        if benchmark.get("aggregate_name") == "median":
            return benchmark["ns_per_sample"] * 1e9  # the JSON holds seconds
    return None


def ns_per_sample_table(directory, name, fs, signal, repeat, floor_program):
    config = Path(directory) / f"floor_pipeline_{name}.yaml"
    config.write_text(CONFIG.replace("fs: 100.0", f"fs: {fs}"))
    chunks = [np.resize(signal, 40 * FLOOR_CHUNK)[k : k + FLOOR_CHUNK] for k in range(0, 40 * FLOOR_CHUNK, FLOOR_CHUNK)]
    chunks = [np.ascontiguousarray(chunk) for chunk in chunks]

    lib = ctypes.CDLL(tidewell.__file__)
    lib.create_signal_processor_from_config.restype = ctypes.c_void_p
    lib.create_signal_processor_from_config.argtypes = [ctypes.c_char_p]
    lib.run_chunk.restype = ctypes.c_void_p
    lib.run_chunk.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t]
    lib.delete_signal_processor.argtypes = [ctypes.c_void_p]
    libc = ctypes.CDLL(None)
    libc.free.argtypes = [ctypes.c_void_p]
    handle = lib.create_signal_processor_from_config(str(config).encode())

    def c_face(chunk):
        libc.free(lib.run_chunk(handle, chunk.ctypes.data, len(chunk)))

    processor = tidewell.PySignalProcessor.from_config_file(str(config))
    figures = [
        ("C face", median_ns_per_sample(c_face, chunks, repeat)),
        ("run_chunk", median_ns_per_sample(processor.run_chunk, chunks, repeat)),
        # An older build of the module, measured for comparison, has no columns.
        (
            "run_chunk_columns",
            median_ns_per_sample(processor.run_chunk_columns, chunks, repeat)
            if hasattr(processor, "run_chunk_columns")
            else None,
        ),
        ("floor", floor_ns_per_sample(floor_program, name, repeat)),
    ]
    lib.delete_signal_processor(handle)
    floor = figures[-1][1]
    print(
        f"\nns per sample, realistic pipeline, {name} signal at {fs:g} Hz, chunks of {FLOOR_CHUNK}; median of {repeat}"
    )
    print(f"{'':>18} {'ns/sample':>10} {'x floor':>8}")
    for name, figure in figures:
        if figure is None:
            print(f"{name:>18} {'(not run)':>10}")
            continue
        ratio = f"{figure / floor:8.2f}" if floor else ""
        print(f"{name:>18} {figure:>10.1f} {ratio}")
    by_name = dict(figures)
    if by_name["run_chunk_columns"]:
        print(
            f"{'':>18} run_chunk_columns is {by_name['run_chunk'] / by_name['run_chunk_columns']:.1f}x faster "
            "than run_chunk"
        )


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--samples", type=int, default=3000 * 40, help="samples per measurement")
    parser.add_argument("--repeat", type=int, default=5, help="measurements per figure")
    parser.add_argument(
        "--floor-bench",
        default=str(Path(__file__).resolve().parents[1] / "build" / "release" / "bench" / "floor_bench"),
        help="the floor_bench program",
    )
    args = parser.parse_args()

    values, source = recording(args.samples)
    with tempfile.TemporaryDirectory() as directory:
        config = Path(directory) / "pipeline.yaml"
        config.write_text(CONFIG)
        processor = tidewell.PySignalProcessor.from_config_file(str(config))

        # The floor's input: the keys and values of every sample of the same recording.
        reference, _ = processor.run_chunk(values)
        samples = [(tuple(sample.keys()), tuple(sample.values())) for sample in reference]
        entries = sum(len(keys) for keys, _ in samples) / len(samples)

        print(
            f"tidewell run_chunk: {len(values)} samples of {source}, fs {FS:g} Hz, "
            f"{entries:.2f} entries per sample; best of {args.repeat}"
        )
        print(f"Python {sys.version.split()[0]}")
        print(f"{'chunk':>6} {'run_chunk':>14} {'floor':>14} {'ratio':>7}")
        for size in CHUNK_SIZES:
            chunks = chunks_of(values, size)
            rows_per_chunk = chunks_of(samples, size)
            columns_per_chunk = [tuple(zip(*rows)) for rows in rows_per_chunk]
            ours = floor = math.inf
            # The floor is the faster of two ways Python has to build the dicts.
            for _ in range(args.repeat):
                processor.reset_index()
                ours = min(ours, time_run_chunk(processor, chunks))
                floor = min(floor, time_floor_comprehension(rows_per_chunk), time_floor_map(columns_per_chunk))
            n = len(values)
            print(f"{size:>6} {n / ours / 1e6:>10.3f} MS/s {n / floor / 1e6:>10.3f} MS/s {ours / floor:>7.2f}")

        for name, fs, signal in floor_signals():
            ns_per_sample_table(directory, name, fs, signal, args.repeat, args.floor_bench)


if __name__ == "__main__":
    main()
