"""The synthetic whole night: staged, seeded, and with slow oscillations like real ones."""

from __future__ import annotations

import sys
from pathlib import Path

import numpy as np
import pytest

if not any((Path(p) / "tidewell_tools").is_dir() for p in sys.path if p):
    # Run from the source tree when the package is not installed yet.
    sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "python"))

from tidewell_tools import synthetic  # noqa: E402


@pytest.fixture(scope="module")
def night():
    return synthetic.generate_night(3 * 3600.0, 100.0, seed=3)


def test_same_seed_same_night(night):
    again = synthetic.generate_night(3 * 3600.0, 100.0, seed=3)
    assert np.array_equal(night.samples, again.samples)
    assert night.stages == again.stages
    assert not np.array_equal(night.samples, synthetic.generate_night(3 * 3600.0, 100.0, seed=4).samples)


def test_one_stage_per_epoch(night):
    assert len(night.stages) == 3 * 3600 // 30
    assert set(night.stages) <= set(synthetic.STAGES)
    assert {"W", "N2", "N3"} <= set(night.stages)
    assert len(night.stage_per_sample()) == len(night.samples)


def up_state_peaks(night) -> np.ndarray:
    p = night.so_phase
    return np.flatnonzero((p[:-1] < 0) & (p[1:] >= 0) & (p[:-1] > -np.pi / 2))


def test_slow_oscillation_density_by_stage(night):
    stage = night.stage_per_sample()
    peaks = up_state_peaks(night)
    per_min = {s: np.sum(stage[peaks] == s) / (np.sum(stage == s) / night.fs / 60.0) for s in ("N2", "N3")}
    assert 8.0 <= per_min["N3"] <= 15.0
    assert per_min["N2"] < per_min["N3"] / 2


def test_down_state_is_the_shorter_half(night):
    # |phase| > 90 degrees is the down-state; it is sharper than the up-state around it.
    known = np.isfinite(night.so_phase)
    down = np.abs(night.so_phase[known]) > np.pi / 2
    assert 0.25 < np.mean(down) < 0.5


def test_wake_and_rem_rhythms_leave_deep_sleep_as_it_was(night, monkeypatch):
    """Theta, beta and muscle tone make wake, N1 and REM faster than N2 and N3 (8-30 and
    30-45 Hz power against 0.5-4 Hz, by Welch), and leave every N3 sample as it was."""
    from scipy.signal import welch

    stages = night.stage_per_sample()
    epoch = int(synthetic.EPOCH_S * night.fs)

    def fast_over_slow(stage, lo, hi):
        ratios = []
        for start in np.flatnonzero(np.asarray(night.stages) == stage)[:20] * epoch:
            f, p = welch(night.samples[start : start + epoch], fs=night.fs, nperseg=int(4 * night.fs))
            ratios.append(p[(f >= lo) & (f < hi)].sum() / p[(f >= 0.5) & (f < 4.0)].sum())
        return np.median(ratios)

    for lo, hi in ((8.0, 30.0), (30.0, 45.0)):
        deep = fast_over_slow("N3", lo, hi)
        assert min(fast_over_slow(s, lo, hi) for s in ("W", "N1", "R")) > 3.0 * deep
    monkeypatch.setattr(synthetic, "_add_wake_rhythms", lambda *args: None)
    before = synthetic.generate_night(3 * 3600.0, 100.0, seed=3)
    deep = stages == "N3"
    np.testing.assert_array_equal(before.samples[deep], night.samples[deep])
    assert np.any(before.samples[~deep] != night.samples[~deep])


def slow_oscillations_of(monkeypatch, **options):
    """A night drawn with ``options``, and the slow oscillations alone that went into it (the
    first waves rendered; K-complexes come after them)."""
    rendered = []
    render = synthetic._render_waves

    def keep(x, *args):
        before = x.copy()
        render(x, *args)
        rendered.append(x - before)

    monkeypatch.setattr(synthetic, "_render_waves", keep)
    night = synthetic.generate_night(2 * 3600.0, 100.0, seed=5, **options)
    return night, rendered[0]


@pytest.mark.parametrize("centre_hz", [0.6, synthetic.SO_CENTRE_HZ, 1.2])
def test_frequency_variant_moves_the_spectral_peak(monkeypatch, centre_hz):
    """The slow oscillations of N3 peak in Welch's spectrum near the asked centre (a little
    below it: a slower wave lasts longer, so it weighs more), in the same hypnogram."""
    from scipy.signal import welch

    night, waves = slow_oscillations_of(monkeypatch, so_centre_hz=centre_hz)
    deep = night.stage_per_sample() == "N3"
    f, p = welch(waves[deep], fs=night.fs, nperseg=int(20 * night.fs))
    band = (f > 0.2) & (f < 3.0)
    assert centre_hz - 0.2 <= f[band][np.argmax(p[band])] <= centre_hz
    assert night.stages == synthetic.generate_night(2 * 3600.0, 100.0, seed=5).stages


@pytest.mark.parametrize("down_state_s", [0.27, synthetic.DOWN_STATE_S, 0.45])
def test_shape_variant_sets_the_down_state_length(monkeypatch, down_state_s):
    """The waves' negative half-waves, measured from their zero crossings, last the asked
    length (median within 15 ms)."""
    night, waves = slow_oscillations_of(monkeypatch, down_state_s=down_state_s)
    negative = waves < 0
    edges = np.flatnonzero(np.diff(negative.astype(np.int8)))
    lengths = [(b - a) / night.fs for a, b in zip(edges[:-1], edges[1:]) if negative[a + 1]]
    assert abs(np.median(lengths) - down_state_s) <= 0.015
