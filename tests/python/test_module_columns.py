"""run_chunk_columns against run_chunk: the same values bit for bit, the same state advance,
the same console lines and argument errors; and chunks that run out of memory in either
method (and in the C face) leave the processor as it was."""

import array
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from conftest import EMPTY_PIPELINE, SLOW_WAVE_PIPELINE, config_text, not_under_address_sanitizer
from tidewell import PySignalProcessor

P = PySignalProcessor

# Two chains, the second inhibiting the first's trigger, both triggers firing on a slow wave.
TWO_CHAINS = """\
filters:
  bandpass_filters:
    - {id: f1, f_low: 0.5, f_high: 4.0}
    - {id: f2, f_low: 8.0, f_high: 12.0}
detectors:
  wave_peak_detectors:
    - {id: d1, filter_id: f1, z_score_threshold: 0.5, sinusoidness_threshold: 0.2, check_sinusoidness: true,
       wave_polarity: downwave, min_wave_length_ms: 250.0, max_wave_length_ms: 2000.0}
    - {id: d2, filter_id: f2, z_score_threshold: 3.0, sinusoidness_threshold: 0.0, check_sinusoidness: false,
       wave_polarity: upwave}
triggers:
  pulse_triggers:
    - {id: t1, activation_detector_id: d1, inhibition_detector_id: d2, inhibition_cooldown_ms: 100.0,
       pulse_cooldown_ms: 300.0}
    - {id: t2, activation_detector_id: d1, inhibition_detector_id: '', inhibition_cooldown_ms: 0.0,
       pulse_cooldown_ms: 0.0}
"""

# The phase detector behind a wide band-pass, its trigger firing at the up-state.
PHASE_CHAIN = """\
filters:
  bandpass_filters:
    - {id: f1, f_low: 0.1, f_high: 30.0}
detectors:
  wave_peak_detectors: []
  phase_detectors:
    - {id: p1, filter_id: f1, f_low: 0.5, f_high: 2.0, window_ms: 2000.0, target_phase_deg: 0.0, lead_ms: 0.0,
       horizon_ms: 0.0, amplitude_z_threshold: 0.0, amplitude_time_constant_ms: 60000.0, min_frequency_hz: 0.3,
       max_frequency_hz: 3.0}
triggers:
  pulse_triggers:
    - {id: t1, activation_detector_id: p1, inhibition_detector_id: '', inhibition_cooldown_ms: 0.0,
       pulse_cooldown_ms: 300.0}
"""

PIPELINES = [
    pytest.param(EMPTY_PIPELINE, False, id="empty"),
    pytest.param(SLOW_WAVE_PIPELINE, False, id="slow-wave"),
    pytest.param(SLOW_WAVE_PIPELINE, True, id="slow-wave-verbose"),
    pytest.param(TWO_CHAINS, True, id="two-chains-verbose"),
    pytest.param(PHASE_CHAIN, True, id="phase-verbose"),
    pytest.param(
        PHASE_CHAIN.replace("max_frequency_hz: 3.0", "max_frequency_hz: 3.0, detrend: true"), False, id="phase-detrend"
    ),
]


def slow_wave(begin, count, fs=100.0):
    k = np.arange(begin, begin + count, dtype=np.float64)
    return 50.0 * np.sin(2 * np.pi * 0.9 * k / fs) + 8.0 * np.sin(2 * np.pi * 10.0 * k / fs)


def expected_columns(results):
    """The columns that run_chunk's dicts make, in the order their keys first appear: NaN where
    a sample lacks the key."""
    columns = {}
    for k, sample in enumerate(results):
        for key, value in sample.items():
            columns.setdefault(key, np.full(len(results), np.nan))[k] = value
    return columns


def assert_same_bits(columns, expected):
    assert list(columns) == list(expected)
    for key, column in columns.items():
        assert type(column) is np.ndarray and column.dtype == np.float64 and column.shape == expected[key].shape
        assert np.array_equal(column.view(np.uint64), expected[key].view(np.uint64)), key


def without_timings(text):
    """The console lines without what depends on the clocks: the elapsed time and the pulse time."""
    return re.sub(r"Some\([^)]*\)", "Some()", re.sub(r"Processed chunk in \S+", "Processed chunk in", text))


