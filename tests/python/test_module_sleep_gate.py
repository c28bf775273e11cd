"""PySignalProcessor.add_sleep_gate: its errors, its measures against SciPy's band power, the
same gate from a configuration file, and the column path against the per-sample one."""

import math

import numpy as np
import pytest
import scipy.signal

import tidewell
from conftest import config_text

P = tidewell.PySignalProcessor

# id, power_time_constant_ms, wake_ratio_limit, muscle_ratio_limit, ratio_rise_limit,
# arousal_hold_ms, amplitude_limit, flat_ms, artefact_hold_ms, depth_hold_ms,
# statistics_time_constant_ms, baseline_memory_ms
GATE = ("g", 2000.0, 0.5, 0.2, 4.0, 10000.0, 8.0, 100.0, 3000.0, 5000.0, 60000.0, 3600000.0)
EMPTY = "filters: {bandpass_filters: []}\ndetectors: {wave_peak_detectors: []}\ntriggers: {pulse_triggers: []}\n"


@pytest.fixture
def empty_processor(write_config):
    def make(fs):
        return P.from_config_file(write_config(config_text(EMPTY, fs=fs)))

    return make


@pytest.mark.parametrize(
    ("change", "expected"),
    [
        pytest.param(
            {2: 0.0}, "Invalid wake_ratio_limit value: 0. Expected a positive ratio of band powers.", id="wake"
        ),
        pytest.param(
            {7: 1.0},
            "Invalid flat_ms value: 1. Expected a number of milliseconds from two samples (8) to 86400000.",
            id="flat",
        ),
        pytest.param(
            {12: 1.5},
            "Invalid min_slow_wave_ratio value: 1.5. Expected a share above 0 and below 1, or no value.",
            id="depth",
        ),
    ],
)
def test_invalid_settings_fail_with_their_message(empty_processor, change, expected):
    processor = empty_processor(250.0)
    args = list(GATE) + [None]
    for position, value in change.items():
        args[position] = value
    with pytest.raises(ValueError) as error:
        processor.add_sleep_gate(*args)
    assert str(error.value) == expected
    assert processor.detector_ids == []


def band_gain(f, fs, low, high):
    """|H(f)| of the gate's band: SciPy's 2nd-order Butterworth high-pass, then low-pass."""
    gain = 1.0
    for corner, kind in ((low, "highpass"), (high, "lowpass")):
        b, a = scipy.signal.butter(2, corner, btype=kind, fs=fs)
        gain *= abs(scipy.signal.freqz(b, a, worN=[f], fs=fs)[1][0])
    return gain


@pytest.mark.parametrize("fs", [100.0, 250.0, 500.0])
def test_band_powers_match_scipy(empty_processor, fs):
    """Sines at 1, 10 and 38 Hz: the gate's powers, averaged over the last 10 s, are the sum
    of A^2 / 2 |H(f)|^2 over the sines, with H the band as SciPy designs it."""
    tones = ((1.0, 60.0), (10.0, 12.0), (38.0, 8.0))
    t = np.arange(int(40 * fs)) / fs
    x = sum(a * np.sin(2 * np.pi * f * t) for f, a in tones)
    processor = empty_processor(fs)
    processor.add_sleep_gate(*GATE)
    columns, _ = processor.run_chunk_columns(x)
    tail = slice(int(30 * fs), None)

    def power(low, high):
        return sum(a * a / 2.0 * band_gain(f, fs, low, high) ** 2 for f, a in tones)

    slow = power(0.5, 4.0)
    assert np.mean(columns["detectors:g:slow_power"][tail]) == pytest.approx(slow, rel=0.01)
    fast = power(8.0, min(30.0, 0.45 * fs))
    assert np.mean(columns["detectors:g:wake_ratio"][tail]) == pytest.approx(fast / slow, rel=0.02)
    if fs >= 78.0:
        muscle = power(30.0, min(45.0, 0.45 * fs))
        assert np.mean(columns["detectors:g:muscle_ratio"][tail]) == pytest.approx(muscle / slow, rel=0.02)


def deep_sleep_with_glitches(fs, seconds=90.0):
    rng = np.random.default_rng(3)
    t = np.arange(int(seconds * fs)) / fs
    x = 80.0 * np.cos(2 * np.pi * 0.8 * t) + rng.normal(0.0, 4.0, t.size)
    x[int(40 * fs) : int(41 * fs)] = np.nan
    x[int(60 * fs)] = np.inf
    x[int(70 * fs) : int(70.5 * fs)] = 5000.0
    return x


def test_columns_match_the_per_sample_path(empty_processor):
    x = deep_sleep_with_glitches(100.0)
    by_sample = empty_processor(100.0)
    by_column = empty_processor(100.0)
    for processor in (by_sample, by_column):
        processor.add_sleep_gate(*GATE, 0.2)
    rows, _ = by_sample.run_chunk(list(x))
    columns, _ = by_column.run_chunk_columns(x)
    for key in ("detected", "reasons", "slow_power", "wake_ratio", "muscle_ratio", "amplitude_ratio"):
        column = columns[f"detectors:g:{key}"]
        expected = np.array([row[f"detectors:g:{key}"] for row in rows])
        np.testing.assert_array_equal(column, expected, err_msg=key)


def test_same_decisions_from_python_and_from_a_file(write_config, empty_processor):
    pipeline = (
        "filters: {bandpass_filters: []}\n"
        "detectors:\n  wave_peak_detectors: []\n"
        "  sleep_gates:\n"
        "    - {id: g, power_time_constant_ms: 2000.0, wake_ratio_limit: 0.5, muscle_ratio_limit: 0.2,\n"
        "       ratio_rise_limit: 4.0, arousal_hold_ms: 10000.0, amplitude_limit: 8.0, flat_ms: 100.0,\n"
        "       artefact_hold_ms: 3000.0, depth_hold_ms: 5000.0, statistics_time_constant_ms: 60000.0,\n"
        "       baseline_memory_ms: 3600000.0, min_slow_wave_ratio: 0.2}\n"
        "triggers: {pulse_triggers: []}\n"
    )
    from_file = P.from_config_file(write_config(config_text(pipeline, fs=100.0)))
    from_python = empty_processor(100.0)
    from_python.add_sleep_gate(*GATE, min_slow_wave_ratio=0.2)
    x = deep_sleep_with_glitches(100.0)
    a, _ = from_file.run_chunk_columns(x)
    b, _ = from_python.run_chunk_columns(x)
    np.testing.assert_array_equal(a["detectors:g:detected"], b["detectors:g:detected"])
    # Withheld through every glitch, open on the deep-sleep signal between them.
    detected = a["detectors:g:detected"]
    for start, stop in ((40.0, 41.0), (60.0, 60.01), (70.0, 70.5)):
        assert np.all(detected[int(start * 100) : int(math.ceil(stop * 100))] == 1.0)
    assert np.all(detected[int(20 * 100) : int(40 * 100)] == 0.0)
    assert np.all(detected[int(55 * 100) : int(60 * 100)] == 0.0)
    assert np.all(detected[int(80 * 100) :] == 0.0)
