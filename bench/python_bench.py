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

and reports the ratio run_chunk / floor. Run with the installed module:

    .venv/bin/python bench/python_bench.py [--seconds 30] [--repeat 5]
"""

import argparse
import math
import random
import sys
import tempfile
import time
from pathlib import Path

import tidewell

DATA = Path(__file__).resolve().parents[1] / ".." / "shared" / "data" / "yasa_N3_30s_100Hz_frontal.csv"
FS = 100.0
CHUNK_SIZES = (1, 32, 4096)

CONFIG = """\
processor:
  verbose: false
  fs: 100.0
  channel: 0
  enable_debug_logging: false
filters:
  bandpass_filters:
    - id: f1
      f_low: 0.5
      f_high: 4.0
detectors:
  wave_peak_detectors:
    - id: d1
      filter_id: f1
      z_score_threshold: 1.0
      sinusoidness_threshold: 0.5
      check_sinusoidness: true
      wave_polarity: downwave
      min_wave_length_ms: 250.0
      max_wave_length_ms: 2000.0
triggers:
  pulse_triggers:
    - id: t1
      activation_detector_id: d1
      inhibition_detector_id: ''
      inhibition_cooldown_ms: 0.0
      pulse_cooldown_ms: 500.0
"""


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
    return [values[k:k + size] for k in range(0, len(values), size)]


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


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--samples", type=int, default=3000 * 40, help="samples per measurement")
    parser.add_argument("--repeat", type=int, default=5, help="measurements per figure; the best is kept")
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

        print(f"tidewell run_chunk: {len(values)} samples of {source}, fs {FS:g} Hz, "
              f"{entries:.2f} entries per sample; best of {args.repeat}")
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


if __name__ == "__main__":
    main()