@pytest.mark.parametrize("pipeline, verbose", PIPELINES)
def test_columns_equal_run_chunk_bit_for_bit(write_config, capfd, pipeline, verbose):
    path = write_config(config_text(pipeline, fs=100.0, verbose=verbose))
    by_rows, by_columns = P.from_config_file(path), P.from_config_file(path)
    capfd.readouterr()
    fired = False
    begin = 0
    for size in (0, 1, 37, 700, 0, 1500):
        chunk = slow_wave(begin, size)
        begin += size
        results, pulse_rows = by_rows.run_chunk(chunk)
        rows_err = capfd.readouterr().err
        columns, pulse_columns = by_columns.run_chunk_columns(chunk)
        columns_err = capfd.readouterr().err
        assert_same_bits(columns, expected_columns(results))
        assert (pulse_rows is None) == (pulse_columns is None)
        if pulse_rows is not None:
            fired = True
            assert type(pulse_columns) is float and abs(pulse_columns - pulse_rows) < 1.0
        assert without_timings(columns_err) == without_timings(rows_err)
    assert fired or pipeline == EMPTY_PIPELINE
    # The same state afterwards: the next chunk gives the same results either way.
    assert by_rows.run_chunk(slow_wave(begin, 300))[0] == by_columns.run_chunk(slow_wave(begin, 300))[0]
    capfd.readouterr()


@pytest.mark.parametrize("pipeline, verbose", PIPELINES)
def test_non_finite_samples_give_the_columns_of_run_chunk(write_config, capfd, pipeline, verbose):
    path = write_config(config_text(pipeline, fs=100.0, verbose=verbose))
    by_rows, by_columns = P.from_config_file(path), P.from_config_file(path)
    hostile = slow_wave(600, 400)
    hostile[[50, 120, 121, 300]] = [np.inf, 1e308, -1e308, np.nan]
    for chunk in (slow_wave(0, 600), hostile, slow_wave(1000, 200)):
        results, _ = by_rows.run_chunk(chunk)
        columns, _ = by_columns.run_chunk_columns(chunk)
        assert_same_bits(columns, expected_columns(results))
    capfd.readouterr()


LOGGING_HOST = textwrap.dedent(
    """
    import ctypes
    import sys
    import numpy as np
    import tidewell

    config, method = sys.argv[1], sys.argv[2]
    k = np.arange(3000, dtype=np.float64)
    data = 50.0 * np.sin(2 * np.pi * 0.9 * k / 100.0) + 8.0 * np.sin(2 * np.pi * 10.0 * k / 100.0)
    if method == "c":
        # The C face, which keeps no column for its host.
        lib = ctypes.CDLL(tidewell.__file__)
        lib.create_signal_processor_from_config.restype = ctypes.c_void_p
        lib.run_chunk.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_double), ctypes.c_size_t]
        lib.run_chunk.restype = ctypes.c_void_p
        lib.delete_signal_processor.argtypes = [ctypes.c_void_p]
        libc = ctypes.CDLL(None)
        libc.free.argtypes = [ctypes.c_void_p]
        handle = lib.create_signal_processor_from_config(config.encode())
        for begin in range(0, 3000, 700):
            chunk = np.ascontiguousarray(data[begin:begin + 700])
            libc.free(lib.run_chunk(handle, chunk.ctypes.data_as(ctypes.POINTER(ctypes.c_double)), len(chunk)))
        lib.delete_signal_processor(handle)
    else:
        processor = tidewell.PySignalProcessor.from_config_file(config)
        for begin in range(0, 3000, 700):
            getattr(processor, method)(data[begin:begin + 700])
    """
)


