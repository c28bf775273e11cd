"""Prototype and evaluation of the phase-tracking detector's method.

The endpoint-corrected Hilbert transform (ecHT) of the last N samples is the analytic
value, at the window's last sample, of the window's spectrum with the negative
frequencies removed and every bin weighted by the response of a 2nd-order Butterworth
band-pass. Because the transform is linear in the window, it equals a complex FIR filter
of length N, which is how this script evaluates it on whole nights at once; the engine
computes the same numbers with a sliding DFT over the few bins it keeps.

Pulses are scored the way the accuracy protocol scores them: the true phase is the
demeaned recording band-passed 0.5-2 Hz (4th-order Butterworth, forwards and backwards)
and Hilbert-transformed, and only pulses due in N3 more than 10 s from either end count.

--grid candidates compares the shipped configuration with a steadier frequency estimate and
with the estimator's own phase shift taken out at that frequency, at horizons 0, 40 and 100 ms;
--diagnose shows what limits that correction.

    PYTHONPATH=python python bench/phase_prototype.py [--hours H] [--grid full|short|candidates] [--diagnose] [--wave-peak] [--seed-offset K]
"""

from __future__ import annotations

import argparse
import math
from dataclasses import dataclass, replace
from pathlib import Path

import numpy as np
from scipy.signal import butter, hilbert, lfilter, oaconvolve, sosfiltfilt

from tidewell_tools import phase, synthetic

SHARED = Path(__file__).resolve().parents[1] / ".." / "shared" / "data" / "yasa_N3_30s_100Hz_frontal.csv"


@dataclass(frozen=True)
class Settings:
    low_hz: float = 0.45
    high_hz: float = 1.75
    window_ms: float = 2000.0
    max_bin_factor: float = 3.0  # bins above this multiple of high_hz are left out
    target_deg: float = 0.0
    lead_ms: float = 0.0
    # The pulse is decided this long before it is due, as in phase_config.yaml, so that a live
    # host that gets its samples in chunks has it in time.
    horizon_ms: float = 100.0
    gate_z: float = 0.5
    gate_tau_s: float = 60.0
    min_freq_hz: float | None = 0.5
    max_freq_hz: float | None = 2.0
    # "causal": bins weighted by the causal response, as published; "corrected": the same,
    # then the response's phase at the instantaneous frequency taken back out; "magnitude":
    # bins weighted by the response's magnitude only.
    weighting: str = "causal"
    # How the frequency is estimated: None, the phase advance from the previous sample; a
    # number of ms, the angle of the exponentially weighted mean of z[n] conj(z[n-1]) with this
    # time constant (the advance averaged over the last part of a cycle, weighted by the
    # envelope so that the slips where the envelope nearly vanishes count for little).
    frequency_tau_ms: float | None = None
    # Taking the estimator's own phase shift out at the estimated frequency: "none"; "window",
    # the angle of its response A(f) to a sinusoid of frequency f filling the window; "deleak",
    # solving z = A(f) u + B(f) conj(u) for u, which also takes out the part of a sinusoid's
    # negative frequency that leaks in through the window's edges (B).
    correction: str = "none"
    # The frequency the correction is taken at: None, the frequency estimate above; a number of
    # ms, the same pulse-pair estimate with this (long) time constant, the recording's typical
    # slow-wave frequency weighted by power rather than the frequency of the wave at hand.
    correction_tau_ms: float | None = None
    # Corners (Hz) of the engine's band-pass filter whose output the detector reads; None
    # reads the raw samples.
    input_filter: tuple[float, float] | None = None


def band_response(f: np.ndarray, low: float, high: float) -> np.ndarray:
    """Analog 2nd-order Butterworth band-pass response at f Hz (low-pass prototype
    1/(p^2 + sqrt2 p + 1) with p = (s^2 + w0^2) / (B s))."""
    s = 2j * np.pi * f
    w0sq = (2 * np.pi) ** 2 * low * high
    bw = 2 * np.pi * (high - low)
    p = (s * s + w0sq) / (bw * s)
    return 1.0 / (p * p + math.sqrt(2.0) * p + 1.0)


