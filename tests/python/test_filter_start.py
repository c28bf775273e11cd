"""A band-pass filter's `start`: from rest (the default), or in the steady state for its first
finite sample (SciPy's sosfilt from sosfilt_zi), so that a DC-coupled amplifier's offset present
from the first sample does not hold the detectors off for minutes."""

import re

import numpy as np
import pytest
import scipy.signal

import tidewell
from conftest import config_text
from tidewell_tools import config as cfg, synthetic

FILTER = "filters:band:filtered_sample"
STEADY_LINE = re.compile(r"^ +start: steady\n", re.MULTILINE)
NOTHING = "filters: {bandpass_filters: []}\ndetectors: {wave_peak_detectors: []}\ntriggers: {pulse_triggers: []}\n"


def filter_pipeline(f_low: float, f_high: float, start: str | None) -> str:
    key = "" if start is None else f", start: {start}"
    return (
        f"filters:\n  bandpass_filters:\n    - {{id: band, f_low: {f_low!r}, f_high: {f_high!r}{key}}}\n"
        "detectors: {wave_peak_detectors: []}\ntriggers: {pulse_triggers: []}\n"
    )


def slow_waves(seconds: float, fs: float, offset: float) -> np.ndarray:
    """Slow waves of 0.7 and 1.1 Hz that swell and fade, on a little noise and an offset (µV)."""
    t = np.arange(int(seconds * fs)) / fs
    swell = 1.0 + 0.3 * np.sin(2.0 * np.pi * t / 9.0)
    noise = np.random.default_rng(3).normal(0.0, 3.0, t.size)
    return offset + swell * (70.0 * np.cos(2 * np.pi * 0.7 * t) + 30.0 * np.cos(2 * np.pi * 1.1 * t)) + noise


def sos_of(f_low: float, f_high: float, fs: float) -> np.ndarray:
    return np.vstack(
        [
            scipy.signal.butter(2, f_low, "highpass", fs=fs, output="sos"),
            scipy.signal.butter(2, f_high, "lowpass", fs=fs, output="sos"),
        ]
    )


def filtered(write_config, x: np.ndarray, fs: float, f_low: float, f_high: float, start: str | None) -> np.ndarray:
    path = write_config(config_text(filter_pipeline(f_low, f_high, start), fs=fs))
    columns, _ = tidewell.PySignalProcessor.from_config_file(path).run_chunk_columns(np.ascontiguousarray(x))
    return columns[FILTER]


@pytest.mark.parametrize(
    ("fs", "f_low", "f_high", "offset"),
    [
        pytest.param(100.0, 0.05, 30.0, 20000.0, id="wide-100Hz-20mV"),
        pytest.param(250.0, 0.05, 30.0, -50000.0, id="wide-250Hz-minus50mV"),
        pytest.param(1000.0, 0.05, 30.0, 5000.0, id="wide-1000Hz-5mV"),
        pytest.param(250.0, 0.25, 3.0, 50000.0, id="narrow-250Hz-50mV"),
    ],
)
def test_steady_start_matches_scipy_from_sosfilt_zi(write_config, fs, f_low, f_high, offset):
    x = slow_waves(60.0, fs, offset)
    sos = sos_of(f_low, f_high, fs)
    # Rounding of the input (waves of 100 µV and the offset) in every product, amplified by the
    # high-pass section's gain near 0 Hz, sets the two forms of the filter about 1e-10 of it apart
    # (and SciPy's own steady state as far from exact); the poles near 1 amplify it in
    # proportion to the rate.
    atol = 1e-9 * (100.0 + abs(offset)) * max(1.0, fs / 250.0)
    expected, _ = scipy.signal.sosfilt(sos, x, zi=scipy.signal.sosfilt_zi(sos) * x[0])
    np.testing.assert_allclose(filtered(write_config, x, fs, f_low, f_high, "steady"), expected, rtol=0.0, atol=atol)
    # The default still takes the offset in as a step from rest.
    from_rest = filtered(write_config, x, fs, f_low, f_high, None)
    np.testing.assert_allclose(from_rest, scipy.signal.sosfilt(sos, x), rtol=0.0, atol=atol)
    assert np.abs(from_rest[: int(fs)]).max() > 0.1 * abs(offset)


def test_steady_start_settles_on_the_first_finite_sample(write_config):
    fs, offset = 250.0, 20000.0
    x = slow_waves(30.0, fs, offset)
    x[:10] = np.nan
    x[3] = np.inf
    y = filtered(write_config, x, fs, 0.05, 30.0, "steady")
    assert not np.isfinite(y[:10]).any()
    sos = sos_of(0.05, 30.0, fs)
    expected, _ = scipy.signal.sosfilt(sos, x[10:], zi=scipy.signal.sosfilt_zi(sos) * x[10])
    np.testing.assert_allclose(y[10:], expected, rtol=0.0, atol=1e-9 * (100.0 + offset))


