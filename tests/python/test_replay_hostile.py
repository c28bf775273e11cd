"""tidewell-replay against hostile input: every failure is one line, every success complete.

A table pins the faults found by hand; a property test then throws random recordings
(random bytes, extreme and non-finite numbers, damaged EDF headers) and random
argument values at the command line.
"""

from __future__ import annotations

import json
import math
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
import pytest
from hypothesis import HealthCheck, event, given, settings, strategies as st

REPO = Path(__file__).resolve().parents[2]
if not any((Path(p) / "tidewell_tools").is_dir() for p in sys.path if p):
    sys.path.insert(0, str(REPO / "python"))

from conftest import skip_without_private_tmpfs, tool_env  # noqa: E402
from tidewell_tools import replay as replay_tool  # noqa: E402

PREFIX = "tidewell-replay: error: "
WARNING = "tidewell-replay: warning: "
OUTPUTS = ("config.yaml", "events.csv", "summary.json", "replay.png")
FS = 100.0


def write_edf(path: Path, seconds: int = 20) -> None:
    import edfio

    t = np.arange(int(FS * seconds)) / FS
    edfio.Edf(
        [
            edfio.EdfSignal(60.0 * np.cos(2 * np.pi * 0.8 * t), FS, label="Fpz-Cz", physical_dimension="uV"),
            edfio.EdfSignal(40.0 * np.cos(2 * np.pi * 0.9 * t), FS, label="EOG", physical_dimension="uV"),
        ]
    ).write(path)


# Offset and width of each header field: the fixed part, then each field once per signal.
EDF_FIELDS = {
    "version": (0, 8),
    "start_date": (168, 8),
    "header_bytes": (184, 8),
    "n_records": (236, 8),
    "record_duration": (244, 8),
    "n_signals": (252, 4),
}
EDF_SIGNAL_FIELDS = [
    ("label", 16),
    ("transducer", 80),
    ("physical_dimension", 8),
    ("physical_min", 8),
    ("physical_max", 8),
    ("digital_min", 8),
    ("digital_max", 8),
    ("prefilter", 80),
    ("samples_per_record", 8),
]


def damage_edf(path: Path, field: str, values: list[str]) -> None:
    """Overwrites one header field (for every signal, in turn, when it is a signal field)."""
    data = bytearray(path.read_bytes())
    ns = 2  # as written by write_edf; the header's own count may be damaged already
    if field in EDF_FIELDS:
        spots = [EDF_FIELDS[field]]
    else:
        offset = 256
        for name, width in EDF_SIGNAL_FIELDS:
            if name == field:
                spots = [(offset + i * width, width) for i in range(ns)]
                break
            offset += width * ns
    for (at, width), value in zip(spots, values * len(spots)):
        data[at : at + width] = value.encode("latin-1")[:width].ljust(width)
    path.write_bytes(bytes(data))


def run(argv: list[str], capfd) -> tuple[int, str, str]:
    code = replay_tool.main([str(a) for a in argv])
    out, err = capfd.readouterr()
    return code, out, err


def assert_one_line_or_complete(code: int, err: str, out_dir: Path) -> None:
    assert "Traceback" not in err
    if code == 0:
        assert all((out_dir / name).is_file() for name in OUTPUTS), sorted(p.name for p in out_dir.iterdir())
        json.loads((out_dir / "summary.json").read_text())
    else:
        assert code == 1
        # A warning about input that was read (a hypnogram's coverage) may come before the error.
        err = "".join(line for line in err.splitlines(keepends=True) if not line.startswith(WARNING))
        assert err.startswith(PREFIX) and err.endswith("\n") and err.count("\n") == 1, err
        assert "internal error" not in err, err


# --- the faults found by hand -------------------------------------------------------------

