"""Does an autoregressive forecast of the slow wave place pulses better than extrapolating
the tracked phase at its frequency?

The phase detector decides a pulse one horizon ahead by advancing the phase it tracks at the
frequency it estimates. The alternative tried here keeps the detector's decisions (same
crossings, same gates) but times each pulse from a forecast instead: an autoregressive model
fitted by least squares to the last `history_s` of the detector's band-limited estimate (the
real part of its analytic value, taken at `model_hz`) is run forward, and the pulse is due where
the forecast's own phase (Hilbert transform of the recent past and the forecast together)
reaches the target, never earlier than the horizon allows. Both are scored like the prototype
(true phase from the zero-phase 0.5-2 Hz band, N3 only), at every rate of the synthetic nights
and on the real recording.

On eight synthetic nights (100-500 Hz, two sets of seeds) at a 40-ms horizon every forecast
variant lowered R, by 0.01 to 0.06, and widened the spread: over a few tens of milliseconds the
extrapolated phase already is the forecast of a sinusoid at the estimated frequency, and what
limits both is that the wave at hand changes its frequency in ways its past does not show.

    PYTHONPATH=python python bench/phase_forecast.py [--hours H] [--horizon-ms MS] [--seed-offset K] [--real CSV]
"""

from __future__ import annotations

import argparse
import sys
from dataclasses import replace
from pathlib import Path

import numpy as np
from scipy.signal import hilbert

sys.path.insert(0, str(Path(__file__).resolve().parent))
from phase_prototype import SHARED, Settings, fire, fmt, recordings, score, truth_phase  # noqa: E402


def ar_coefficients(y: np.ndarray, order: int) -> np.ndarray:
    """y[t] ~ sum_j a[j] y[t-1-j], least squares over the history."""
    rows = np.lib.stride_tricks.sliding_window_view(y[:-1], order)[:, ::-1]
    return np.linalg.lstsq(rows, y[order:], rcond=None)[0]


def run_forward(y: np.ndarray, a: np.ndarray, steps: int) -> np.ndarray:
    out = list(y[-len(a) :])
    for _ in range(steps):
        out.append(float(np.dot(a, out[-1 : -len(a) - 1 : -1])))
    return np.array(out[len(a) :])


def forecast_due(
    z: np.ndarray,
    fs: float,
    decided: np.ndarray,
    due: np.ndarray,
    horizon_ms: float,
    target_deg: float,
    model_hz: float,
    order_s: float,
    history_s: float,
) -> np.ndarray:
    step = max(1, int(round(fs / model_hz)))
    rate = fs / step
    order = max(2, int(round(order_s * rate)))
    ahead = int(round(1.5 * rate))
    earliest = int(round(horizon_ms / 1000.0 * fs))
    target = np.radians(target_deg)
    band = z.real
    out = due.copy()
    for n, (i, d) in enumerate(zip(decided, due)):
        start = i - int(history_s * fs)
        if start < 0:
            continue
        past = band[start : i + 1][::-1][::step][::-1]  # ends on the deciding sample
        ahead_values = run_forward(past, ar_coefficients(past, order), ahead)
        phase = np.angle(hilbert(np.concatenate([past, ahead_values])))
        offset = np.angle(np.exp(1j * (phase[len(past) - 1 :] - target)))
        up = np.flatnonzero((offset[:-1] < 0) & (offset[1:] >= 0) & (offset[1:] - offset[:-1] < np.pi))
        if up.size == 0:
            continue  # the forecast never reaches the target: keep the extrapolated time
        k = up[0]
        frac = -offset[k] / (offset[k + 1] - offset[k])
        out[n] = i + max(earliest, int(round((k + frac) * step)))
    return out


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--hours", type=float, default=2.0)
    ap.add_argument("--horizon-ms", type=float, default=40.0)
    ap.add_argument("--seed-offset", type=int, default=0)
    ap.add_argument("--real", type=Path, default=SHARED, help="the real N3 recording (µV, one header line)")
    args = ap.parse_args()
    st = replace(Settings(), input_filter=(0.05, 30.0), horizon_ms=args.horizon_ms)
    variants = {
        "AR 25 Hz order 1 s history 30 s": (25.0, 1.0, 30.0),
        "AR 25 Hz order 2 s history 60 s": (25.0, 2.0, 60.0),
        "AR 10 Hz order 1 s history 30 s": (10.0, 1.0, 30.0),
    }
    for name, x, fs, stage in recordings(args.hours, args.seed_offset, args.real):
        print(f"== {name}")
        truth = truth_phase(x, fs)
        due, _, _, _, decided, z = fire(x, fs, st)
        print("  " + fmt(f"extrapolated h{args.horizon_ms:g}", score(due, x, fs, stage, truth)))
        for vname, (model_hz, order_s, history_s) in variants.items():
            history = min(history_s, len(x) / fs / 3)
            moved = forecast_due(z, fs, decided, due, args.horizon_ms, st.target_deg, model_hz, order_s, history)
            print("  " + fmt(vname, score(moved, x, fs, stage, truth)))


if __name__ == "__main__":
    main()
