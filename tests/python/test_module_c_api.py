"""The six C functions, reached through ctypes in the module's own shared object: the
library's two faces are one file."""

import ctypes
import math

import pytest

import tidewell
from conftest import EMPTY_PIPELINE, SLOW_WAVE_PIPELINE, config_text

libc = ctypes.CDLL(None)
libc.free.argtypes = [ctypes.c_void_p]
libc.free.restype = None


@pytest.fixture(scope="module")
def lib():
    library = ctypes.CDLL(tidewell.__file__)
    library.create_signal_processor_from_config.argtypes = [ctypes.c_char_p]
    library.create_signal_processor_from_config.restype = ctypes.c_void_p
    library.delete_signal_processor.argtypes = [ctypes.c_void_p]
    library.delete_signal_processor.restype = None
    library.reset_index.argtypes = [ctypes.c_void_p]
    library.reset_index.restype = None
    library.run_chunk.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_double), ctypes.c_size_t]
    library.run_chunk.restype = ctypes.POINTER(ctypes.c_double)
    for name in ("process_data", "process_data_complex"):
        function = getattr(library, name)
        function.argtypes = [ctypes.POINTER(ctypes.c_int16), ctypes.c_size_t]
        function.restype = None
    return library


def doubles(values):
    return (ctypes.c_double * len(values))(*values)


def run(lib, handle, values):
    """Runs a chunk; returns the pulse time or None, freeing the block."""
    block = lib.run_chunk(handle, doubles(values), len(values))
    if not block:
        return None
    value = block[0]
    libc.free(ctypes.cast(block, ctypes.c_void_p))
    return value


def test_the_module_file_exports_both_faces(lib):
    for name in (
        "create_signal_processor_from_config",
        "delete_signal_processor",
        "reset_index",
        "run_chunk",
        "process_data",
        "process_data_complex",
        "PyInit_tidewell",
    ):
        assert hasattr(lib, name), name


@pytest.mark.parametrize(
    ("values", "expected"),
    [
        pytest.param([32767, -1, 0, -32768], [-32768, 0, 1, -32767], id="wraps"),
        pytest.param([], [], id="empty"),
    ],
)
def test_process_data(lib, values, expected):
    array = (ctypes.c_int16 * len(values))(*values)
    lib.process_data(array, len(values))
    assert list(array) == expected


@pytest.mark.parametrize(
    ("values", "expected"),
    [
        pytest.param([1] * 6, [9, 9, 8, 6, 3, 1], id="ones"),
        pytest.param([1, 2, 3, 4, 5, 6, 7], [27, 36, 45, 46, 38, 20, 7], id="ramp"),
        pytest.param([10000] * 5, [24464, 14464, -5536, 30000, 10000], id="wraps"),
        pytest.param([-7], [-7], id="single"),
    ],
)
def test_process_data_complex(lib, values, expected):
    array = (ctypes.c_int16 * len(values))(*values)
    lib.process_data_complex(array, len(values))
    assert list(array) == expected


def test_null_arguments_do_nothing(lib):
    lib.process_data(None, 3)
    lib.process_data_complex(None, 3)
    lib.delete_signal_processor(None)
    lib.reset_index(None)
    assert not lib.run_chunk(None, doubles([1.0]), 1)


@pytest.mark.parametrize(
    ("path", "expected"),
    [
        pytest.param(None, "Error: config_path is null\n", id="null"),
        pytest.param(
            b"\xffconfig.yaml",
            "Error: Invalid config path string: invalid utf-8 sequence of 1 bytes from index 0\n",
            id="invalid-first-byte",
        ),
        pytest.param(
            b"ab\xc3",
            "Error: Invalid config path string: incomplete utf-8 byte sequence from index 2\n",
            id="incomplete",
        ),
    ],
)
def test_create_refuses_bad_paths(lib, capfd, path, expected):
    assert not lib.create_signal_processor_from_config(path)
    assert capfd.readouterr().err == expected


def test_create_reports_a_missing_file(lib, capfd, tmp_path):
    assert not lib.create_signal_processor_from_config(str(tmp_path / "missing.yaml").encode())
    assert capfd.readouterr().err.startswith(
        "Error creating signal processor from config: Failed to read config file: "
    )


def test_create_refuses_an_oversized_file(lib, capfd, tmp_path):
    path = tmp_path / "huge.yaml"
    with open(path, "wb") as file:
        file.truncate((64 << 20) + 1)
    assert not lib.create_signal_processor_from_config(str(path).encode())
    assert capfd.readouterr().err == (
        "Error creating signal processor from config: Failed to read config file: File too large\n"
    )


def test_chunks_without_triggers_give_no_pulse(lib, write_config):
    handle = lib.create_signal_processor_from_config(write_config(config_text(EMPTY_PIPELINE)).encode())
    assert handle
    try:
        assert run(lib, handle, [1.0, 2.0, 3.0]) is None
        assert not lib.run_chunk(handle, None, 0)
        assert not lib.run_chunk(handle, None, 5)
        lib.reset_index(handle)
    finally:
        lib.delete_signal_processor(handle)


def test_pulse_blocks_belong_to_the_caller(lib, write_config):
    handle = lib.create_signal_processor_from_config(write_config(config_text(SLOW_WAVE_PIPELINE, fs=100.0)).encode())
    assert handle
    wave = [50.0 * math.sin(2 * math.pi * 1.0 * k / 100.0) for k in range(600)]
    first = lib.run_chunk(handle, doubles(wave), len(wave))
    second = lib.run_chunk(handle, doubles(wave), len(wave))
    lib.delete_signal_processor(handle)
    assert first and second
    first_address = ctypes.cast(first, ctypes.c_void_p).value
    second_address = ctypes.cast(second, ctypes.c_void_p).value
    assert first_address != second_address
    # Both still readable after the processor is gone; both plausible wall-clock times.
    assert 1.5e9 < first[0] <= second[0] < 1e10
    libc.free(first_address)
    libc.free(second_address)


def test_python_and_c_processors_agree(lib, slow_wave_config):
    """The same file through both faces: the C face fires exactly when the Python face
    reports a pulse time."""
    wave = [50.0 * math.sin(2 * math.pi * 1.0 * k / 100.0) for k in range(300)]
    python_side = tidewell.PySignalProcessor.from_config_file(slow_wave_config)
    handle = lib.create_signal_processor_from_config(slow_wave_config.encode())
    try:
        for start in range(0, 300, 25):
            chunk = wave[start : start + 25]
            _, python_pulse = python_side.run_chunk(chunk)
            c_pulse = run(lib, handle, chunk)
            assert (python_pulse is None) == (c_pulse is None)
    finally:
        lib.delete_signal_processor(handle)