HOSTILE = [
    pytest.param(
        "edf-nan-record",
        [("record_duration", ["nan"])],
        [],
        "the sampling rate of rec.edf must be a positive number of Hz, got nan",
    ),
    pytest.param(
        "edf-negative-record",
        [("record_duration", ["-1"])],
        [],
        "the sampling rate of rec.edf must be a positive number of Hz, got -100",
    ),
    pytest.param(
        "edf-tiny-record",
        [("record_duration", ["1e-300"])],
        [],
        "the sampling rate of rec.edf must lie between 1 and 100000 Hz, got 1e+302",
    ),
    pytest.param(
        "edf-infinite-samples",
        [("physical_min", ["-1.7e308"]), ("physical_max", ["1.7e308"])],
        [],
        "rec.edf: sample 0 of channel 'Fpz-Cz' is not a finite number (inf); "
        "the header's physical range may be damaged",
    ),
    pytest.param("fs-1e7-synthetic", None, ["--fs", "1e7"], "--fs must lie between 1 and 100000 Hz, got 1e+07"),
    pytest.param(
        "band-1e-300", None, ["--phase-band", "1e-300", "2e-300"], "--phase-band lower edge 1e-300 Hz is below 0.01 Hz"
    ),
    pytest.param("dev-zero", "/dev/zero", ["--fs", "100"], "recording is not a regular file: /dev/zero"),
    pytest.param(
        "config-device", "npy", ["--fs", "100", "--config", "/dev/zero"], "config file is not a regular file: /dev/zero"
    ),
]


@pytest.mark.parametrize(("name", "recording", "argv", "message"), HOSTILE)
def test_hostile_input_gets_one_line(tmp_path, capfd, name, recording, argv, message):
    args = []
    if isinstance(recording, list):
        path = tmp_path / "rec.edf"
        write_edf(path)
        for field, values in recording:
            damage_edf(path, field, values)
        args.append(path)
    elif recording == "npy":
        np.save(tmp_path / "rec.npy", np.sin(np.arange(3000) / 10.0))
        args.append(tmp_path / "rec.npy")
    elif recording is not None:
        args.append(recording)
    code, out, err = run(args + argv + ["--out", tmp_path / "out"], capfd)
    assert (code, out, err) == (1, "", PREFIX + message + "\n")


