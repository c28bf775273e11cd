"""Whether a DC offset on the raw signal changes where and how often the built-in configuration stimulates.

DC-coupled amplifiers record the signal on an electrode offset of tens of millivolts that drifts
slowly. Each synthetic night (synthetic.generate_night) runs through the installed engine with the
built-in configuration (phase_config.yaml) once as it is and once per offset: a constant 5, 20 and
50 mV, and 20 mV drifting by +-10 mV with a 20-min period (up to 3.1 mV a minute). Per night and
offset it prints the pulses per minute of N3 (more than 10 s from either end), the share of pulses
due in W, N1 or REM, and R of the N3 pulses against phase.ground_truth of the offset-free signal,
the way bench/phase_accuracy.py scores them. An offset the engine does not see gives the same
figures in every row.

Each row is run twice: with the built-in filters' `start: steady` (column "start" steady) and
with the key taken out, so that they start from rest (rest). Before the nights, the first-pulse
table: slow waves from the first sample (synthetic.generate, the tools' deep-sleep recording,
--first-minutes long) on each constant offset, and the time of the first pulse due, with either
start; "-" when none came.

    .venv/bin/python bench/dc_offset.py [--rates 100 250 1000] [--seeds 1 2 3] [--hours 3]
        [--first-minutes 15] [--no-nights]
"""

from __future__ import annotations

import argparse
import re
import tempfile
from pathlib import Path

import numpy as np

from tidewell_tools import config as cfg, phase, stream
from tidewell_tools.synthetic import generate, generate_night

TRIGGERED, TRIGGER_INDEX = "triggers:phase_up_state:triggered", "triggers:phase_up_state:trigger_index"
EDGE_S = 10.0
DRIFT_UV, DRIFT_PERIOD_S = 10000.0, 1200.0
OFFSETS = ("0", "5 mV", "20 mV", "50 mV", "20 mV drift")
STARTS = ("steady", "rest")
STEADY_LINE = re.compile(r"^ +start: steady\n", re.MULTILINE)


def config_texts(fs: float) -> dict[str, str]:
    """The built-in configuration as it is, and with its filters starting from rest."""
    steady = cfg.builtin_config_text(fs, cfg.PHASE_TEMPLATE_NAME)
    rest, count = STEADY_LINE.subn("", steady)
    if count == 0:
        raise SystemExit("the built-in configuration has no `start: steady` to take out")
    return {"steady": steady, "rest": rest}


def offset(name: str, n: int, fs: float) -> np.ndarray | float:
    if name == "20 mV drift":
        return 20000.0 + DRIFT_UV * np.sin(2.0 * np.pi * np.arange(n) / fs / DRIFT_PERIOD_S)
    return 0.0 if name == "0" else 1000.0 * float(name.split()[0])


def due_samples(config: Path, x: np.ndarray) -> np.ndarray:
    columns, _ = stream.load_processor(config).run_chunk_columns(np.ascontiguousarray(x))
    if TRIGGER_INDEX not in columns:  # it never fired
        return np.zeros(0)
    return columns[TRIGGER_INDEX][columns[TRIGGERED] > 0.0]


def first_pulses(configs: dict[str, Path], args) -> None:
    print(f"{'Hz':>5} {'seed':>4} {'offset':<7} " + " ".join(f"{'first ' + start:>12}" for start in STARTS))
    for fs in args.rates:
        for seed in args.seeds:
            x = generate(duration_s=args.first_minutes * 60.0, fs=fs, seed=seed).samples
            for name in ("0", "5 mV", "20 mV", "50 mV"):
                cells = []
                for start in STARTS:
                    due = due_samples(configs[fs, start], x + offset(name, len(x), fs))
                    cells.append(f"{due[0] / fs:11.1f}s" if due.size else f"{'-':>12}")
                print(f"{fs:5g} {seed:4d} {name:<7} " + " ".join(cells), flush=True)


def nights(configs: dict[str, Path], args) -> None:
    print(f"{'Hz':>5} {'seed':>4} {'offset':<12} {'start':<6} {'N3/min':>7} {'W/N1/R':>7} {'R':>6} {'pulses':>6}")
    for fs in args.rates:
        for seed in args.seeds:
            night = generate_night(duration_s=args.hours * 3600.0, fs=fs, seed=seed)
            stages = night.stage_per_sample()
            truth = phase.ground_truth(night.samples, fs, edge_s=EDGE_S)
            deep = stages == "N3"
            edge = int(EDGE_S * fs)
            deep[:edge] = deep[len(deep) - edge :] = False
            for name in args.offsets:
                for start in STARTS:
                    due = due_samples(configs[fs, start], night.samples + offset(name, len(night.samples), fs))
                    due = due[(due >= 0) & (due < len(stages))]
                    at = due.astype(np.int64)
                    in_deep = due[deep[at]]
                    stats = phase.phase_stats(np.degrees(truth.phase_at(in_deep)))
                    light = np.isin(stages[at], ["W", "N1", "R"]).mean() if due.size else 0.0
                    print(
                        f"{fs:5g} {seed:4d} {name:<12} {start:<6} {stats.n / (deep.sum() / fs / 60.0):7.2f} "
                        f"{100.0 * light:6.1f}% {stats.resultant_length:6.3f} {due.size:6d}",
                        flush=True,
                    )


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--rates", type=float, nargs="+", default=[100.0, 250.0, 1000.0])
    p.add_argument("--seeds", type=int, nargs="+", default=[1, 2, 3])
    p.add_argument("--hours", type=float, default=3.0)
    p.add_argument("--offsets", nargs="+", default=list(OFFSETS), choices=OFFSETS)
    p.add_argument("--first-minutes", type=float, default=15.0)
    p.add_argument("--no-nights", action="store_true", help="only the first-pulse table")
    args = p.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        configs = {}
        for fs in args.rates:
            for start, text in config_texts(fs).items():
                configs[fs, start] = Path(tmp) / f"{fs:g}-{start}.yaml"
                configs[fs, start].write_text(text, encoding="utf-8")
        first_pulses(configs, args)
        if not args.no_nights:
            nights(configs, args)


if __name__ == "__main__":
    main()
