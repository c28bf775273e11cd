"""PySignalProcessor.add_phase_detector: its arguments, their errors, and the phase detector
that it adds next to the others, from Python as from a configuration file."""

import math

import pytest

import tidewell
from conftest import config_text

P = tidewell.PySignalProcessor

# id, filter_id, f_low, f_high, window_ms, target_phase_deg, lead_ms, horizon_ms,
# amplitude_z_threshold, amplitude_time_constant_ms
PHASE = ("p1", "f1", 0.5, 2.0, 2000.0, 0.0, 0.0, 0.0, 0.5, 60000.0)
PHASE_KEYS = {f"detectors:p1:{name}" for name in ("phase_deg", "envelope", "frequency_hz", "envelope_z_score")}


def detector_keys(instance):
    (sample,), _ = instance.run_chunk([1.0])
    return {key for key in sample if key.startswith("detectors:")}


ARGUMENT_ERRORS = [
    pytest.param(
        lambda p: p.add_phase_detector(*PHASE[:8]),
        TypeError,
        "PySignalProcessor.add_phase_detector() missing 2 required positional arguments: "
        "'amplitude_z_threshold' and 'amplitude_time_constant_ms'",
        id="missing-two",
    ),
    pytest.param(
        lambda p: p.add_phase_detector(*PHASE, 0.5, 2.0, True, 3.0),
        TypeError,
        "PySignalProcessor.add_phase_detector() takes from 10 to 13 positional arguments but 14 were given",
        id="too-many",
    ),
    pytest.param(
        lambda p: p.add_phase_detector(*PHASE, 0.5, min_frequency_hz=0.4),
        TypeError,
        "PySignalProcessor.add_phase_detector() got multiple values for argument 'min_frequency_hz'",
        id="multiple-optional",
    ),
    pytest.param(
        lambda p: p.add_phase_detector(*PHASE, band=(0.5, 2.0)),
        TypeError,
        "PySignalProcessor.add_phase_detector() got an unexpected keyword argument 'band'",
        id="unexpected",
    ),
    pytest.param(
        lambda p: p.add_phase_detector("p1", None, *PHASE[2:]),
        TypeError,
        "argument 'filter_id': 'NoneType' object cannot be converted to 'PyString'",
        id="filter_id-none",
    ),
    pytest.param(
        lambda p: p.add_phase_detector(*PHASE[:4], "2000", *PHASE[5:]),
        TypeError,
        "argument 'window_ms': must be real number, not str",
        id="window_ms-str",
    ),
    pytest.param(
        lambda p: p.add_phase_detector(*PHASE, max_frequency_hz=[2.0]),
        TypeError,
        "argument 'max_frequency_hz': must be real number, not list",
        id="max_frequency_hz-list",
    ),
    pytest.param(
        lambda p: p.add_phase_detector("p1", "nope", *PHASE[2:]),
        ValueError,
        "Detector references non-existent filter ID: nope",
        id="unknown-filter",
    ),
    pytest.param(
        lambda p: p.add_phase_detector(*PHASE[:2], 0.0, *PHASE[3:]),
        ValueError,
        "Invalid f_low value: 0. Expected a positive number of Hz.",
        id="f_low-zero",
    ),
    pytest.param(
        lambda p: p.add_phase_detector(*PHASE[:3], 600.0, *PHASE[4:]),
        ValueError,
        "Invalid f_high value: 600. Expected a number of Hz above f_low (0.5) and below half the sampling rate (500).",
        id="f_high-above-nyquist",
    ),
    pytest.param(
        lambda p: p.add_phase_detector(*PHASE[:5], 190.0, *PHASE[6:]),
        ValueError,
        "Invalid target_phase_deg value: 190. Expected a number of degrees from -180 to 180.",
        id="target-beyond-180",
    ),
    pytest.param(
        lambda p: p.add_phase_detector(*PHASE[:6], -5.0, *PHASE[7:]),
        ValueError,
        "Invalid lead_ms value: -5. Expected a number of milliseconds from 0 to one period of f_high (500 ms).",
        id="lead-negative",
    ),
    pytest.param(
        lambda p: p.add_phase_detector(*PHASE[:7], -1.0, *PHASE[8:]),
        ValueError,
        "Invalid horizon_ms value: -1. Expected a number of milliseconds from 0 to one period of f_high less "
        "lead_ms (500 ms).",
        id="horizon-negative",
    ),
    pytest.param(
        lambda p: p.add_phase_detector(*PHASE[:6], 200.0, 301.0, *PHASE[8:]),
        ValueError,
        "Invalid horizon_ms value: 301. Expected a number of milliseconds from 0 to one period of f_high less "
        "lead_ms (300 ms).",
        id="horizon-beyond-a-period-with-the-lead",
    ),
    pytest.param(
        lambda p: p.add_phase_detector(*PHASE[:8], math.nan, *PHASE[9:]),
        ValueError,
        "Invalid amplitude_z_threshold value: NaN. Expected a finite number.",
        id="gate-nan",
    ),
    pytest.param(
        lambda p: p.add_phase_detector(*PHASE, min_frequency_hz=1.0, max_frequency_hz=0.8),
        ValueError,
        "Invalid max_frequency_hz value: 0.8. Expected a number of Hz above min_frequency_hz (1).",
        id="frequency-range-reversed",
    ),
]