def test_trigger_log_is_the_same_from_every_method(tmp_path):
    """Every firing is logged with its sample's results: the column path rebuilds them from the
    columns, firing by firing, as far as the firing trigger, also for the C face, whose host reads
    no column."""
    logs = []
    for method in ("run_chunk", "run_chunk_columns", "c"):
        directory = tmp_path / method
        directory.mkdir()
        config = directory / "config.yaml"
        config.write_text(
            config_text(TWO_CHAINS, fs=100.0).replace("enable_debug_logging: false", "enable_debug_logging: true")
        )
        run = subprocess.run(
            [sys.executable, "-c", LOGGING_HOST, str(config), method],
            cwd=directory,
            capture_output=True,
            text=True,
            timeout=120,
        )
        assert run.returncode == 0, run.stderr
        log = (directory / "logs" / "trigger_debug.log").read_text(encoding="utf-8")
        # Without the clock readings: when each event was logged and written.
        logs.append(re.sub(r"(TRIGGER EVENT \[|Log entry at )[0-9.e+-]+", r"\1", log))
    assert logs[0].count("TRIGGER EVENT") > 2
    assert logs[1] == logs[0]
    assert logs[2] == logs[0]


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda d: list(d), id="list"),
        pytest.param(lambda d: tuple(d), id="tuple"),
        pytest.param(lambda d: np.ascontiguousarray(d), id="float64"),
        pytest.param(lambda d: np.repeat(d, 2)[::2], id="strided"),
        pytest.param(lambda d: d[::-1].copy()[::-1], id="reversed"),
        pytest.param(lambda d: d.astype(np.float32), id="float32"),
        pytest.param(lambda d: d.astype(">f8"), id="big-endian"),
        pytest.param(lambda d: array.array("d", d), id="array-d"),
        pytest.param(lambda d: memoryview(array.array("d", d)), id="memoryview"),
    ],
)
def test_every_input_kind_gives_the_columns_of_run_chunk(slow_wave_config, make):
    data = make(slow_wave(0, 400))
    results, _ = P.from_config_file(slow_wave_config).run_chunk(data)
    columns, _ = P.from_config_file(slow_wave_config).run_chunk_columns(data)
    assert_same_bits(columns, expected_columns(results))


def test_columns_of_a_chunk_are_fresh_arrays(slow_wave_config):
    instance = P.from_config_file(slow_wave_config)
    data = slow_wave(0, 10)
    first, _ = instance.run_chunk_columns(data)
    second, _ = instance.run_chunk_columns(data)
    assert first["global:index"].tolist() == list(range(10))
    assert second["global:index"].tolist() == list(range(10, 20))
    assert first["global:raw_sample"] is not data and first["global:raw_sample"].flags.writeable


def test_each_column_owns_its_values_alone(write_config):
    """A host that keeps one column of every chunk keeps that column's memory and no other;
    nothing reachable from a column (its base) holds memory that was never written."""
    instance = P.from_config_file(write_config(config_text(TWO_CHAINS, fs=100.0)))
    columns, _ = instance.run_chunk_columns(slow_wave(0, 400))
    assert len(columns) >= 20
    for key, column in columns.items():
        assert (column.flags.owndata, column.base, column.nbytes) == (True, None, 400 * 8), key


class Unnameable:
    pass


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda m: m(), id="missing"),
        pytest.param(lambda m: m([1.0], [2.0]), id="too-many"),
        pytest.param(lambda m: m(samples=[1.0]), id="unexpected"),
        pytest.param(lambda m: m("1.0"), id="str"),
        pytest.param(lambda m: m({1.0, 2.0}), id="set"),
        pytest.param(lambda m: m(3.0), id="float"),
        pytest.param(lambda m: m([1.0, "x"]), id="bad-item"),
        pytest.param(lambda m: m(np.zeros((2, 2))), id="two-dimensional"),
        pytest.param(lambda m: m(Unnameable()), id="unnameable"),
    ],
)
def test_argument_errors_are_those_of_run_chunk(processor, call):
    with pytest.raises(Exception) as rows:
        call(processor.run_chunk)
    with pytest.raises(Exception) as columns:
        call(processor.run_chunk_columns)
    assert type(columns.value) is type(rows.value)
    assert str(columns.value) == str(rows.value).replace("run_chunk()", "run_chunk_columns()")
    # Nothing was processed by either.
    assert processor.run_chunk([0.0])[0][0]["global:index"] == 0.0


# ---------------------------------------------------------------------------------------
# Out of memory: a child process under an address-space limit.

