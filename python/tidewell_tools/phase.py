"""Offline ground truth for phase targeting, measured the way the field does.

The "true" phase comes from a zero-phase band-pass (4th-order Butterworth run
forwards and backwards) and the Hilbert transform, with the cosine convention:
0° is the positive peak (the up-state), ±180° the trough. The recording is
demeaned first, and a few seconds at each of its edges are discarded because
both the forward-backward filter and the Hilbert transform are unreliable where
the signal is cut off.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np
from scipy.signal import butter, hilbert, sosfiltfilt
from scipy.stats import circmean, circstd

from tidewell_tools import ToolError

EDGE_S = 5.0
BUTTER_ORDER = 4


@dataclass
class GroundTruth:
    filtered: np.ndarray  # zero-phase band-passed signal, NaN where not measured
    analytic: np.ndarray  # complex analytic signal, NaN where not measured
    fs: float
    band: tuple[float, float]

    @property
    def phase(self) -> np.ndarray:
        return np.angle(self.analytic)

    def phase_at(self, positions: np.ndarray) -> np.ndarray:
        """Phase (radians) at fractional sample positions; NaN outside the measured part.

        The analytic signal is interpolated rather than the angle, so that a
        position between two samples straddling ±180° is not averaged to 0°.
        """
        positions = np.asarray(positions, dtype=np.float64)
        out = np.full(positions.shape, np.nan)
        n = len(self.analytic)
        ok = np.isfinite(positions) & (positions >= 0) & (positions <= n - 1)
        p = positions[ok]
        lo = np.floor(p).astype(np.int64)
        hi = np.minimum(lo + 1, n - 1)
        w = p - lo
        z = self.analytic[lo] * (1 - w) + self.analytic[hi] * w
        out[ok] = np.angle(z)  # NaN propagates from discarded edges
        return out

    def crossings(self, target_rad: float = 0.0) -> np.ndarray:
        """Fractional sample positions where the phase passes ``target_rad`` going forward.

        With a target of 0 these are the positive peaks of the band-passed signal.
        """
        d = np.angle(self.analytic * np.exp(-1j * target_rad))
        before, after = d[:-1], d[1:]
        # The wrap from +180° to -180° also changes sign; a real crossing is a small step.
        hit = (before < 0) & (after >= 0) & (after - before < np.pi)
        i = np.flatnonzero(hit)
        frac = -before[i] / (after[i] - before[i])
        return i + frac


# The offline phase of slow waves needs no lower edge; far below it the filter design
# fails (a singular matrix) at the highest sampling rates the tools accept.
BAND_MIN_HZ = 0.01


def check_band(band: tuple[float, float], fs: float | None = None) -> tuple[float, float]:
    """Checks a phase band on its own and, given a rate, against that rate."""
    lo, hi = float(band[0]), float(band[1])
    if not (math.isfinite(lo) and math.isfinite(hi) and 0 < lo < hi):
        raise ToolError(f"--phase-band needs 0 < LO < HI, got {lo:g} {hi:g}")
    if lo < BAND_MIN_HZ:
        raise ToolError(f"--phase-band lower edge {lo:g} Hz is below {BAND_MIN_HZ:g} Hz")
    if fs is None:
        return lo, hi
    if hi >= fs / 2:
        raise ToolError(f"--phase-band upper edge {hi:g} Hz must lie below half the sampling rate ({fs / 2:g} Hz)")
    return lo, hi


def ground_truth(
    x: np.ndarray,
    fs: float,
    band: tuple[float, float] = (0.5, 2.0),
    edge_s: float = EDGE_S,
) -> GroundTruth:
    band = check_band(band, fs)
    x = np.asarray(x, dtype=np.float64)
    n = len(x)
    sos = butter(BUTTER_ORDER, band, btype="bandpass", fs=fs, output="sos")
    # sosfiltfilt pads each end by this many samples and needs more than that.
    padlen = 3 * (2 * len(sos) + 1)
    filtered = np.full(n, np.nan)
    analytic = np.full(n, np.nan, dtype=np.complex128)
    edge = int(round(edge_s * fs))
    if n > max(2 * edge, padlen):
        y = sosfiltfilt(sos, x - np.mean(x))
        z = hilbert(y)
        keep = slice(edge, n - edge)
        filtered[keep] = y[keep]
        analytic[keep] = z[keep]
    return GroundTruth(filtered=filtered, analytic=analytic, fs=fs, band=band)


def wrap_deg(deg):
    return (np.asarray(deg, dtype=np.float64) + 180.0) % 360.0 - 180.0


def wrap_rad(angle: float) -> float:
    """An angle in (-pi, pi], the range of np.angle: the mean of phases on either side of the
    trough is +180 deg, whichever side a library's circular mean lands on."""
    return angle + 2.0 * math.pi if angle <= -math.pi else angle


@dataclass
class PhaseStats:
    n: int
    mean_error_deg: float
    resultant_length: float
    circular_sd_deg: float
    within_45: float
    within_90: float


def phase_stats(phase_deg: np.ndarray, target_deg: float = 0.0) -> PhaseStats:
    """Circular statistics of pulse phases against a target phase.

    R is the length of the mean unit vector; the circular standard deviation is
    sqrt(-2 ln R). NaN phases (pulses outside the measured part) are left out.
    """
    p = np.asarray(phase_deg, dtype=np.float64)
    p = p[np.isfinite(p)]
    if p.size == 0:
        nan = float("nan")
        return PhaseStats(0, nan, nan, nan, nan, nan)
    err = np.radians(wrap_deg(p - target_deg))
    # R can exceed 1 by rounding when every phase is the same.
    r = min(float(np.abs(np.mean(np.exp(1j * err)))), 1.0)
    csd = math.degrees(circstd(err, high=math.pi, low=-math.pi)) if r > 0 else float("inf")
    abs_err = np.abs(np.degrees(err))
    return PhaseStats(
        n=int(p.size),
        mean_error_deg=float(np.degrees(wrap_rad(circmean(err, high=math.pi, low=-math.pi)))),
        resultant_length=r,
        circular_sd_deg=csd,
        within_45=float(np.mean(abs_err <= 45.0)),
        within_90=float(np.mean(abs_err <= 90.0)),
    )


def timing_errors_ms(positions: np.ndarray, references: np.ndarray, fs: float) -> np.ndarray:
    """Signed distance in ms from each position to the nearest reference (positive: late)."""
    positions = np.asarray(positions, dtype=np.float64)
    out = np.full(positions.shape, np.nan)
    if len(references) == 0:
        return out
    refs = np.sort(np.asarray(references, dtype=np.float64))
    ok = np.isfinite(positions)
    p = positions[ok]
    j = np.clip(np.searchsorted(refs, p), 1, len(refs) - 1) if len(refs) > 1 else np.zeros(p.shape, int)
    if len(refs) > 1:
        left, right = refs[j - 1], refs[j]
        nearest = np.where(np.abs(p - left) <= np.abs(right - p), left, right)
    else:
        nearest = np.full(p.shape, refs[0])
    out[ok] = (p - nearest) / fs * 1000.0
    return out
