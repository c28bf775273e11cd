"""Glitches on a signal that sits on the offset of a DC-coupled amplifier: a filter resumes after
the glitch in its steady state for the first finite sample (SciPy's sosfilt from sosfilt_zi)
while a fresh one still starts from rest, and the sleep gate, from its first sample on and after a
glitch, measures and decides as on the same signal without the offset."""

import numpy as np
import pytest
import scipy.signal

import tidewell
from conftest import config_text

FS = 250.0
AT_S = 120.0
FILTER = "filters:wide:filtered_sample"
WIDE = (
    "filters:\n  bandpass_filters:\n    - {id: wide, f_low: 0.05, f_high: 30.0}\n"
    "detectors: {wave_peak_detectors: []}\ntriggers: {pulse_triggers: []}\n"
)
GATE = (
    "filters: {bandpass_filters: []}\n"
    "detectors:\n  wave_peak_detectors: []\n  sleep_gates:\n"
    "    - {id: g, power_time_constant_ms: 2000.0, wake_ratio_limit: 0.25, muscle_ratio_limit: 0.1,\n"
    "       ratio_rise_limit: 10.0, arousal_hold_ms: 10000.0, amplitude_limit: 8.0, flat_ms: 100.0,\n"
    "       artefact_hold_ms: 3000.0, depth_hold_ms: 5000.0, statistics_time_constant_ms: 60000.0,\n"
    "       baseline_memory_ms: 3600000.0}\n"
    "triggers: {pulse_triggers: []}\n"
)
GLITCHES = [pytest.param(np.nan, 1.0, id="nan_burst"), pytest.param(np.inf, 1.0 / FS, id="single_inf")]


def slow_waves(seconds: float, offset: float) -> np.ndarray:
    """Slow waves of 0.7 and 1.1 Hz that swell and fade, on a little noise and an offset (µV)."""
    t = np.arange(int(seconds * FS)) / FS
    swell = 1.0 + 0.3 * np.sin(2.0 * np.pi * t / 9.0)
    noise = np.random.default_rng(3).normal(0.0, 3.0, t.size)
    return offset + swell * (70.0 * np.cos(2 * np.pi * 0.7 * t) + 30.0 * np.cos(2 * np.pi * 1.1 * t)) + noise


def glitched(seconds: float, offset: float, value: float, length_s: float) -> tuple[np.ndarray, int, int]:
    x = slow_waves(seconds, offset)
    at, end = int(AT_S * FS), int(AT_S * FS) + max(1, int(round(length_s * FS)))
    x[at:end] = value
    return x, at, end


def run(write_config, pipeline: str, x: np.ndarray) -> dict:
    processor = tidewell.PySignalProcessor.from_config_file(write_config(config_text(pipeline, fs=FS)))
    columns, _ = processor.run_chunk_columns(np.ascontiguousarray(x))
    return columns


@pytest.mark.parametrize("offset", [0.0, 20000.0, -50000.0])
@pytest.mark.parametrize(("value", "length_s"), GLITCHES)
def test_filter_resumes_after_a_glitch_in_its_steady_state(write_config, offset, value, length_s):
    x, at, end = glitched(AT_S + 60.0, offset, value, length_s)
    y = run(write_config, WIDE, x)[FILTER]
    sos = np.vstack(
        [
            scipy.signal.butter(2, 0.05, "highpass", fs=FS, output="sos"),
            scipy.signal.butter(2, 30.0, "lowpass", fs=FS, output="sos"),
        ]
    )
    # Rounding the input (waves of 100 µV and the offset) in every product, amplified by the
    # 0.05-Hz section's gain near 0 Hz, sets the two forms of the filter about 1e-10 of it apart.
    atol = 1e-9 * (100.0 + abs(offset))
    # A fresh filter starts from rest, offset and all.
    np.testing.assert_allclose(y[:at], scipy.signal.sosfilt(sos, x[:at]), rtol=0.0, atol=atol)
    assert not np.isfinite(y[at:end]).any()
    # After the glitch it goes on as if the first finite sample had always been there.
    after = x[end:]
    expected, _ = scipy.signal.sosfilt(sos, after, zi=scipy.signal.sosfilt_zi(sos) * after[0])
    np.testing.assert_allclose(y[end:], expected, rtol=0.0, atol=atol)


@pytest.mark.parametrize("offset", [20000.0, -50000.0])
@pytest.mark.parametrize(("value", "length_s"), GLITCHES)
def test_gate_reopens_after_a_glitch_as_without_an_offset(write_config, offset, value, length_s):
    runs = {}
    for level in (0.0, offset):
        x, _, end = glitched(AT_S + 60.0, level, value, length_s)
        columns = run(write_config, GATE, x)
        opened = np.flatnonzero(columns["detectors:g:detected"][end:] == 0.0)
        assert opened.size, f"the gate never reopened on an offset of {level} µV"
        runs[level] = (end + opened[0], columns["detectors:g:slow_power"])
    (reopened, power), (reopened_on_offset, power_on_offset) = runs[0.0], runs[offset]
    # Open again when the artefact hold is over, with or without the offset.
    assert (reopened - end) / FS == pytest.approx(3.0, abs=0.1)
    assert reopened_on_offset == reopened
    # The bands resumed without a step: their power after the glitch is the same.
    np.testing.assert_allclose(power_on_offset[reopened:], power[reopened:], rtol=1e-6)


@pytest.mark.parametrize("offset", [20000.0, -50000.0])
def test_a_fresh_gate_measures_as_without_an_offset(write_config, offset):
    # From rest, the offset entered the bands as a step whose power set the deep-sleep level
    # far too high for the hour it is remembered, and the gate held most of deep sleep back.
    plain = run(write_config, GATE, slow_waves(90.0, 0.0))
    shifted = run(write_config, GATE, slow_waves(90.0, offset))
    gate_keys = [key for key in plain if key.startswith("detectors:g:")]
    assert len(gate_keys) > 1
    for key in gate_keys:
        values = plain[key]
        # Rounding of the offset in the bands' products, as for the filter above.
        np.testing.assert_allclose(shifted[key], values, rtol=1e-6, atol=1e-9 * abs(offset), err_msg=key)
    assert (plain["detectors:g:detected"] == 0.0).any()
