"""Whether a DC offset on the raw signal changes where and how often the built-in configuration stimulates.

DC-coupled amplifiers record the signal on an electrode offset of tens of millivolts that drifts
slowly. Each synthetic night (synthetic.generate_night) runs through the installed engine with the
built-in configuration (phase_config.yaml) once as it is and once per offset: a constant 5, 20 and
50 mV, and 20 mV drifting by +-10 mV with a 20-min period (up to 3.1 mV a minute). Per night and
offset it prints the pulses per minute of N3 (more than 10 s from either end), the share of pulses
due in W, N1 or REM, and R of the N3 pulses against phase.ground_truth of the offset-free signal,
the way bench/phase_accuracy.py scores them. An offset the engine does not see gives the same
figures in every row.

    .venv/bin/python bench/dc_offset.py [--rates 100 250 1000] [--seeds 1 2 3] [--hours 3]
"""

from __future__ import annotations

import argparse
import tempfile
from pathlib import Path

import numpy as np

from tidewell_tools import config as cfg, phase, stream
from tidewell_tools.synthetic import generate_night

TRIGGERED, TRIGGER_INDEX = "triggers:phase_up_state:triggered", "triggers:phase_up_state:trigger_index"
EDGE_S = 10.0
DRIFT_UV, DRIFT_PERIOD_S = 10000.0, 1200.0
OFFSETS = ("0", "5 mV", "20 mV", "50 mV", "20 mV drift")


def offset(name: str, n: int, fs: float) -> np.ndarray | float:
    if name == "20 mV drift":
        return 20000.0 + DRIFT_UV * np.sin(2.0 * np.pi * np.arange(n) / fs / DRIFT_PERIOD_S)
    return 0.0 if name == "0" else 1000.0 * float(name.split()[0])


def due_samples(config: Path, x: np.ndarray) -> np.ndarray:
    columns, _ = stream.load_processor(config).run_chunk_columns(np.ascontiguousarray(x))
    if TRIGGER_INDEX not in columns:  # it never fired
        return np.zeros(0)
    return columns[TRIGGER_INDEX][columns[TRIGGERED] > 0.0]


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--rates", type=float, nargs="+", default=[100.0, 250.0, 1000.0])
    p.add_argument("--seeds", type=int, nargs="+", default=[1, 2, 3])
    p.add_argument("--hours", type=float, default=3.0)
    p.add_argument("--offsets", nargs="+", default=list(OFFSETS), choices=OFFSETS)
    args = p.parse_args()
    print(f"{'Hz':>5} {'seed':>4} {'offset':<12} {'N3/min':>7} {'W/N1/R':>7} {'R':>6} {'pulses':>6}")
    with tempfile.TemporaryDirectory() as tmp:
        for fs in args.rates:
            config = Path(tmp) / f"{fs:g}.yaml"
            config.write_text(cfg.builtin_config_text(fs, cfg.PHASE_TEMPLATE_NAME), encoding="utf-8")
            for seed in args.seeds:
                night = generate_night(duration_s=args.hours * 3600.0, fs=fs, seed=seed)
                stages = night.stage_per_sample()
                truth = phase.ground_truth(night.samples, fs, edge_s=EDGE_S)
                deep = stages == "N3"
                edge = int(EDGE_S * fs)
                deep[:edge] = deep[len(deep) - edge :] = False
                for name in args.offsets:
                    due = due_samples(config, night.samples + offset(name, len(night.samples), fs))
                    due = due[(due >= 0) & (due < len(stages))]
                    at = due.astype(np.int64)
                    in_deep = due[deep[at]]
                    stats = phase.phase_stats(np.degrees(truth.phase_at(in_deep)))
                    light = np.isin(stages[at], ["W", "N1", "R"]).mean() if due.size else 0.0
                    print(
                        f"{fs:5g} {seed:4d} {name:<12} {stats.n / (deep.sum() / fs / 60.0):7.2f} "
                        f"{100.0 * light:6.1f}% {stats.resultant_length:6.3f} {due.size:6d}",
                        flush=True,
                    )


if __name__ == "__main__":
    main()
