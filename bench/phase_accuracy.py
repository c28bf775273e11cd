"""Phase accuracy of the phase-tracking configuration, scored the way evaluation.md scores it.

Each recording is run through the installed engine in 20-ms chunks with the tools' phase
configuration (phase_config.yaml) at several horizons. Pulses count when their due sample lies
in N3 more than 10 s from either end; the true phase is that of phase.ground_truth (0.5-2 Hz,
4th-order Butterworth forwards and backwards, Hilbert). Per recording and horizon it prints
pulses per minute of N3, the mean error, R, the circular SD and the shares within +-45 and
+-90 deg; per recording, the per-sample phase bias of the detector against the true phase by
band of the true instantaneous frequency, on the N3 samples whose envelope passes the gate,
and how often the detector's frequency estimate is negative or outside 0.5-2 Hz there.

The recordings: the 30 s of real N3 EEG in ../shared/data (when it is there) and synthetic
nights (synthetic.generate_night) at 100, 250 and 500 Hz for several seeds, or with --variants
nights of slower (0.6 Hz) or faster (1.2 Hz) slow oscillations or sharper down-states. Figures go to
stdout; --json keeps them, and --compare puts an earlier --json file's figures beside them
(run it once with the module built from main, once with the change).

    .venv/bin/python bench/phase_accuracy.py [--hours 3] [--seeds 11 12 13] [--json after.json] [--compare before.json]
"""

from __future__ import annotations

import argparse
import json
import math
import re
import tempfile
from pathlib import Path

import numpy as np

from tidewell_tools import config, keys, phase, stream, synthetic

REAL = Path(__file__).resolve().parents[1] / ".." / "shared" / "data" / "yasa_N3_30s_100Hz_frontal.csv"
CHUNK_MS = 20.0
EDGE_S = 10.0
HORIZONS_MS = (0.0, 40.0, 100.0)
BANDS_HZ = ((0.3, 0.6), (0.6, 0.8), (0.8, 1.0), (1.0, 1.3), (1.3, 2.0))
# Nights whose slow oscillations differ from the usual ones, drawn with the first seed.
VARIANTS = {
    "0.6 Hz": {"so_centre_hz": 0.6},
    "1.2 Hz": {"so_centre_hz": 1.2},
    "sharp down-states": {"down_state_s": 0.27},
}


def phase_config_text(fs: float, horizon_ms: float) -> str:
    text = config.builtin_config_text(fs, config.PHASE_TEMPLATE_NAME)
    text, count = re.subn(r"(?m)^(\s*horizon_ms:\s*)[-+0-9.eE]+", rf"\g<1>{horizon_ms!r}", text)
    assert count == 1, "phase_config.yaml has one phase detector with a horizon_ms"
    return text


def run_engine(x: np.ndarray, fs: float, horizon_ms: float):
    """Due indices of the pulses and the phase detector's per-sample columns."""
    with tempfile.TemporaryDirectory() as d:
        path = Path(d) / "config.yaml"
        path.write_text(phase_config_text(fs, horizon_ms), encoding="utf-8")
        processor = stream.load_processor(path)
    (detector,) = [c for c in keys.components(processor, keys.DETECTORS) if c.writes(keys.PHASE)]
    triggers = keys.components(processor, keys.TRIGGERS)
    n = len(x)
    names = (keys.PHASE, "frequency_hz", "envelope_z_score")
    columns = {name: np.full(n, np.nan) for name in names}
    due = []
    samples = np.ascontiguousarray(x, dtype=np.float64)
    for start, block, _ in stream.run_blocks(processor, samples, stream.chunk_length(CHUNK_MS, fs)):
        length = len(next(iter(block.values())))
        for name in names:
            columns[name][start : start + length] = detector.column(block, name, length)
        for t in triggers:
            fired = np.flatnonzero(t.column(block, keys.TRIGGERED, length) > 0.0)
            due.extend(t.column(block, keys.TRIGGER_INDEX, length)[fired])
    return np.array(due, dtype=np.float64), columns


def scored_mask(stage: np.ndarray, fs: float) -> np.ndarray:
    edge = int(round(EDGE_S * fs))
    mask = stage == "N3"
    mask[:edge] = False
    mask[len(mask) - edge :] = False
    return mask


def pulse_figures(due: np.ndarray, truth: phase.GroundTruth, mask: np.ndarray, fs: float) -> dict:
    due = due[np.isfinite(due) & (due >= 0) & (due < len(mask))]
    due = due[mask[due.astype(np.int64)]]
    stats = phase.phase_stats(np.degrees(truth.phase_at(due)))
    minutes = mask.sum() / fs / 60.0
    return {
        "per_min": stats.n / minutes,
        "mean": stats.mean_error_deg,
        "R": stats.resultant_length,
        "csd": stats.circular_sd_deg,
        "w45": 100 * stats.within_45,
        "w90": 100 * stats.within_90,
    }