def test_recording_that_does_not_fit_in_memory_is_refused_before_it_is_read(tmp_path):
    # A child process gets an address-space limit 150 MB above what it uses; a replay of
    # two million samples needs about 400 MB, so the run must stop at the size check.
    rec = tmp_path / "rec.npy"
    np.save(rec, np.zeros(2_000_000))
    script = (
        "import resource, os, sys\n"
        "import numpy, scipy.signal, tidewell\n"
        "from tidewell_tools import replay\n"
        "used = int(open('/proc/self/statm').read().split()[0]) * os.sysconf('SC_PAGE_SIZE')\n"
        "resource.setrlimit(resource.RLIMIT_AS, (used + 150_000_000, resource.RLIM_INFINITY))\n"
        "sys.exit(replay.main(sys.argv[1:]))\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(REPO / "python"), os.environ.get("PYTHONPATH", "")]))
    proc = subprocess.run(
        [sys.executable, "-c", script, str(rec), "--fs", "100", "--out", str(tmp_path / "out")],
        capture_output=True,
        text=True,
        env=env,
    )
    assert proc.returncode == 1, proc.stderr
    assert re.fullmatch(
        PREFIX
        + r"recording rec\.npy does not fit in memory: it needs about 400\.0 MB, and [0-9,.]+ (kB|MB) are available\n",
        proc.stderr,
    ), proc.stderr
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize(
    "samples",
    [
        pytest.param(["1e308", "-1e308"] * 1500, id="csv-of-extremes"),
        pytest.param(
            [repr(float(v)) for v in 50 * np.sin(np.arange(3000) / 20.0)[:1500]]
            + ["1.7e308", "-1.7e308"]
            + [repr(float(v)) for v in 50 * np.sin(np.arange(1498) / 20.0)],
            id="glitch-in-the-window",
        ),
    ],
)
def test_figure_that_cannot_be_drawn_keeps_the_results(tmp_path, capfd, samples):
    rec, out = tmp_path / "rec.csv", tmp_path / "out"
    rec.write_text("uV\n" + "\n".join(samples) + "\n")
    out.mkdir()
    (out / "replay.png").write_bytes(b"an earlier run's figure")
    code, stdout, err = run([rec, "--fs", "100", "--out", out, "--plot-window", "10", "20"], capfd)
    assert code == 1
    assert err.startswith(f"{PREFIX}cannot draw {out / 'replay.png'}: ")
    assert err.endswith(" (events.csv and summary.json are written)\n") and err.count("\n") == 1
    assert (out / "events.csv").is_file()
    assert json.loads((out / "summary.json").read_text())["recording"]["n_samples"] == 3000
    assert not (out / "replay.png").exists(), "a stale figure must not pass for this run's"
    assert f"Summary     {out / 'summary.json'}" in stdout and "Figure" not in stdout


@pytest.mark.parametrize("disk_kib", [8, 12, 40, 64])
def test_full_disk_leaves_only_whole_files(tmp_path, disk_kib):
    """Each size runs out at another file; whatever is in the folder must still read as a whole file."""
    disk = tmp_path / "disk"
    disk.mkdir()
    skip_without_private_tmpfs(disk)
    out, kept = disk / "out", tmp_path / "kept"
    replay = " ".join([sys.executable, "-m", "tidewell_tools.replay", "--out", str(out)])
    script = f"mount -t tmpfs -o size={disk_kib}k tmpfs {disk} && {replay}; status=$?; cp -r {out} {kept}; exit $status"
    proc = subprocess.run(
        ["unshare", "-m", "sh", "-c", script], capture_output=True, text=True, env=tool_env(), timeout=300
    )
    assert proc.returncode == 1, proc.stderr
    assert proc.stderr.startswith(PREFIX) and proc.stderr.count("\n") == 1, proc.stderr
    assert "No space left on device" in proc.stderr
    for path in kept.iterdir():
        assert not path.name.endswith(".partial")
        if path.suffix == ".json":
            json.loads(path.read_text())
        elif path.suffix in (".csv", ".tsv"):
            assert path.read_text().endswith("\n") and path.read_text().count("\n") > 1, path.name
        elif path.suffix == ".png":
            assert path.read_bytes().endswith(b"IEND\xaeB`\x82"), "a figure cut short"


# --- random recordings and arguments --------------------------------------------------------

EXTREME = st.sampled_from([math.nan, math.inf, -math.inf, 1e308, -1e308, 1.7e308, 5e-324, 0.0, -0.0, 1e-300])
ANY_FLOAT = st.one_of(EXTREME, st.floats(allow_nan=True, allow_infinity=True))
FIELD_VALUES = st.one_of(
    st.sampled_from(["nan", "-1", "1e-300", "1e308", "-1.7e308", "1.7e308", "0", "-0", "99999999", "abc", "", "inf"]),
    st.text(alphabet=st.characters(min_codepoint=32, max_codepoint=126), max_size=8),
)


@st.composite
def recordings(draw, directory: Path):
    kind = draw(st.sampled_from(["bytes", "text", "npy", "edf"]))
    if kind == "bytes":
        path = directory / (
            "rec" + draw(st.sampled_from([".csv", ".txt", ".npy", ".edf", ".bdf", ".vhdr", ".fif", ".set"]))
        )
        path.write_bytes(draw(st.binary(max_size=600)))
        return path
    if kind in ("text", "npy"):
        n = draw(st.integers(1, 4000))
        x = 50.0 * np.sin(np.arange(n) / 15.0)
        for at, value in draw(st.lists(st.tuples(st.integers(0, n - 1), ANY_FLOAT), max_size=4)):
            x[at] = value
        if kind == "npy":
            path = directory / "rec.npy"
            dtype = draw(st.sampled_from([np.float64, np.float32, np.float16]))
            with np.errstate(over="ignore"):
                np.save(path, x.astype(dtype))
        else:
            path = directory / "rec.csv"
            path.write_text(draw(st.sampled_from(["", "uV\n"])) + "\n".join(repr(float(v)) for v in x) + "\n")
        return path
    path = directory / "rec.edf"
    write_edf(path, seconds=draw(st.integers(1, 30)))
    for _ in range(draw(st.integers(0, 2))):
        field = draw(st.sampled_from(list(EDF_FIELDS) + [name for name, _ in EDF_SIGNAL_FIELDS]))
        damage_edf(path, field, draw(st.lists(FIELD_VALUES, min_size=1, max_size=2)))
    if draw(st.booleans()):
        data = path.read_bytes()
        path.write_bytes(data[: draw(st.integers(0, len(data)))])
    return path


def number(value: float) -> str:
    # "-1e308" would read as an option to argparse; a plain decimal does not.
    return f"{value:f}" if value < 0 and math.isfinite(value) else repr(value)


OPTIONS = [
    "--fs",
    "--chunk-ms",
    "--latency-ms",
    "--target-deg",
    "--phase-band",
    "--plot-window",
    "--channel",
    "--hypnogram",
    "--stages",
]
STAGE_LABELS = st.sampled_from(["W", "N2", "N3", "S4", "Sleep stage 3", "R", "?", "X"])


@st.composite
def arguments(draw, directory: Path):
    """A few options at hostile values, the others absent or sane, so that runs get deep."""
    hostile = draw(st.sets(st.sampled_from(OPTIONS), max_size=3))
    argv = []
    for option in ("--fs", "--chunk-ms", "--latency-ms", "--target-deg"):
        if option in hostile:
            argv.append(f"{option}={draw(ANY_FLOAT)!r}")
        elif option == "--fs":
            argv.append(f"--fs={FS!r}")
    for option in ("--phase-band", "--plot-window"):
        if option in hostile:
            pair = draw(st.tuples(ANY_FLOAT, ANY_FLOAT).filter(lambda p: -math.inf not in p))
            argv += [option, number(pair[0]), number(pair[1])]
    if "--channel" in hostile:
        argv.append(f"--channel={draw(st.sampled_from(['Fpz-Cz', 'eog', '0', '1', '7', 'Cz', ' ']))}")
    if "--hypnogram" in hostile:
        path = directory / "hyp.csv"
        sane = st.tuples(st.floats(0, 40), st.floats(0.5, 40), STAGE_LABELS)
        content = draw(
            st.one_of(
                st.binary(max_size=200),
                st.lists(st.one_of(sane, st.tuples(ANY_FLOAT, ANY_FLOAT, STAGE_LABELS)), max_size=5),
            )
        )
        if isinstance(content, bytes):
            path.write_bytes(content)
        else:
            path.write_text("onset_s,duration_s,stage\n" + "".join(f"{o!r},{d!r},{s}\n" for o, d, s in content))
        argv.append(f"--hypnogram={path}")
    if "--stages" in hostile:
        argv.append(f"--stages={draw(st.sampled_from(['N3', 'N2,N3', 'W', 'X', '']))}")
    return argv


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(data=st.data())
def test_random_recordings_and_arguments(capfd, data):
    with tempfile.TemporaryDirectory() as d:
        directory = Path(d)
        recording = data.draw(recordings(directory), label="recording")
        argv = [str(recording)] + data.draw(arguments(directory), label="arguments") + ["--out", str(directory / "out")]
        code, _, err = run(argv, capfd)
        # The statistics (--hypothesis-show-statistics) tell how deep the runs got.
        event(f"exit 1: {re.sub(r'[^ ]*[0-9][^ ]*', '#', err[len(PREFIX) :].split(':')[0])}" if code else "exit 0")
        assert_one_line_or_complete(code, err, directory / "out")
