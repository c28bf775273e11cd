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
    up_states = np.flatnonzero(np.abs(so_phase) < 0.05)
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


# --- A whole synthetic night -------------------------------------------------
#
# ``generate`` above is a short, steady N3 stretch for the demo. ``generate_night``
# builds a recording that does not flatter a phase tracker: a staged night
# (wake, light sleep, N3, REM in 90-minute cycles), slow oscillations with the
# period jitter, asymmetric shape, grouping and amplitude spread of real ones,
# K-complexes in N2, non-SO delta, a 1/f^2 background, spindles on up-states and
# the usual artefacts. Every stage change and every wave is drawn from a seeded
# generator, and all per-sample work is done by NumPy, so an 8-hour night at
# 250 Hz takes a few seconds.

EPOCH_S = 30.0
STAGES = ("W", "N1", "N2", "N3", "R")

# Slow oscillations per minute by stage (K-complexes in N2 are drawn separately).
_SO_PER_MIN = {"W": 0.0, "N1": 0.3, "N2": 2.0, "N3": 11.0, "R": 0.0}
_KC_PER_MIN = {"W": 0.0, "N1": 0.0, "N2": 1.2, "N3": 0.0, "R": 0.0}
_SPINDLES_PER_MIN = {"W": 0.0, "N1": 0.2, "N2": 4.0, "N3": 2.0, "R": 0.0}
# Background RMS (µV) and the share of non-SO delta by stage.
_BACKGROUND_RMS = {"W": 10.0, "N1": 12.0, "N2": 15.0, "N3": 20.0, "R": 11.0}
_DELTA_RMS = {"W": 0.0, "N1": 3.0, "N2": 8.0, "N3": 14.0, "R": 3.0}
_ALPHA_RMS = {"W": 8.0, "N1": 3.0, "N2": 0.0, "N3": 0.0, "R": 2.0}
# What sets wake, light sleep and REM apart besides alpha (µV RMS): theta in N1 and REM, beta
# in wake and REM, and muscle tone (broadband above 30 Hz) in wake, less in N1, almost none
# in REM. None in N2 or N3, so N3, which only N2 borders, comes out as it did before these
# were added.
_THETA_RMS = {"W": 2.0, "N1": 6.0, "N2": 0.0, "N3": 0.0, "R": 6.0}
_BETA_RMS = {"W": 5.0, "N1": 2.0, "N2": 0.0, "N3": 0.0, "R": 3.0}
_EMG_RMS = {"W": 6.0, "N1": 2.0, "N2": 0.0, "N3": 0.0, "R": 0.5}
# Slow oscillations by default: trains that start near 0.8 Hz (within 0.5-1.25 Hz), and
# down-states of 0.36 s on average (0.25-0.5 s), as the sleep literature has them.
SO_CENTRE_HZ = 0.8
DOWN_STATE_S = 0.36


@dataclass
class SyntheticNight:
    samples: np.ndarray  # µV
    fs: float
    seed: int
    stages: list[str]  # one per 30-s epoch, the last one may be partial
    # Phase (radians, cosine convention: 0 at the up-state peak, ±pi at the trough)
    # of the slow oscillations and K-complexes the night was drawn with; NaN elsewhere.
    so_phase: np.ndarray

    def stage_per_sample(self) -> np.ndarray:
        per_epoch = np.asarray(self.stages)
        idx = np.minimum((np.arange(len(self.samples)) / self.fs / EPOCH_S).astype(np.int64), len(per_epoch) - 1)
        return per_epoch[idx]


def _hypnogram(n_epochs: int, rng: np.random.Generator) -> list[str]:
    """Sleep cycles of about 90 minutes: N3 dominates the first ones, REM the last ones."""
    minutes = lambda lo, hi: rng.uniform(lo, hi)  # noqa: E731
    segments: list[tuple[str, float]] = [("W", minutes(3, 12)), ("N1", minutes(2, 6))]
    cycle = 0
    while sum(d for _, d in segments) < n_epochs * EPOCH_S / 60.0:
        deep = max(0.15, 1.0 - 0.25 * cycle)  # N3 shrinks and REM grows through the night
        segments += [
            ("N2", minutes(8, 18)),
            ("N3", minutes(20, 45) * deep),
            ("N2", minutes(4, 12)),
        ]
        if rng.random() < 0.5:
            segments.append(("W", minutes(0.5, 2)))  # a brief arousal
        segments += [("R", minutes(5, 15) * (0.6 + 0.3 * cycle)), ("N1", minutes(1, 4))]
        cycle += 1
    stages: list[str] = []
    for stage, duration in segments:
        stages += [stage] * max(1, int(round(duration * 2.0)))
    return stages[:n_epochs]


