"""What the methods of PySignalProcessor do: building, adding components, running chunks,
the engine's failures, the shapes and types of the results, and reference counts."""

import gc
import math
import sys
import time
import tracemalloc

import pytest

from conftest import EMPTY_PIPELINE, SLOW_WAVE_PIPELINE, config_text, not_under_address_sanitizer
from tidewell import PySignalProcessor

P = PySignalProcessor
GLOBAL_KEYS = {"global:index", "global:raw_sample", "global:channel", "global:timestamp_ms"}


def sine(frequency, fs, count, amplitude=1.0):
    return [amplitude * math.sin(2 * math.pi * frequency * k / fs) for k in range(count)]


def add_slow_wave_pipeline(instance, fs):
    instance.add_filter("f1", 0.5, 4.0, fs)
    instance.add_wave_peak_detector("d1", "f1", 1.0, 0.5, True, "downwave", 250.0, 2000.0)
    instance.add_pulse_trigger("t1", "d1", "", 0.0, 0.0)


# ---------------------------------------------------------------------------------------
# Building from a file.


def test_from_config_file_returns_an_instance(empty_config):
    instance = P.from_config_file(empty_config)
    assert type(instance) is P


def test_missing_file(tmp_path):
    with pytest.raises(ValueError) as error:
        P.from_config_file(str(tmp_path / "missing.yaml"))
    assert str(error.value).startswith("Failed to read config file: ")


def test_file_not_utf8(tmp_path):
    path = tmp_path / "latin1.yaml"
    path.write_bytes(config_text(EMPTY_PIPELINE).encode() + b"# caf\xe9\n")
    with pytest.raises(ValueError) as error:
        P.from_config_file(str(path))
    assert str(error.value) == "Failed to read config file: stream did not contain valid UTF-8"


@pytest.fixture(params=["sparse", "device"])
def oversized_path(request, tmp_path):
    """A configuration path above the 64 MiB limit: a sparse file, or /dev/zero."""
    if request.param == "device":
        return "/dev/zero"
    path = tmp_path / "huge.yaml"
    with open(path, "wb") as file:
        file.truncate(5 << 30)
    return str(path)


def test_oversized_config_fails_at_once(oversized_path):
    with pytest.raises(ValueError) as error:
        P.from_config_file(oversized_path)
    assert str(error.value) == "Failed to read config file: File too large"


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        pytest.param(
            config_text("filters:\n  bandpass_filters: []\ndetectors:\n  wave_peak_detectors: []\n"),
            "Failed to parse config file: missing field `triggers`",
            id="missing-section",
        ),
        pytest.param(
            config_text(
                EMPTY_PIPELINE.replace(
                    "  wave_peak_detectors: []",
                    "  wave_peak_detectors:\n    - id: d1\n"
                    "      filter_id: nope\n      z_score_threshold: 1.0\n"
                    "      sinusoidness_threshold: 0.5\n      check_sinusoidness: false\n"
                    "      wave_polarity: upwave\n",
                )
            ),
            "Detector references non-existent filter ID: nope",
            id="detector-without-filter",
        ),
        pytest.param(
            config_text(
                EMPTY_PIPELINE.replace(
                    "  pulse_triggers: []",
                    "  pulse_triggers:\n    - id: t1\n"
                    "      activation_detector_id: d7\n      inhibition_detector_id: ''\n"
                    "      inhibition_cooldown_ms: 0.0\n      pulse_cooldown_ms: 0.0\n",
                )
            ),
            "Trigger references non-existent activation detector ID: d7",
            id="trigger-without-detector",
        ),
    ],
)
def test_engine_failures_from_file(write_config, text, expected):
    path = write_config(text)
    with pytest.raises(ValueError) as error:
        P.from_config_file(path)
    assert type(error.value) is ValueError
    assert str(error.value) == expected


# ---------------------------------------------------------------------------------------
# Running chunks.


def test_empty_chunk(processor):
    processor.run_chunk([1.0, 2.0])
    assert processor.run_chunk([]) == ([], None)
    assert processor.run_chunk([3.0])[0][0]["global:index"] == 2.0


def test_global_keys_only_without_components(processor):
    results, pulse_time = processor.run_chunk([0.5, -1.0, 4.0])
    assert pulse_time is None
    assert [set(sample) for sample in results] == [GLOBAL_KEYS] * 3
    assert results[2] == {
        "global:index": 2.0,
        "global:raw_sample": 4.0,
        "global:channel": 3.0,
        "global:timestamp_ms": 2.0,
    }


