"""A seeded synthetic deep-sleep recording, so the tool runs with no input at all.

The recording is built from the ingredients that make slow-oscillation targeting
hard on real N3 sleep: a pink (1/f) background that has most of its power in the
same band as the slow oscillations, slow oscillations that come in bursts with a
cycle-to-cycle spread of frequency and amplitude, sleep spindles riding on the
up-states, and mains hum. The slow-oscillation phase is kept as well, so that the
offline phase estimate can be checked against the phase the waves were drawn with.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

DEFAULT_SEED = 7
DEFAULT_FS = 250.0
DEFAULT_DURATION_S = 180.0


@dataclass
class SyntheticSleep:
    samples: np.ndarray  # µV
    fs: float
    seed: int
    # Phase (radians, cosine convention: 0 at the up-state peak) of the slow
    # oscillation the recording was drawn with; NaN outside bursts.
    so_phase: np.ndarray


def pink_noise(n: int, fs: float, rng: np.random.Generator, rms_uv: float) -> np.ndarray:
    """1/f power noise, shaped in the frequency domain and scaled to an RMS in µV."""
    spectrum = rng.normal(size=n // 2 + 1) + 1j * rng.normal(size=n // 2 + 1)
    freqs = np.fft.rfftfreq(n, d=1.0 / fs)
    # Below 0.1 Hz the spectrum is held flat: scalp EEG is recorded AC-coupled,
    # and an unbounded 1/f drift would only measure the detector's patience.
    spectrum /= np.sqrt(np.maximum(freqs, 0.1))
    spectrum[0] = 0.0
    x = np.fft.irfft(spectrum, n)
    return x * (rms_uv / np.std(x))


def _slow_oscillation_burst(
    rng: np.random.Generator, fs: float, start: int, n_total: int, out: np.ndarray, phase_out: np.ndarray
) -> int:
    """Writes one burst of slow oscillations from sample ``start``; returns its end.

    A burst starts on a down-going zero crossing (phase +90°) so the first thing a
    detector sees is a trough, as after a K-complex, and every cycle gets its own
    frequency and peak-to-peak amplitude.
    """
    n_cycles = int(rng.integers(3, 9))
    base_freq = rng.uniform(0.5, 1.5)
    pos = start
    phase0 = np.pi / 2
    for _ in range(n_cycles):
        freq = float(np.clip(base_freq * rng.uniform(0.9, 1.1), 0.5, 1.5))
        amp_pp = rng.uniform(75.0, 250.0)
        n = int(round(fs / freq))
        if pos + n > n_total:
            break
        phase = phase0 + 2.0 * np.pi * np.arange(n) / n
        out[pos : pos + n] += 0.5 * amp_pp * np.cos(phase)
        phase_out[pos : pos + n] = np.angle(np.exp(1j * phase))
        pos += n
    return pos


def _spindle(rng: np.random.Generator, fs: float, centre: int, out: np.ndarray) -> None:
    freq = rng.uniform(11.0, 16.0)
    duration = rng.uniform(0.5, 2.0)
    amp_pp = rng.uniform(20.0, 60.0)
    n = int(duration * fs)
    start = max(0, centre - n // 2)
    stop = min(len(out), start + n)
    t = np.arange(stop - start) / fs
    envelope = np.hanning(n)[: stop - start]
    out[start:stop] += 0.5 * amp_pp * envelope * np.sin(2.0 * np.pi * freq * t)


def generate(
    duration_s: float = DEFAULT_DURATION_S,
    fs: float = DEFAULT_FS,
    seed: int = DEFAULT_SEED,
    mains_hz: float = 50.0,
) -> SyntheticSleep:
    rng = np.random.default_rng(seed)
    n = int(round(duration_s * fs))
    x = pink_noise(n, fs, rng, rms_uv=12.0)
    so = np.zeros(n)
    so_phase = np.full(n, np.nan)

    pos = int(rng.uniform(1.0, 4.0) * fs)
    while pos < n:
        end = _slow_oscillation_burst(rng, fs, pos, n, so, so_phase)
        if end == pos:
            break
        pos = end + int(rng.uniform(2.0, 8.0) * fs)
    x += so

    # Spindles prefer the up-state of a slow oscillation, but not all of them sit there.
    up_states = np.flatnonzero((np.abs(so_phase) < 0.05))
    n_spindles = max(1, int(duration_s / 12.0))
    for _ in range(n_spindles):
        if up_states.size and rng.random() < 0.7:
            centre = int(rng.choice(up_states))
        else:
            centre = int(rng.integers(0, n))
        _spindle(rng, fs, centre, x)

    if mains_hz < fs / 2.0:
        t = np.arange(n) / fs
        x += 4.0 * np.sin(2.0 * np.pi * mains_hz * t + rng.uniform(0, 2 * np.pi))

    return SyntheticSleep(samples=x, fs=float(fs), seed=seed, so_phase=so_phase)