@pytest.mark.parametrize(("call", "error_type", "expected"), ARGUMENT_ERRORS)
def test_argument_errors(filtered_processor, call, error_type, expected):
    with pytest.raises(error_type) as error:
        call(filtered_processor)
    assert type(error.value) is error_type
    assert str(error.value) == expected
    # Nothing was added and nothing ran.
    assert detector_keys(filtered_processor) == set()
    assert filtered_processor.detector_ids == []


@pytest.mark.parametrize(
    "extra",
    [
        pytest.param({}, id="no-range"),
        pytest.param({"min_frequency_hz": None, "max_frequency_hz": None}, id="none"),
        pytest.param({"max_frequency_hz": 2.0, "min_frequency_hz": 0.5}, id="range-by-keyword"),
    ],
)
def test_added_detector_writes_its_keys(filtered_processor, extra):
    assert filtered_processor.add_phase_detector(*PHASE, **extra) is None
    assert filtered_processor.detector_ids == ["p1"]
    assert detector_keys(filtered_processor) == PHASE_KEYS


@pytest.mark.parametrize("detrend", [None, True])
def test_same_pulses_from_python_and_from_a_file(write_config, detrend):
    """A phase detector added from Python is the one a configuration file describes, with or
    without its trend taken out."""
    pipeline = (
        "filters:\n  bandpass_filters: [{id: f1, f_low: 0.05, f_high: 30.0}]\n"
        "detectors:\n  wave_peak_detectors: []\n"
        "  phase_detectors:\n"
        "    - {id: p1, filter_id: f1, f_low: 0.5, f_high: 2.0, window_ms: 2000.0, target_phase_deg: 0.0,\n"
        "       lead_ms: 0.0, horizon_ms: 0.0, amplitude_z_threshold: -100.0, amplitude_time_constant_ms: 60000.0,\n"
        f"       min_frequency_hz: 0.5, max_frequency_hz: 2.0, detrend: {'null' if detrend is None else 'true'}}}\n"
        "triggers:\n  pulse_triggers: [{id: t1, activation_detector_id: p1, inhibition_detector_id: '',\n"
        "                             inhibition_cooldown_ms: 0.0, pulse_cooldown_ms: 0.0}]\n"
    )
    from_file = P.from_config_file(write_config(config_text(pipeline, fs=100.0)))
    from_python = P.from_config_file(
        write_config(
            config_text(
                "filters: {bandpass_filters: []}\ndetectors: {wave_peak_detectors: []}\n"
                "triggers: {pulse_triggers: []}\n",
                fs=100.0,
            )
        )
    )
    from_python.add_filter("f1", 0.05, 30.0, 100.0)
    from_python.add_phase_detector("p1", "f1", 0.5, 2.0, 2000.0, 0.0, 0.0, 0.0, -100.0, 60000.0, 0.5, 2.0, detrend)
    from_python.add_pulse_trigger("t1", "p1", "", 0.0, 0.0)
    # A slow wave on the tail a movement artefact leaves behind a high-pass filter.
    data = [60.0 * math.cos(2.0 * math.pi * 0.8 * k / 100.0) + 500.0 * math.exp(-k / 450.0) for k in range(1000)]
    results_file, pulse_file = from_file.run_chunk(data)
    results_python, pulse_python = from_python.run_chunk(data)
    assert [{k: v for k, v in s.items() if k != "global:timestamp_ms"} for s in results_file] == [
        {k: v for k, v in s.items() if k != "global:timestamp_ms"} for s in results_python
    ]
    fired = [s["global:index"] for s in results_file if s.get("triggers:t1:triggered") == 1.0]
    # One pulse a cycle of 0.8 Hz once the 2-s window is full.
    assert 5 <= len(fired) <= 7
    assert (pulse_file is None) == (pulse_python is None)