def bias_figures(columns: dict, truth: phase.GroundTruth, mask: np.ndarray, fs: float) -> dict:
    true_phase = truth.phase
    # The true instantaneous frequency: the phase advance per sample, centred.
    advance = np.angle(truth.analytic[2:] * np.conj(truth.analytic[:-2])) / 2.0
    true_f = np.full(len(true_phase), np.nan)
    true_f[1:-1] = advance * fs / (2 * np.pi)
    est_phase = np.radians(columns[keys.PHASE])
    est_f = columns["frequency_hz"]
    gate = columns["envelope_z_score"] >= 0.5
    use = mask & gate & np.isfinite(true_phase) & np.isfinite(est_phase)
    error = np.exp(1j * (est_phase - true_phase))
    out = {}
    for lo, hi in BANDS_HZ:
        sel = use & (true_f >= lo) & (true_f < hi)
        out[f"{lo:g}-{hi:g}"] = float(np.degrees(np.angle(np.mean(error[sel])))) if sel.any() else math.nan
    out["share_f_negative"] = 100 * float(np.mean(est_f[use] < 0)) if use.any() else math.nan
    out["share_f_outside"] = 100 * float(np.mean((est_f[use] < 0.5) | (est_f[use] > 2.0))) if use.any() else math.nan
    return out


def recordings(hours: float, seeds: list[int], rates: list[float], real: Path, variants: bool):
    if real.is_file():
        x = np.loadtxt(real, skiprows=1)
        yield "real N3 30 s 100 Hz", x, 100.0, np.full(len(x), "N3")
    nights = [(f"seed {seed}", seed, {}) for seed in seeds]
    if variants:
        nights = [(f"{name} seed {seeds[0]}", seeds[0], options) for name, options in VARIANTS.items()]
    for fs in rates:
        for name, seed, options in nights:
            night = synthetic.generate_night(hours * 3600.0, fs, seed, **options)
            yield f"synthetic {fs:g} Hz {name}", night.samples, fs, night.stage_per_sample()


def measure(name: str, x: np.ndarray, fs: float, stage: np.ndarray) -> dict:
    truth = phase.ground_truth(x, fs, edge_s=EDGE_S)
    mask = scored_mask(stage, fs)
    figures = {"pulses": {}}
    for horizon in HORIZONS_MS:
        due, columns = run_engine(x, fs, horizon)
        figures["pulses"][f"{horizon:g}"] = pulse_figures(due, truth, mask, fs)
        if "bias" not in figures:
            figures["bias"] = bias_figures(columns, truth, mask, fs)
    return figures


def pulse_line(r: dict) -> str:
    return (
        f"{r['per_min']:5.1f}/min {r['mean']:+6.1f} R {r['R']:.3f} SD {r['csd']:5.1f} {r['w45']:5.1f}% {r['w90']:5.1f}%"
    )


def bias_line(b: dict) -> str:
    bands = " ".join(f"{b[f'{lo:g}-{hi:g}']:+6.1f}" for lo, hi in BANDS_HZ)
    return f"{bands}   f<0 {b['share_f_negative']:4.1f}%  f out {b['share_f_outside']:4.1f}%"


def report(results: dict, before: dict | None) -> None:
    bands = " ".join(f"{lo:g}-{hi:g}".rjust(6) for lo, hi in BANDS_HZ)
    for name, figures in results.items():
        print(f"== {name}")
        print("   horizon  " + ("before" + " " * 48 + "| after" if before else "") + "  (/min, mean, R, SD, ±45, ±90)")
        for horizon, r in figures["pulses"].items():
            old = before.get(name, {}).get("pulses", {}).get(horizon) if before else None
            line = (pulse_line(old) + " | " if old else "") + pulse_line(r)
            print(f"   {horizon:>4} ms  {line}")
        print(f"   bias by true frequency {bands}")
        if before and name in before:
            print(f"     before               {bias_line(before[name]['bias'])}")
        print(f"     now                  {bias_line(figures['bias'])}")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--hours", type=float, default=3.0, help="length of each synthetic night")
    ap.add_argument("--seeds", type=int, nargs="+", default=[11, 12, 13])
    ap.add_argument("--rates", type=float, nargs="+", default=[100.0, 250.0, 500.0])
    ap.add_argument("--real", type=Path, default=REAL, help="the real N3 recording (µV, one header line)")
    ap.add_argument(
        "--variants", action="store_true", help="nights of slower, faster and sharper waves in place of the usual ones"
    )
    ap.add_argument("--json", type=Path, help="write the figures here")
    ap.add_argument("--compare", type=Path, help="figures of an earlier run to show beside these")
    args = ap.parse_args()
    before = json.loads(args.compare.read_text()) if args.compare else None
    results = {}
    for name, x, fs, stage in recordings(args.hours, args.seeds, args.rates, args.real, args.variants):
        results[name] = measure(name, x, fs, stage)
        report({name: results[name]}, before)
    if args.json:
        args.json.write_text(json.dumps(results, indent=1))


if __name__ == "__main__":
    main()