def test_result_types(processor):
    result = processor.run_chunk([1, 2])
    assert type(result) is tuple and len(result) == 2
    results, pulse_time = result
    assert type(results) is list and len(results) == 2
    assert pulse_time is None
    for sample in results:
        assert type(sample) is dict
        assert all(type(key) is str for key in sample)
        assert all(type(value) is float for value in sample.values())


def test_results_are_independent_objects(processor):
    first, _ = processor.run_chunk([1.0, 2.0])
    second, _ = processor.run_chunk([1.0, 2.0])
    assert first[0] is not first[1]
    first[0]["global:raw_sample"] = 99.0
    first[0].clear()
    assert second[0]["global:raw_sample"] == 1.0
    assert second[0]["global:index"] == 2.0


def test_index_counts_across_chunks_and_resets(processor):
    first, _ = processor.run_chunk([0.0] * 10)
    second, _ = processor.run_chunk([0.0] * 5)
    assert [s["global:index"] for s in first + second] == [float(k) for k in range(15)]
    processor.reset_index()
    again, _ = processor.run_chunk([0.0, 0.0])
    assert [(s["global:index"], s["global:timestamp_ms"]) for s in again] == [(0.0, 0.0), (1.0, 1.0)]


def test_reset_index_returns_none(processor):
    assert processor.reset_index() is None


# ---------------------------------------------------------------------------------------
# Adding components.


def test_add_filter_first_output_by_hand(processor):
    # The first output of a fresh filter is b0/a0 of the low-pass times b0/a0 of the
    # high-pass times the input (cookbook biquads, Q = 1/sqrt(2)).
    assert processor.add_filter("f1", 1.0, 100.0, 1000.0) is None
    (sample,), _ = processor.run_chunk([2.0])
    c_high, c_low = math.cos(2 * math.pi * 1.0 / 1000.0), math.cos(2 * math.pi * 100.0 / 1000.0)
    alpha_high = math.sin(2 * math.pi * 1.0 / 1000.0) / math.sqrt(2)
    alpha_low = math.sin(2 * math.pi * 100.0 / 1000.0) / math.sqrt(2)
    b0_high = (1 + c_high) / 2 / (1 + alpha_high)
    b0_low = (1 - c_low) / 2 / (1 + alpha_low)
    assert sample["filters:f1:filtered_sample"] == pytest.approx(b0_low * b0_high * 2.0, rel=1e-12)


def test_add_filter_replaces_same_id(empty_config):
    replaced = P.from_config_file(empty_config)
    replaced.add_filter("f1", 1.0, 100.0, 1000.0)
    replaced.run_chunk(sine(20.0, 1000.0, 50))
    assert replaced.add_filter("f1", 10.0, 40.0, 1000.0) is None
    fresh = P.from_config_file(empty_config)
    fresh.add_filter("f1", 10.0, 40.0, 1000.0)
    data = sine(25.0, 1000.0, 100)
    replaced_results = replaced.run_chunk(data)[0]
    fresh_results = fresh.run_chunk(data)[0]
    assert all(sum(key.startswith("filters:") for key in sample) == 1 for sample in replaced_results)
    # The replacing filter starts from rest, exactly like a new processor's.
    assert [s["filters:f1:filtered_sample"] for s in replaced_results] == [
        s["filters:f1:filtered_sample"] for s in fresh_results
    ]


def test_add_filter_uses_its_own_fs(empty_config):
    # The processor runs at 1000 Hz; a filter designed for 100 Hz has its corners ten
    # times lower in this signal's terms, so a 30 Hz tone passes the 1000 Hz design and is
    # far outside the 100 Hz one.
    a = P.from_config_file(empty_config)
    a.add_filter("f1", 10.0, 40.0, 1000.0)
    b = P.from_config_file(empty_config)
    b.add_filter("f1", 10.0, 40.0, 100.0)
    tone = sine(30.0, 1000.0, 2000)
    out_a = [s["filters:f1:filtered_sample"] for s in a.run_chunk(tone)[0][1000:]]
    out_b = [s["filters:f1:filtered_sample"] for s in b.run_chunk(tone)[0][1000:]]
    assert max(map(abs, out_a)) > 0.5
    assert max(map(abs, out_b)) < 0.1


