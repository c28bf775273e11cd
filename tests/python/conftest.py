"""Configuration files and processors shared by the tests of the tidewell module."""

import os
import shutil
import socket
import subprocess
import sys
from pathlib import Path

import pytest

import tidewell

REPO = Path(__file__).resolve().parents[2]
# The tools run from the source tree when their package is not installed (a build by hand).
TOOLS_FROM_SOURCE = not any((Path(p) / "tidewell_tools").is_dir() for p in sys.path if p)
if TOOLS_FROM_SOURCE:
    sys.path.insert(0, str(REPO / "python"))


def skip_without_private_tmpfs(disk: Path) -> None:
    """Skips unless a private mount namespace may put a small tmpfs on disk, the tests' full disk."""
    if shutil.which("unshare") is None:
        pytest.skip("unshare is not installed")
    probe = subprocess.run(
        ["unshare", "-m", "sh", "-c", f"mount -t tmpfs -o size=8k tmpfs {disk}"], capture_output=True, text=True
    )
    if probe.returncode != 0:
        pytest.skip(f"a private mount namespace with a tmpfs is not permitted here: {probe.stderr.strip()}")


def tool_env() -> dict:
    """The environment for a tool or worker started as its own process: it finds the tools
    where these tests do."""
    env = dict(os.environ)
    if TOOLS_FROM_SOURCE:
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(REPO / "python"), env.get("PYTHONPATH")]))
    return env


DATA_DIR = REPO / ".." / "shared" / "data"
EEG_CSV = DATA_DIR / "yasa_N3_30s_100Hz_frontal.csv"

# `make test-python-sanitize` sets this when the module runs under AddressSanitizer, which
# reserves terabytes of address space (no address-space limit can be set under it) and keeps
# freed memory in quarantine (resident memory grows by design).
not_under_address_sanitizer = pytest.mark.skipif(
    os.environ.get("TIDEWELL_SANITIZED") == "1", reason="measures memory, which AddressSanitizer manages itself"
)

EMPTY_PIPELINE = """\
filters:
  bandpass_filters: []
detectors:
  wave_peak_detectors: []
triggers:
  pulse_triggers: []
"""

# One filter, one detector that checks sinusoidness and one trigger: the pipeline a
# slow-wave experiment runs; bench/python_bench.py runs it too.
SLOW_WAVE_PIPELINE = (REPO / "tests" / "slow_wave_pipeline.yaml").read_text(encoding="utf-8")


def config_text(pipeline, fs=1000.0, channel=3, verbose=False):
    return (
        "processor:\n"
        f"  verbose: {'true' if verbose else 'false'}\n"
        f"  fs: {fs!r}\n"
        f"  channel: {channel}\n"
        "  enable_debug_logging: false\n" + pipeline
    )


@pytest.fixture
def write_config(tmp_path):
    """Writes a configuration file into tmp_path and returns its path as a str."""
    count = 0

    def write(text, name=None):
        nonlocal count
        count += 1
        path = tmp_path / (name or f"config_{count}.yaml")
        path.write_text(text, encoding="utf-8")
        return str(path)

    return write


@pytest.fixture
def empty_config(write_config):
    """A processor at 1000 Hz on channel 3 without components."""
    return write_config(config_text(EMPTY_PIPELINE))


@pytest.fixture
def slow_wave_config(write_config):
    """The filter, detector and trigger of a slow-wave experiment at 100 Hz."""
    return write_config(config_text(SLOW_WAVE_PIPELINE, fs=100.0))


@pytest.fixture
def processor(empty_config):
    return tidewell.PySignalProcessor.from_config_file(empty_config)


@pytest.fixture
def filtered_processor(empty_config):
    """A processor without components but the band-pass filter "f1"."""
    instance = tidewell.PySignalProcessor.from_config_file(empty_config)
    instance.add_filter("f1", 0.5, 4.0, 1000.0)
    return instance


@pytest.fixture
def eeg():
    """30 s of real N3 sleep EEG at 100 Hz, in microvolts."""
    if not EEG_CSV.is_file():
        pytest.skip(f"real EEG not found at {EEG_CSV}")
    numpy = pytest.importorskip("numpy")
    return numpy.loadtxt(EEG_CSV, skiprows=1)


def network_isolation_problem():
    """Why this process may not open network sockets, or None when it may.

    LSL finds streams by multicast and broadcast, so tests that open sockets run only
    inside tests/run-isolated: a network namespace whose one interface is loopback.
    """
    if os.environ.get("TIDEWELL_NETWORK_ISOLATED") != "1":
        return "opens network sockets: run it through tests/run-isolated (as make test-python does)"
    interfaces = sorted(name for _, name in socket.if_nameindex())
    if interfaces != ["lo"]:
        return f"opens network sockets, but interfaces other than loopback are present: {interfaces}"
    if not os.environ.get("LSLAPICFG"):
        return "opens LSL streams, but LSLAPICFG does not restrict LSL to 127.0.0.1"
    return None


@pytest.fixture
def isolated_network():
    """Skips the test unless it runs in the loopback-only network namespace of tests/run-isolated."""
    problem = network_isolation_problem()
    if problem:
        pytest.skip(problem)