CHILD = textwrap.dedent(
    """
    import ctypes, resource, sys
    import numpy as np
    import tidewell

    path, method, samples = sys.argv[1], sys.argv[2], int(sys.argv[3])

    def wave(begin, count):
        k = np.arange(begin, begin + count, dtype=np.float64)
        return 50.0 * np.sin(2 * np.pi * 0.9 * k / 100.0) + 8.0 * np.sin(2 * np.pi * 10.0 * k / 100.0)

    def address_space():
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[0]) * resource.getpagesize()

    failed = tidewell.PySignalProcessor.from_config_file(path)
    twin = tidewell.PySignalProcessor.from_config_file(path)
    for instance in (failed, twin):
        instance.run_chunk(wave(0, 1234))  # ends inside a half-wave, cooldown running
    huge = wave(1234, samples)
    # Room for the columns written on every sample (the four global keys, the filter's, the
    # detector's z-score and the trigger's flag), not for the first one written later on:
    # the column method fails midway, at the first wave's end. The dicts method gets room
    # for its native rows but not for the dicts, so it fails after the engine ran.
    room = {"columns": 7.5 * 8 * samples, "dicts": 150 * samples}[method]
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + int(room), resource.RLIM_INFINITY))
    try:
        getattr(failed, "run_chunk_columns" if method == "columns" else "run_chunk")(huge)
    except MemoryError:
        print("MemoryError")
    else:
        print("processed")
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    del huge
    after = [instance.run_chunk(wave(1234, 3000)) for instance in (failed, twin)]
    print("same" if after[0][0] == after[1][0] else "different")
    print("pulse" if after[0][1] is not None else "none", "pulse" if after[1][1] is not None else "none")
    """
)


@not_under_address_sanitizer
@pytest.mark.parametrize("method", ["columns", "dicts"])
def test_a_chunk_out_of_memory_leaves_the_processor_as_before(write_config, method):
    path = write_config(config_text(SLOW_WAVE_PIPELINE, fs=100.0))
    run = subprocess.run(
        [sys.executable, "-c", CHILD, path, method, str(4_000_000)], capture_output=True, text=True, timeout=300
    )
    assert run.returncode == 0, run.stderr
    assert run.stdout.split("\n")[:3] == ["MemoryError", "same", "pulse pulse"]


C_CHILD = textwrap.dedent(
    """
    import ctypes, resource, sys
    import tidewell

    lib = ctypes.CDLL(tidewell.__file__)
    lib.create_signal_processor_from_config.restype = ctypes.c_void_p
    lib.run_chunk.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t]
    lib.run_chunk.restype = ctypes.c_void_p
    path = sys.argv[1].encode()
    handles = [lib.create_signal_processor_from_config(path) for _ in range(2)]
    import math
    wave = [50.0 * math.sin(2 * math.pi * 0.9 * k / 100.0) for k in range(4000)]
    chunk = (ctypes.c_double * 1000)(*wave[:1000])
    for handle in handles:
        lib.run_chunk(handle, chunk, 1000)
    # A length of 2^40 samples cannot be copied under any address-space limit.
    print(lib.run_chunk(handles[0], chunk, 1 << 40) is None, flush=True)
    pattern = []
    for handle in handles:
        pattern.append([lib.run_chunk(handle, (ctypes.c_double * 100)(*wave[k:k + 100]), 100) is not None
                        for k in range(1000, 4000, 100)])
    print(pattern[0] == pattern[1] and any(pattern[0]))
    """
)


def test_c_face_out_of_memory_writes_a_red_line_next_to_null(write_config):
    path = write_config(config_text(SLOW_WAVE_PIPELINE, fs=100.0))
    run = subprocess.run(
        [sys.executable, "-c", C_CHILD, path],
        capture_output=True,
        text=True,
        timeout=120,
        env={"CLICOLOR_FORCE": "1", "PATH": "/usr/bin:/bin"},
    )
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["True", "True"]
    assert run.stderr == (
        "\x1b[31mError: Out of memory: the chunk of 1099511627776 samples was not processed"
        " and the processor is unchanged\x1b[0m\n"
    )
