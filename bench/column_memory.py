"""Resident memory of a host that keeps one column of every chunk of a night.

The host runs the realistic pipeline (one band-pass filter, one wave-peak detector that
checks sinusoidness, one pulse trigger) through run_chunk_columns and keeps the detector's
z-score column of every chunk, dropping the other columns, as a host that records one
feature for the whole night does. It reports the data it keeps and the growth of the
process's resident memory. Run with the installed module:

    .venv/bin/python bench/column_memory.py [--hours 8] [--fs 250] [--chunk-ms 20]
"""

import argparse
import math
import resource
import tempfile
from pathlib import Path

import numpy as np

import tidewell

CONFIG = """\
processor:
  verbose: false
  fs: {fs!r}
  channel: 0
  enable_debug_logging: false
filters:
  bandpass_filters:
    - {{id: f1, f_low: 0.5, f_high: 4.0}}
detectors:
  wave_peak_detectors:
    - {{id: d1, filter_id: f1, z_score_threshold: 1.0, sinusoidness_threshold: 0.5, check_sinusoidness: true,
       wave_polarity: downwave, min_wave_length_ms: 250.0, max_wave_length_ms: 2000.0}}
triggers:
  pulse_triggers:
    - {{id: t1, activation_detector_id: d1, inhibition_detector_id: '', inhibition_cooldown_ms: 0.0,
       pulse_cooldown_ms: 500.0}}
"""
KEPT = "detectors:d1:statistics:z_score"


def resident_mib():
    with open("/proc/self/statm", encoding="ascii") as statm:
        return int(statm.read().split()[1]) * resource.getpagesize() / 2**20


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--hours", type=float, default=8.0)
    parser.add_argument("--fs", type=float, default=250.0)
    parser.add_argument("--chunk-ms", type=float, default=20.0)
    args = parser.parse_args()

    chunk = max(1, round(args.fs * args.chunk_ms / 1000.0))
    chunks = math.ceil(args.hours * 3600.0 * args.fs / chunk)
    # One minute of a noisy slow wave, cycled: the values do not matter to the memory.
    rng = np.random.default_rng(1)
    t = np.arange(round(60 * args.fs)) / args.fs
    minute = 120.0 * np.sin(2 * np.pi * 0.9 * t) + rng.normal(0.0, 20.0, t.size)
    pieces = [np.ascontiguousarray(minute[k : k + chunk]) for k in range(0, minute.size - chunk + 1, chunk)]

    with tempfile.TemporaryDirectory() as directory:
        config = Path(directory) / "pipeline.yaml"
        config.write_text(CONFIG.format(fs=args.fs))
        processor = tidewell.PySignalProcessor.from_config_file(str(config))
        processor.run_chunk_columns(pieces[0])  # NumPy and the module's caches in place
        before = resident_mib()
        kept = []
        for k in range(chunks):
            columns, _ = processor.run_chunk_columns(pieces[k % len(pieces)])
            kept.append(columns[KEPT])
            del columns
        after = resident_mib()

    data = sum(column.nbytes for column in kept) / 2**20
    print(f"{args.hours:g} h at {args.fs:g} Hz in chunks of {chunk} samples ({chunks} chunks), one column of each kept")
    print(f"kept data {data:.1f} MiB; resident memory grew by {after - before:.1f} MiB ({after:.1f} MiB in all)")


if __name__ == "__main__":
    main()