def bins(st: Settings, fs: float):
    n = int(st.window_ms / 1000.0 * fs)
    k = np.arange(1, n // 2 + 1)
    k = k[(k * fs / n <= st.max_bin_factor * st.high_hz) & (k < n / 2)]
    c = 2.0 * band_response(k * fs / n, st.low_hz, st.high_hz)
    if st.weighting == "magnitude":
        c = np.abs(c)
    return n, k, c


def echt(x: np.ndarray, fs: float, st: Settings):
    """Analytic value z at every sample (the window holds zeros before the first sample)."""
    n, k, c = bins(st, fs)
    d = np.arange(n)
    h = np.exp(2j * np.pi * np.outer(d, k) / n) @ c / n
    return oaconvolve(x, h)[: len(x)], n


def window_response(fs: float, st: Settings, freqs: np.ndarray):
    """A(f) and B(f): the transform of cos(theta - 2 pi f d / fs) over the window (age d) is
    A(f) e^(i theta) + B(f) e^(-i theta). With weights c_k / N at bins k, and the geometric
    sum over the window's ages, A = 1/2 sum_k c_k / N sum_d e^(i (2 pi k / N - w) d), w the
    sinusoid's frequency in radians per sample; B the same with +w."""
    n, k, c = bins(st, fs)
    out = []
    for sign in (-1.0, 1.0):
        w = sign * 2 * np.pi * np.asarray(freqs)[:, None] / fs
        alpha = 2 * np.pi * k[None, :] / n + w
        den = 1 - np.exp(1j * alpha)
        small = np.abs(den) < 1e-12
        terms = np.where(small, n, (1 - np.exp(1j * w * n)) / np.where(small, 1.0, den))
        out.append(0.5 * (terms @ (c / n)))
    return out


def direct_echt(x: np.ndarray, fs: float, st: Settings, at: int) -> complex:
    """The same transform for one sample by an FFT of the window, as the method is stated."""
    n, k, c = bins(st, fs)
    w = np.zeros(n)
    lo = max(0, at - n + 1)
    w[n - (at - lo + 1) :] = x[lo : at + 1]
    spec = np.fft.fft(w)
    weights = np.zeros(n, complex)
    weights[k] = c
    return np.fft.ifft(spec * weights)[-1]


def engine_bandpass(x: np.ndarray, fs: float, f_low: float, f_high: float) -> np.ndarray:
    """The engine's band-pass filter: cookbook Butterworth high-pass then low-pass biquads."""
    for kind, f in (("high", f_low), ("low", f_high)):
        w0 = f * 2 * np.pi / fs
        c, alpha = np.cos(w0), np.sin(w0) / np.sqrt(2.0)
        b = (
            np.array([1 + c, -2 * (1 + c), 1 + c]) * 0.5
            if kind == "high"
            else np.array([1 - c, 2 * (1 - c), 1 - c]) * 0.5
        )
        x = lfilter(b, [1 + alpha, -2 * c, 1 - alpha], x)
    return x


def ew_zscore(env: np.ndarray, tau_samples: float) -> np.ndarray:
    """z-score of the envelope against exponentially weighted mean and variance with weight
    max(1/count, 1/tau): a plain running mean until tau samples have been seen."""
    n = len(env)
    t = min(n, max(1, int(tau_samples)))
    cnt = np.arange(1, t + 1)
    m1 = np.empty(n)
    m2 = np.empty(n)
    m1[:t] = np.cumsum(env[:t]) / cnt
    m2[:t] = np.cumsum(env[:t] ** 2) / cnt
    if n > t:
        a = 1.0 / tau_samples
        m1[t:] = lfilter([a], [1, -(1 - a)], env[t:], zi=[(1 - a) * m1[t - 1]])[0]
        m2[t:] = lfilter([a], [1, -(1 - a)], env[t:] ** 2, zi=[(1 - a) * m2[t - 1]])[0]
    sd = np.sqrt(np.maximum(m2 - m1 * m1, 0.0))
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(sd > 0, (env - m1) / sd, 0.0)


def fire(x: np.ndarray, fs: float, st: Settings, correction_hz: np.ndarray | None = None):
    """Due indices of the pulses (and the samples they were decided on): fires on the sample where the phase, advanced by the lead
    and the horizon, passes the target; at most once per cycle; only if the envelope passes
    the gate. ``correction_hz``, when given, is the frequency the correction is taken at in
    place of the estimate (an oracle, for the diagnosis)."""
    if st.input_filter is not None:
        x = engine_bandpass(x, fs, *st.input_filter)
    z, n = echt(x, fs, st)
    ph = np.angle(z)
    env = np.abs(z)
    # Instantaneous frequency: the phase advance from the previous sample, or its mean.
    pair = z * np.conj(np.concatenate([[0j], z[:-1]]))
    if st.frequency_tau_ms is not None:
        a = 1.0 / max(1.0, st.frequency_tau_ms / 1000.0 * fs)
        pair = lfilter([a], [1.0, -(1.0 - a)], pair)
    f_inst = np.angle(pair) * fs / (2 * np.pi)
    f_lead = np.clip(f_inst, st.low_hz, st.high_hz)
    if st.weighting == "corrected":
        ph = ph - np.angle(band_response(f_lead, st.low_hz, st.high_hz))
    if st.correction != "none":
        grid = np.linspace(st.low_hz, st.high_hz, 257)
        if correction_hz is None and st.correction_tau_ms is not None:
            a = 1.0 / max(1.0, st.correction_tau_ms / 1000.0 * fs)
            raw = z * np.conj(np.concatenate([[0j], z[:-1]]))
            correction_hz = np.angle(lfilter([a], [1.0, -(1.0 - a)], raw)) * fs / (2 * np.pi)
        at = f_lead if correction_hz is None else np.clip(correction_hz, st.low_hz, st.high_hz)
        a_f, b_f = (
            np.interp(at, grid, r.real) + 1j * np.interp(at, grid, r.imag) for r in window_response(fs, st, grid)
        )
        if st.correction == "window":
            ph = ph - np.angle(a_f)
        else:
            ph = np.angle(np.conj(a_f) * z - b_f * np.conj(z))
    lead_s = st.lead_ms / 1000.0
    ahead_s = (st.lead_ms + st.horizon_ms) / 1000.0
    q = np.angle(np.exp(1j * (ph + 2 * np.pi * f_lead * ahead_s - np.radians(st.target_deg))))
    gz = ew_zscore(env, st.gate_tau_s * fs)
    cross = np.flatnonzero((q[:-1] < 0) & (q[1:] >= 0) & (q[1:] - q[:-1] < np.pi)) + 1
    cross = cross[cross >= n - 1]
    # Re-armed only after the phase has passed through the opposite half of the cycle.
    far = np.abs(q) >= np.pi / 2
    far_idx = np.flatnonzero(far)
    ok = gz[cross] >= st.gate_z
    if st.min_freq_hz is not None:
        ok &= f_inst[cross] >= st.min_freq_hz
    if st.max_freq_hz is not None:
        ok &= f_inst[cross] <= st.max_freq_hz
    out = []
    decided = []
    last = -1
    for i, good in zip(cross, ok):
        if last >= 0:
            j = np.searchsorted(far_idx, last)
            if j >= far_idx.size or far_idx[j] >= i:
                continue  # not re-armed since the last firing
        # The crossing consumes the cycle whether or not the gate lets it fire.
        last = i
        if good:
            # The target is ahead_s after q = 0, which was q / (2 pi f) samples ago.
            ahead = ahead_s * fs - q[i] / (2 * np.pi * f_lead[i]) * fs
            target = i + max(0, int(np.floor(ahead + 0.5)))
            out.append(max(i, target - int(lead_s * fs)))
            decided.append(i)
    return np.array(out, dtype=np.int64), ph, f_inst, gz, np.array(decided, dtype=np.int64), z


def truth_phase(x: np.ndarray, fs: float) -> np.ndarray:
    sos = butter(4, [0.5, 2.0], btype="band", output="sos", fs=fs)
    return np.angle(hilbert(sosfiltfilt(sos, x - np.mean(x))))


def score(due: np.ndarray, x: np.ndarray, fs: float, stage: np.ndarray, truth=None):
    if truth is None:
        truth = truth_phase(x, fs)
    edge = int(10 * fs)
    due = due[(due > edge) & (due < len(x) - 1 - edge)]
    due = due[stage[due] == "N3"]
    minutes_n3 = np.sum(stage == "N3") / fs / 60.0
    st = phase.phase_stats(np.degrees(truth[due]))
    return dict(
        n=st.n,
        per_min=st.n / minutes_n3,
        mean=st.mean_error_deg,
        R=st.resultant_length,
        csd=st.circular_sd_deg,
        w45=100 * st.within_45,
        w90=100 * st.within_90,
    )


def cycle_frequency(truth: np.ndarray, fs: float, centre: bool = True) -> np.ndarray:
    """The true frequency averaged over 1.2 s, centred on each sample (the wave around it) or
    ending at it; 0.9 Hz where the window does not fit."""
    advance = np.zeros(len(truth))
    advance[1:] = np.diff(np.unwrap(truth)) * fs / (2 * np.pi)
    k = int(0.6 * fs)
    total = np.cumsum(advance)
    out = np.full(len(truth), 0.9)
    mean = (total[2 * k :] - total[: -2 * k]) / (2 * k)
    if centre:
        out[k:-k] = mean
    else:
        out[2 * k :] = mean
    return out


def diagnose(x: np.ndarray, fs: float, stage: np.ndarray, st: Settings) -> None:
    """Whether the estimator's frequency-dependent phase shift can be taken out in real time.
    At the pulses of the shipped configuration it prints how the phase error follows the
    frequency of the wave being stimulated (the true phase's mean advance over 1.2 s centred on
    the pulse) and how well the causal estimates of frequency predict that frequency; then the
    pulses with the shift taken out at that (non-causal) frequency, which no real-time
    estimator has."""
    truth = truth_phase(x, fs)
    wave_hz = cycle_frequency(truth, fs)
    due, ph, f_inst, *_ = fire(x, fs, st)
    edge = int(10 * fs)
    due = due[(due > edge) & (due < len(x) - 1 - edge)]
    due = due[stage[due] == "N3"]
    error = np.degrees(np.angle(np.exp(1j * (ph[due] - truth[due]))))
    slope = np.polyfit(wave_hz[due], error, 1)[0]
    print(
        f"  phase error against the wave's frequency: r {np.corrcoef(error, wave_hz[due])[0, 1]:+.2f}, {slope:+.0f} deg/Hz"
    )
    steady = fire(x, fs, replace(st, frequency_tau_ms=600.0))[2]
    estimates = {
        "one sample's advance": f_inst,
        "advance over 600 ms": steady,
        "true frequency, last 1.2 s": cycle_frequency(truth, fs, centre=False),
    }
    for name, f in estimates.items():
        print(f"  {name:<28} against the wave's frequency: r {np.corrcoef(f[due], wave_hz[due])[0, 1]:+.2f}")
    for name, at in (("estimate", None), ("wave's true frequency", wave_hz)):
        corrected = replace(st, correction="window")
        print("  " + fmt(f"corrected at the {name}", score(fire(x, fs, corrected, at)[0], x, fs, stage, truth)))


def wave_peak_due(x: np.ndarray, fs: float) -> np.ndarray:
    """Due indices of the replay tool's built-in wave-peak configuration, run by the engine
    in 20-ms chunks."""
    import tempfile

    from tidewell_tools import config, stream

    with tempfile.TemporaryDirectory() as d:
        path = config.write_effective_config(Path(d), fs, None)
        processor = stream.load_processor(path)
        result = stream.replay(processor, x, stream.chunk_length(20.0, fs), progress=False, fs=fs)
    return np.array([int(f.trigger_index) for f in result.firings if math.isfinite(f.trigger_index)], dtype=np.int64)


def fmt(name, r):
    return (
        f"{name:<42} n={r['n']:5d} {r['per_min']:5.1f}/min mean {r['mean']:+6.1f}° R {r['R']:.3f} "
        f"SD {r['csd']:5.1f}° ±45 {r['w45']:5.1f}% ±90 {r['w90']:5.1f}%"
    )


def recordings(hours: float, seed_offset: int = 0, real: Path = SHARED):
    out = []
    if real.is_file():
        x = np.loadtxt(real, skiprows=1)
        out.append(("real N3 30 s 100 Hz", x, 100.0, np.full(len(x), "N3")))
    for fs, seed in ((100.0, 11), (200.0, 12), (250.0, 13), (500.0, 14)):
        seed += seed_offset
        night = synthetic.generate_night(hours * 3600.0, fs, seed)
        out.append((f"synthetic {hours:g} h {fs:g} Hz seed {seed}", night.samples, fs, night.stage_per_sample()))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--hours", type=float, default=8.0)
    ap.add_argument("--grid", choices=("full", "short", "candidates"))
    ap.add_argument("--diagnose", action="store_true", help="what limits the correction of the phase shift")
    ap.add_argument("--wave-peak", action="store_true")
    ap.add_argument("--seed-offset", type=int, default=0, help="draw other synthetic nights")
    ap.add_argument("--real", type=Path, default=SHARED, help="the real N3 recording (µV, one header line)")
    args = ap.parse_args()
    recs = recordings(args.hours, args.seed_offset, args.real)
    if args.diagnose:
        for name, x, fs, stage in recs:
            print(f"== {name}")
            diagnose(x, fs, stage, replace(Settings(), input_filter=(0.05, 30.0)))
        return
    base = Settings()
    if args.grid:
        variants = {"default": base}
    if args.grid == "full":
        for w in (1000.0, 1500.0, 3000.0):
            variants[f"window {w:g} ms"] = replace(base, window_ms=w)
        for lo, hi in ((0.5, 2.0), (0.3, 1.5), (0.5, 1.25), (0.4, 1.25)):
            variants[f"band {lo:g}-{hi:g}"] = replace(base, low_hz=lo, high_hz=hi)
        for cap in (2.0, 5.0, 30.0):
            variants[f"max bin {cap:g} x high"] = replace(base, max_bin_factor=cap)
        for g in (0.0, 1.0, 1.5):
            variants[f"gate z {g:g}"] = replace(base, gate_z=g)
        for tau in (20.0, 300.0, 1e12):
            variants[f"gate tau {tau:g} s"] = replace(base, gate_tau_s=tau)
    if args.grid == "candidates":
        # A steadier frequency, and the estimator's own phase shift taken out at it, against
        # the shipped configuration (which reads the 0.05-30 Hz filter), at three horizons.
        shipped = replace(base, input_filter=(0.05, 30.0))
        candidates = {
            "shipped": shipped,
            "frequency 300 ms": replace(shipped, frequency_tau_ms=300.0),
            "frequency 600 ms": replace(shipped, frequency_tau_ms=600.0),
            "window-corrected": replace(shipped, correction="window"),
            "frequency 600 ms window-corrected": replace(shipped, frequency_tau_ms=600.0, correction="window"),
            "frequency 600 ms deleaked": replace(shipped, frequency_tau_ms=600.0, correction="deleak"),
            "window-corrected at 60 s mean": replace(shipped, correction="window", correction_tau_ms=60000.0),
        }
        variants = {
            f"{name} h{h:g}": replace(st, horizon_ms=h) for name, st in candidates.items() for h in (0.0, 40.0, 100.0)
        }
    elif args.grid:
        variants["no frequency range"] = replace(base, min_freq_hz=None, max_freq_hz=None)
        variants["input filter 0.05-30"] = replace(base, input_filter=(0.05, 30.0))
        for lo, hi in ((0.45, 1.75), (0.5, 2.0)):
            variants[f"band {lo:g}-{hi:g}"] = replace(base, low_hz=lo, high_hz=hi)
        for g in (0.25, 0.75):
            variants[f"gate z {g:g}"] = replace(base, gate_z=g)
        variants["band 0.45-1.75 gate z 0.75"] = replace(base, low_hz=0.45, high_hz=1.75, gate_z=0.75)
    else:
        variants = {"default": base}
    if args.grid != "candidates":
        # What deciding the pulse ahead of time costs: the same, decided on the sample it is due.
        variants["horizon 0 ms"] = replace(base, horizon_ms=0.0)
    for name, x, fs, stage in recs:
        print(f"== {name}")
        truth = truth_phase(x, fs)
        for vname, st in variants.items():
            due, *_ = fire(x, fs, st)
            if st.lead_ms:
                due = due + int(round(st.lead_ms / 1000.0 * fs))  # the host's delivery latency
            print("  " + fmt("phase " + vname, score(due, x, fs, stage, truth)))
        if args.wave_peak:
            print("  " + fmt("wave-peak built-in", score(wave_peak_due(x, fs), x, fs, stage, truth)))


if __name__ == "__main__":
    main()