def test_float_like_parameters_design_the_same_filter(empty_config):
    class Float:
        def __float__(self):
            return 1000.0

    exact = P.from_config_file(empty_config)
    converted = P.from_config_file(empty_config)
    converted.add_filter("f1", True, 4, Float())
    exact.add_filter("f1", 1.0, 4.0, 1000.0)
    data = sine(2.0, 1000.0, 300)
    assert exact.run_chunk(data)[0] == converted.run_chunk(data)[0]


def test_detector_needs_its_filter(processor):
    with pytest.raises(ValueError) as error:
        processor.add_wave_peak_detector("d1", "f1", 1.0, 0.5, True, "downwave")
    assert str(error.value) == "Detector references non-existent filter ID: f1"
    assert set(processor.run_chunk([1.0])[0][0]) == GLOBAL_KEYS
    processor.add_filter("f1", 0.5, 4.0, 1000.0)
    assert processor.add_wave_peak_detector("d1", "f1", 1.0, 0.5, True, "downwave") is None
    assert "detectors:d1:statistics:z_score" in processor.run_chunk([1.0])[0][0]


@pytest.mark.parametrize(
    "polarity",
    [pytest.param("up", id="up"), pytest.param("Upwave", id="capitalised"), pytest.param("", id="empty")],
)
def test_invalid_polarity(filtered_processor, polarity):
    with pytest.raises(ValueError) as error:
        filtered_processor.add_wave_peak_detector("d1", "f1", 1.0, 0.5, True, polarity)
    assert str(error.value) == f"Invalid wave_polarity value: '{polarity}'. Expected 'upwave' or 'downwave'."
    assert not any(key.startswith("detectors:") for key in filtered_processor.run_chunk([1.0])[0][0])


@pytest.mark.parametrize(
    ("activation", "inhibition", "expected"),
    [
        pytest.param("d9", "", "Trigger references non-existent activation detector ID: d9", id="activation"),
        pytest.param("d1", "d9", "Trigger references non-existent inhibition detector ID: d9", id="inhibition"),
    ],
)
def test_trigger_needs_its_detectors(filtered_processor, activation, inhibition, expected):
    filtered_processor.add_wave_peak_detector("d1", "f1", 1.0, 0.5, True, "downwave")
    with pytest.raises(ValueError) as error:
        filtered_processor.add_pulse_trigger("t1", activation, inhibition, 0.0, 0.0)
    assert str(error.value) == expected
    assert not any(key.startswith("triggers:") for key in filtered_processor.run_chunk([1.0])[0][0])


def test_trigger_without_inhibition(filtered_processor):
    filtered_processor.add_wave_peak_detector("d1", "f1", 1.0, 0.5, True, "downwave")
    assert filtered_processor.add_pulse_trigger("t1", "d1", "", 100.0, 200.0) is None
    (sample,), _ = filtered_processor.run_chunk([1.0])
    assert sample["triggers:t1:triggered"] == 0.0


def test_verbose_warning_precedes_the_exception(write_config, capfd):
    instance = P.from_config_file(write_config(config_text(EMPTY_PIPELINE, verbose=True)))
    capfd.readouterr()
    with pytest.raises(ValueError):
        instance.add_wave_peak_detector("d1", "nope", 1.0, 0.5, True, "downwave")
    captured = capfd.readouterr()
    assert captured.out == ""
    assert "Warning: Detector 'd1' references non-existent filter ID: nope" in captured.err


# ---------------------------------------------------------------------------------------
# A pipeline that fires.


def test_pulse_time_of_a_firing_pipeline(processor):
    add_slow_wave_pipeline(processor, 1000.0)
    data = sine(1.0, 1000.0, 6000, amplitude=50.0)
    before = time.time()
    results, pulse_time = processor.run_chunk(data)
    after = time.time()
    fired = [k for k, sample in enumerate(results) if sample["triggers:t1:triggered"] == 1.0]
    assert fired, "the 1 Hz sine should make the trigger fire"
    assert type(pulse_time) is float
    # The last firing's pulse lies half a wave (0.25 s here) after its wall-clock reading.
    last = results[fired[-1]]
    delay = (last["triggers:t1:trigger_index"] - last["global:index"]) / 1000.0
    assert 0.2 <= delay <= 0.3
    assert before + delay <= pulse_time <= after + delay


def test_real_eeg_through_the_slow_wave_file(slow_wave_config, eeg):
    instance = P.from_config_file(slow_wave_config)
    results, pulse_time = instance.run_chunk(eeg)
    assert len(results) == len(eeg)
    detections = [s for s in results if s.get("detectors:d1:detected") == 1.0]
    for sample in detections:
        assert sample["detectors:d1:wave_start_index"] < sample["detectors:d1:wave_end_index"]
        assert sample["detectors:d1:peak_z_score_amplitude"] >= 1.0
        assert sample["detectors:d1:sinusoidness"] >= 0.5
    assert (pulse_time is None) == (not any(s["triggers:t1:triggered"] == 1.0 for s in results))