def _power_law_noise(n: int, fs: float, rng: np.random.Generator, alpha: float, corner_hz: float) -> np.ndarray:
    """Unit-RMS noise with power ~ 1/f^alpha, flat below ``corner_hz`` (AC-coupled amplifier)."""
    spectrum = rng.normal(size=n // 2 + 1) + 1j * rng.normal(size=n // 2 + 1)
    freqs = np.fft.rfftfreq(n, d=1.0 / fs)
    spectrum *= np.maximum(freqs, corner_hz) ** (-alpha / 2.0)
    spectrum[0] = 0.0
    x = np.fft.irfft(spectrum, n)
    return x / np.std(x)


def _band_noise(n: int, fs: float, rng: np.random.Generator, lo: float, hi: float) -> np.ndarray:
    """Unit-RMS noise with a flat spectrum between lo and hi Hz."""
    spectrum = rng.normal(size=n // 2 + 1) + 1j * rng.normal(size=n // 2 + 1)
    freqs = np.fft.rfftfreq(n, d=1.0 / fs)
    spectrum[(freqs < lo) | (freqs > hi)] = 0.0
    x = np.fft.irfft(spectrum, n)
    return x / np.std(x)


def _stage_gain(stage_idx: np.ndarray, table: dict, fs: float, n: int) -> np.ndarray:
    """A per-sample gain that follows the hypnogram, with 10-s transitions."""
    per_epoch = np.array([table[s] for s in STAGES])[stage_idx]
    # Each epoch holds its level from 5 s after its start to 5 s before its end.
    edges = np.arange(len(per_epoch)) * EPOCH_S
    t_knots = np.stack([edges + 5.0, edges + EPOCH_S - 5.0], axis=1).ravel()
    return np.interp(np.arange(n) / fs, t_knots, np.repeat(per_epoch, 2))


def _event_times(stages: list[str], table: dict, rng: np.random.Generator) -> np.ndarray:
    """Poisson event onsets (s) with a rate per minute that depends on the stage."""
    times = []
    for e, stage in enumerate(stages):
        count = rng.poisson(table[stage] * EPOCH_S / 60.0)
        times.append(e * EPOCH_S + rng.uniform(0.0, EPOCH_S, size=count))
    return np.sort(np.concatenate(times)) if times else np.zeros(0)


def _draw_waves(stages: list[str], duration_s: float, rng: np.random.Generator, centre_hz: float, down_s: float):
    """Onset (s), down-state length (s), up-state length (s) and trough depth (µV) of every
    slow oscillation, grouped in isolated waves and trains of 2 to 6. Trains start near
    ``centre_hz`` and their down-states last ``down_s`` on average; the spreads and bounds of
    both scale with them."""
    scale = centre_hz / SO_CENTRE_HZ
    sharpness = down_s / DOWN_STATE_S
    # Trains start at a rate that gives the stage's density of single waves.
    train_len = np.array([1, 2, 3, 4, 5, 6])
    train_p = np.array([0.35, 0.22, 0.17, 0.12, 0.08, 0.06])
    mean_len = float(train_len @ train_p)
    starts = _event_times(stages, {s: r / mean_len for s, r in _SO_PER_MIN.items()}, rng)
    # Night-long drift of amplitude: deeper early on, plus a slow random walk.
    walk_t = np.arange(0.0, duration_s + 600.0, 300.0)
    walk = np.exp(np.cumsum(rng.normal(0.0, 0.08, size=walk_t.size)))
    onsets, downs, ups, depths = [], [], [], []
    busy_until = -1.0
    for t0 in starts:
        t = max(t0, busy_until + rng.uniform(0.3, 1.5))
        count = int(rng.choice(train_len, p=train_p))
        freq = float(np.clip(rng.lognormal(np.log(centre_hz), 0.18), 0.5 * scale, 1.25 * scale))
        drift = float(np.interp(t, walk_t, walk)) * (1.0 - 0.3 * t / max(duration_s, 1.0))
        for _ in range(count):
            period = 1.0 / freq
            down = float(np.clip(rng.normal(down_s, 0.06 * sharpness), 0.25 * sharpness, 0.5 * sharpness))
            down = min(down, 0.6 * period)
            onsets.append(t)
            downs.append(down)
            ups.append(period - down)
            depths.append(float(np.clip(rng.lognormal(np.log(75.0), 0.3) * drift, 30.0, 180.0)))
            t += period
            # Consecutive periods differ by tens of percent.
            freq = float(np.clip(freq * rng.lognormal(0.0, 0.2), 0.5 * scale, 1.25 * scale))
        busy_until = t
    return np.array(onsets), np.array(downs), np.array(ups), np.array(depths)


def _render_waves(x, phase_out, fs, onsets, downs, ups, depths, up_ratio):
    """Adds asymmetric waves: a half-cosine down-state from the falling zero crossing (phase
    +90°) to the rising one (-90°), then a broader half-cosine up-state to the next falling one."""
    n = len(x)
    for t0, down, up, depth, ratio in zip(onsets, downs, ups, depths, up_ratio):
        a = int(round(t0 * fs))
        m = int(round((t0 + down) * fs))
        b = int(round((t0 + down + up) * fs))
        if a >= n or m <= a or b <= m:
            continue
        tail = min(b, n)
        k = np.arange(a, tail)
        in_down = k < m
        phase = np.where(in_down, np.pi / 2 + np.pi * (k - a) / (m - a), -np.pi / 2 + np.pi * (k - m) / (b - m))
        amp = np.where(in_down, depth, depth * ratio)
        x[a:tail] += amp * np.cos(phase)
        phase_out[a:tail] = np.angle(np.exp(1j * phase))


def generate_night(
    duration_s: float = 8 * 3600.0,
    fs: float = DEFAULT_FS,
    seed: int = DEFAULT_SEED,
    mains_hz: float = 50.0,
    so_centre_hz: float = SO_CENTRE_HZ,
    down_state_s: float = DOWN_STATE_S,
) -> SyntheticNight:
    """A staged night. ``so_centre_hz`` and ``down_state_s`` draw other slow oscillations than
    the usual ones: slower or faster trains, or sharper (shorter) or broader down-states; a
    seed's hypnogram, background and artefacts stay as they are, and the spindles follow the
    up-states."""
    if not (0.0 < so_centre_hz and 0.0 < down_state_s):
        raise ValueError("so_centre_hz and down_state_s must be positive")
    rng = np.random.default_rng(seed)
    n = int(round(duration_s * fs))
    n_epochs = int(np.ceil(n / fs / EPOCH_S))
    stages = _hypnogram(n_epochs, rng)
    stage_idx = np.array([STAGES.index(s) for s in stages])
    x = np.zeros(n)
    so_phase = np.full(n, np.nan)

    # Background: 1/f^2 activity, non-SO delta and, in wake, an alpha rhythm.
    x += _power_law_noise(n, fs, rng, alpha=2.0, corner_hz=0.3) * _stage_gain(stage_idx, _BACKGROUND_RMS, fs, n)
    x += _band_noise(n, fs, rng, 1.0, 4.0) * _stage_gain(stage_idx, _DELTA_RMS, fs, n)
    alpha = _band_noise(n, fs, rng, 8.5, 11.5) if fs > 25.0 else np.zeros(n)
    x += alpha * _stage_gain(stage_idx, _ALPHA_RMS, fs, n)

    # Slow oscillations: troughs deeper than the peaks are high.
    onsets, downs, ups, depths = _draw_waves(stages, duration_s, rng, so_centre_hz, down_state_s)
    _render_waves(x, so_phase, fs, onsets, downs, ups, depths, rng.uniform(0.4, 0.8, size=onsets.size))
    # K-complexes: one large sharp trough followed by a smaller, slower positive wave.
    kc = _event_times(stages, _KC_PER_MIN, rng)
    _render_waves(
        x,
        so_phase,
        fs,
        kc,
        rng.uniform(0.25, 0.45, size=kc.size),
        rng.uniform(0.5, 1.0, size=kc.size),
        rng.uniform(80.0, 180.0, size=kc.size),
        rng.uniform(0.3, 0.6, size=kc.size),
    )

    # Spindles: most of them on an up-state when there is one nearby.
    up_peaks = np.flatnonzero(np.abs(so_phase) < np.pi / fs) if onsets.size else np.zeros(0, np.int64)
    for t in _event_times(stages, _SPINDLES_PER_MIN, rng):
        centre = int(t * fs)
        if up_peaks.size and rng.random() < 0.7:
            j = np.searchsorted(up_peaks, centre)
            if j < up_peaks.size and up_peaks[j] - centre < 5 * fs:
                centre = int(up_peaks[j])
        if fs > 2 * 16.0:
            _spindle(rng, fs, min(centre, n - 1), x)

    _add_wake_rhythms(x, fs, stage_idx, seed)
    _add_artefacts(x, fs, stages, rng, mains_hz)
    return SyntheticNight(samples=x, fs=float(fs), seed=seed, stages=stages, so_phase=so_phase)


def _add_wake_rhythms(x: np.ndarray, fs: float, stage_idx: np.ndarray, seed: int) -> None:
    """Theta, beta and muscle tone by stage, drawn from a generator of their own so that every
    other ingredient of a seed's night stays what it was."""
    rng = np.random.default_rng([seed, 1])
    n = len(x)
    for table, lo, hi in ((_THETA_RMS, 4.0, 7.5), (_BETA_RMS, 15.0, 30.0), (_EMG_RMS, 30.0, 100.0)):
        hi = min(hi, 0.45 * fs)
        if hi > lo + 2.0:
            x += _band_noise(n, fs, rng, lo, hi) * _stage_gain(stage_idx, table, fs, n)


def _add_artefacts(x: np.ndarray, fs: float, stages: list[str], rng: np.random.Generator, mains_hz: float) -> None:
    n = len(x)
    # Movement: large excursions of a few seconds, mostly in wake, clipped by the amplifier.
    for t in _event_times(stages, {"W": 1.0, "N1": 0.3, "N2": 0.05, "N3": 0.01, "R": 0.1}, rng):
        a = int(t * fs)
        k = int(rng.uniform(1.0, 6.0) * fs)
        b = min(n, a + k)
        if b <= a:
            continue
        shape = np.cumsum(rng.normal(size=b - a))
        shape = shape - np.linspace(shape[0], shape[-1], b - a)
        x[a:b] += shape / (np.max(np.abs(shape)) + 1e-12) * rng.uniform(200.0, 800.0)
    # Sweat: slow drifts below 0.5 Hz of tens to hundreds of µV lasting a minute or two.
    for t in _event_times(stages, {"W": 0.05, "N1": 0.05, "N2": 0.1, "N3": 0.1, "R": 0.05}, rng):
        a = int(t * fs)
        k = int(rng.uniform(40.0, 150.0) * fs)
        b = min(n, a + k)
        if b <= a:
            continue
        u = np.arange(b - a) / k
        f = rng.uniform(0.05, 0.3)
        x[a:b] += rng.uniform(40.0, 200.0) * np.sin(np.pi * u) ** 2 * np.sin(2 * np.pi * f * u * k / fs)
    # Electrode pops: a step that relaxes back over a few seconds.
    for t in _event_times(stages, {s: 0.05 for s in STAGES}, rng):
        a = int(t * fs)
        if a >= n:
            continue
        tau = rng.uniform(0.5, 3.0) * fs
        k = np.arange(min(n - a, int(10 * tau)))
        step = rng.choice([-1.0, 1.0]) * rng.uniform(50.0, 300.0)
        x[a : a + k.size] += step * np.exp(-k / tau)
    np.clip(x, -1000.0, 1000.0, out=x)  # amplifier saturation
    if mains_hz < fs / 2.0:
        t = np.arange(n) / fs
        x += rng.uniform(1.0, 8.0) * np.sin(2.0 * np.pi * mains_hz * t + rng.uniform(0, 2 * np.pi))


GLITCHES = ("nan_burst", "single_inf", "movement_5mV", "flat_line", "clipping")


def glitched(x: np.ndarray, at: int, kind: str, fs: float, level: float = 0.0) -> tuple[np.ndarray, int]:
    """A copy of the samples with one of the amplifier's glitches from sample ``at``, and its
    length in samples: a 1-s NaN burst, a single inf, a 0.5-s 5-mV movement, a 2-s flat line, or
    2 s of a large excursion held at the rails, 1 mV either side of ``level``."""
    y = x.copy()
    if kind == "nan_burst":
        n = int(fs)
        y[at : at + n] = np.nan
    elif kind == "single_inf":
        n = 1
        y[at] = np.inf
    elif kind == "movement_5mV":
        n = int(0.5 * fs)
        y[at : at + n] += 5000.0 * np.sin(np.pi * np.arange(n) / n)
    elif kind == "flat_line":
        n = int(2 * fs)
        y[at : at + n] = y[at - 1]
    elif kind == "clipping":
        n = int(2 * fs)
        rails = (level - 1000.0, level + 1000.0)
        y[at : at + n] = np.clip(y[at : at + n] + 3000.0 * np.sin(np.pi * np.arange(n) / n), *rails)
    else:
        raise ValueError(f"unknown glitch {kind!r}")
    return y, n