def added(write_config, fs: float, x: np.ndarray, *args, **kwargs) -> np.ndarray:
    """The output of a filter that add_filter(*args, **kwargs) adds to an empty processor."""
    processor = tidewell.PySignalProcessor.from_config_file(write_config(config_text(NOTHING, fs=fs)))
    processor.add_filter(*args, **kwargs)
    return processor.run_chunk_columns(np.ascontiguousarray(x))[0][FILTER]


def test_rest_is_the_default_on_every_face(write_config):
    fs = 250.0
    x = slow_waves(20.0, fs, 20000.0)
    reference = filtered(write_config, x, fs, 0.05, 30.0, None)
    runs = {
        "file with start: rest": filtered(write_config, x, fs, 0.05, 30.0, "rest"),
        "file with start: ~": filtered(write_config, x, fs, 0.05, 30.0, "~"),
        "add_filter without start": added(write_config, fs, x, "band", 0.05, 30.0, fs),
        "add_filter start=None": added(write_config, fs, x, "band", 0.05, 30.0, fs, None),
        "add_filter start='rest'": added(write_config, fs, x, "band", 0.05, 30.0, fs, start="rest"),
    }
    for name, y in runs.items():
        np.testing.assert_array_equal(y, reference, err_msg=name)
    np.testing.assert_array_equal(
        added(write_config, fs, x, "band", 0.05, 30.0, fs, "steady"),
        filtered(write_config, x, fs, 0.05, 30.0, "steady"),
    )


BAD_STARTS = ["Steady", "steady ", "", "true", "zero"]


@pytest.mark.parametrize("start", BAD_STARTS)
def test_invalid_start_is_refused_on_every_face(write_config, start):
    expected = f"Invalid start value: '{start}'. Expected 'rest' or 'steady'."
    with pytest.raises(ValueError) as error:
        added(write_config, 250.0, np.zeros(1), "band", 0.05, 30.0, 250.0, start=start)
    assert str(error.value) == expected
    path = write_config(config_text(filter_pipeline(0.05, 30.0, repr(start)), fs=250.0))
    with pytest.raises(ValueError) as error:
        tidewell.PySignalProcessor.from_config_file(path)
    assert str(error.value) == expected


def due_seconds(config: str, x: np.ndarray, fs: float) -> np.ndarray:
    """The times the pulses are due at, in seconds from the first sample."""
    columns, _ = tidewell.PySignalProcessor.from_config_file(config).run_chunk_columns(np.ascontiguousarray(x))
    (triggered,) = [key for key in columns if key.startswith("triggers:") and key.endswith(":triggered")]
    if not (columns[triggered] > 0.0).any():
        return np.zeros(0)
    return columns[triggered.replace(":triggered", ":trigger_index")][columns[triggered] > 0.0] / fs


@pytest.mark.parametrize(
    ("template", "offset"),
    [
        pytest.param(cfg.PHASE_TEMPLATE_NAME, 20000.0, id="phase-20mV"),
        # The wave-peak detector's sinusoidness template takes its sign from the raw minimum,
        # so on a positive offset it rejects every trough whatever the filter does.
        pytest.param(cfg.WAVE_PEAK_TEMPLATE_NAME, -20000.0, id="wave_peak-minus20mV"),
    ],
)
def test_builtin_configuration_stimulates_within_seconds_on_an_offset(write_config, template, offset):
    # Slow waves from the first sample on an electrode offset: both built-in configurations
    # first fire after about 5 s without it. From rest, the offset's step held both off for the
    # whole 3 minutes (the phase detector's envelope statistics, and the wave-peak detector's,
    # which run from the start, took in its tail); starting steady, they decide exactly as on
    # the signal without the offset.
    fs = 100.0
    x = synthetic.generate(duration_s=180.0, fs=fs, seed=1).samples
    steady = cfg.builtin_config_text(fs, template)
    rest, count = STEADY_LINE.subn("", steady)
    assert count == 1, "every filter of the built-in configuration starts steady"
    without_offset = due_seconds(write_config(steady), x, fs)
    assert without_offset.size > 10 and without_offset[0] < 15.0
    np.testing.assert_array_equal(due_seconds(write_config(steady), x + offset, fs), without_offset)
    from_rest = due_seconds(write_config(rest), x + offset, fs)
    assert from_rest.size == 0 or from_rest[0] > 60.0