# ---------------------------------------------------------------------------------------
# The filter against SciPy.


def scipy_band_pass(data, f_low, f_high, fs):
    signal = pytest.importorskip("scipy.signal")
    b, a = signal.butter(2, f_low, btype="highpass", fs=fs)
    high = signal.lfilter(b, a, data)
    b, a = signal.butter(2, f_high, btype="lowpass", fs=fs)
    return signal.lfilter(b, a, high)


@pytest.mark.parametrize(
    ("f_low", "f_high"),
    [
        pytest.param(0.5, 4.0, id="slow-waves"),
        pytest.param(12.0, 16.0, id="spindles"),
        pytest.param(0.3, 30.0, id="broad"),
    ],
)
def test_filter_matches_scipy_on_real_eeg(processor, eeg, f_low, f_high):
    numpy = pytest.importorskip("numpy")
    processor.add_filter("f1", f_low, f_high, 100.0)
    # Half as a list, half as an array: both conversions feed the same filter state.
    half = len(eeg) // 2
    first, _ = processor.run_chunk(eeg[:half].tolist())
    second, _ = processor.run_chunk(eeg[half:])
    ours = numpy.array([s["filters:f1:filtered_sample"] for s in first + second])
    expected = scipy_band_pass(eeg, f_low, f_high, 100.0)
    numpy.testing.assert_allclose(ours, expected, rtol=1e-9, atol=1e-9 * numpy.max(numpy.abs(expected)))


# ---------------------------------------------------------------------------------------
# Buffers: a NumPy array gives exactly what its items give one by one.

SPECIAL_VALUES = [0.0, -0.0, 1.5, -2.25, float("inf"), float("-inf"), 5e-324, 1.7976931348623157e308, 1e-300]


def results_of(config, data):
    instance = P.from_config_file(config)
    instance.add_filter("f1", 0.5, 4.0, 1000.0)
    return instance.run_chunk(data)[0]


def as_reprs(results):
    return [{key: repr(value) for key, value in sample.items()} for sample in results]


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda np: np.array(SPECIAL_VALUES), id="float64"),
        pytest.param(lambda np: np.array(SPECIAL_VALUES * 2)[::2], id="strided"),
        pytest.param(lambda np: np.array(SPECIAL_VALUES)[::-1], id="reversed"),
        pytest.param(lambda np: np.broadcast_to(np.array([2.5]), (4,)), id="zero-stride"),
        pytest.param(lambda np: np.array([], dtype=np.float64), id="empty"),
        pytest.param(lambda np: np.array(SPECIAL_VALUES, dtype=">f8"), id="big-endian"),
        pytest.param(lambda np: np.array(SPECIAL_VALUES[:6], dtype=np.float32), id="float32"),
        pytest.param(lambda np: np.array([1, -2, 3], dtype=np.int64), id="int64"),
        pytest.param(lambda np: np.array([True, False]), id="bool"),
        pytest.param(lambda np: np.array([1.0, 2.0], dtype=object), id="object"),
        pytest.param(lambda np: np.array([[1.0, 2.0], [3.0, 4.0]])[:, 0], id="column"),
        pytest.param(lambda np: np.array([float("nan"), 1.0]), id="nan"),
    ],
)
def test_numpy_arrays_match_their_items(empty_config, make):
    np = pytest.importorskip("numpy")
    data = make(np)
    assert as_reprs(results_of(empty_config, data)) == as_reprs(results_of(empty_config, list(data)))


def test_numpy_subclass_overrides_are_honoured(processor):
    np = pytest.importorskip("numpy")

    class Doubled(np.ndarray):
        def __iter__(self):
            return (2.0 * float(x) for x in np.ndarray.__iter__(self))

    data = np.array([1.0, 2.0]).view(Doubled)
    results, _ = processor.run_chunk(data)
    assert [s["global:raw_sample"] for s in results] == [2.0, 4.0]


def test_multidimensional_array_is_refused_row_by_row(processor):
    np = pytest.importorskip("numpy")
    with pytest.raises(TypeError) as error:
        processor.run_chunk(np.zeros((2, 2)))
    # NumPy's own message for converting a row to a float, after the argument's name.
    assert type(error.value) is TypeError
    assert str(error.value).startswith("argument 'data': ")


# ---------------------------------------------------------------------------------------
# Reference counts and memory.


def test_argument_reference_counts_unchanged(filtered_processor):
    item = 1234.5
    bad = object()
    data = [item, item]
    before = sys.getrefcount(item), sys.getrefcount(bad), sys.getrefcount(data)
    for _ in range(50):
        filtered_processor.run_chunk(data)
        with pytest.raises(TypeError):
            filtered_processor.run_chunk([item, bad])
        with pytest.raises(TypeError):
            filtered_processor.add_filter("f2", bad, 1.0, 1.0)
        with pytest.raises(TypeError):
            filtered_processor.add_filter(id="f2", f_low=bad)
    assert (sys.getrefcount(item), sys.getrefcount(bad), sys.getrefcount(data)) == before


def test_result_reference_counts(filtered_processor):
    results, pulse_time = filtered_processor.run_chunk([1.0, 2.0])
    # Counted: the owner, plus the loop variable and the argument of getrefcount.
    assert sys.getrefcount(results) == 2
    for sample in results:
        assert sys.getrefcount(sample) == 3
    values = list(results[0].values())
    for value in values:
        assert sys.getrefcount(value) == 4  # the dict, `values`, the loop, the argument


def test_instances_release_their_type(empty_config):
    # Every instance holds a reference to its heap type; dealloc must drop it.
    before = sys.getrefcount(P)
    instances = [P.from_config_file(empty_config) for _ in range(10)]
    assert sys.getrefcount(P) == before + 10
    del instances
    assert sys.getrefcount(P) == before


def run_many(instance, calls, data, failing):
    for _ in range(calls):
        instance.run_chunk(data)
        for bad in failing:
            try:
                instance.run_chunk(bad)
            except (TypeError, ValueError, RuntimeError):
                pass
        try:
            instance.add_wave_peak_detector("dx", "missing", 1.0, 0.5, True, "downwave")
        except ValueError:
            pass


def test_repeated_calls_do_not_grow_python_memory(slow_wave_config):
    instance = P.from_config_file(slow_wave_config)
    data = sine(1.0, 100.0, 256, amplitude=40.0)
    failing = [[1.0, "x"], "abc", {1.0}, [1.0, object()]]
    run_many(instance, 20, data, failing)
    tracemalloc.start()
    try:
        gc.collect()
        start, _ = tracemalloc.get_traced_memory()
        run_many(instance, 200, data, failing)
        gc.collect()
        end, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    # One leaked dict per call would be 200 * 256 dicts, megabytes.
    assert end - start < 64 * 1024


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096


@not_under_address_sanitizer
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
def test_repeated_calls_do_not_grow_native_memory(slow_wave_config, empty_config):
    instance = P.from_config_file(slow_wave_config)
    data = sine(1.0, 100.0, 4096, amplitude=40.0)
    for _ in range(20):
        instance.run_chunk(data)
        P.from_config_file(empty_config)
    gc.collect()
    start = resident_bytes()
    for _ in range(150):
        instance.run_chunk(data)
        P.from_config_file(empty_config)
    gc.collect()
    # The engine's per-chunk results are 4096 samples of about ten entries: a leak would
    # add several hundred kilobytes per call.
    assert resident_bytes() - start < 16 * 1024 * 1024


def test_properties_report_the_settings_and_registered_ids(write_config):
    zeta = "    - id: zeta\n      f_low: 1.0\n      f_high: 2.0\n"
    pipeline = SLOW_WAVE_PIPELINE.replace("    - id: f1\n", zeta + "    - id: f1\n")
    instance = PySignalProcessor.from_config_file(write_config(config_text(pipeline, fs=250.0)))
    assert (instance.fs, instance.filter_ids, instance.detector_ids, instance.trigger_ids) == (
        250.0,
        ["f1", "zeta"],
        ["d1"],
        ["t1"],
    )
    instance.add_filter("a", 0.5, 4.0, 100.0)  # its own rate does not change the processor's
    assert (instance.fs, instance.filter_ids) == (250.0, ["a", "f1", "zeta"])
    instance.filter_ids.clear()  # a fresh list every time
    assert instance.filter_ids == ["a", "f1", "zeta"]


@pytest.mark.parametrize("name", ["fs", "filter_ids", "detector_ids", "trigger_ids", "components"])
def test_properties_are_read_only(processor, name):
    with pytest.raises(AttributeError):
        setattr(processor, name, getattr(processor, name))
