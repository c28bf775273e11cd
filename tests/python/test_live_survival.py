"""tidewell-live killed at any moment, on a full disk, and beside another host: nothing sent is lost.

Like test_live, every test here opens LSL streams and runs only inside tests/run-isolated.
"""

from __future__ import annotations

import json
import signal
import subprocess
import time

import numpy as np
import pytest

from conftest import network_isolation_problem, skip_without_private_tmpfs, tool_env

_problem = network_isolation_problem()
if _problem:
    pytest.skip(_problem, allow_module_level=True)

import pylsl  # noqa: E402
from live_support import MarkerListener, listening, playing, start, tool  # noqa: E402
from test_live import FS  # noqa: E402

from tidewell_tools.live_outputs import EVENT_COLUMNS  # noqa: E402
from tidewell_tools.live_record import read_event_rows, read_samples  # noqa: E402


@pytest.fixture(scope="module")
def player():
    with playing("test-survive-eeg", "--loop") as proc:
        yield proc


def wait_for_output(out, name: str, timeout: float = 60.0) -> None:
    deadline = time.monotonic() + timeout
    while not (out / name).exists():
        assert time.monotonic() < deadline, f"tidewell-live wrote no {name}"
        time.sleep(0.05)


# Seconds after the first sample reached the disk: at once, about when the first pulses may
# come, and (None) just after the first marker reached the listener, when a marker has just been
# sent. The player loops, so a run starts anywhere in the synthetic night; the first 5 s measure
# the arrival delay (pulses are withheld meanwhile), the sleep gate withholds its first seconds
# while its statistics settle, and the night has stretches of some tens of seconds without a
# pulse, so no fixed time is sure to see one.
KILL_AFTER_S = [0.3, 6.0, pytest.param(None, id="after-the-first-marker")]
FIRST_MARKER_TIMEOUT_S = 90.0


@pytest.mark.parametrize("kill_after_s", KILL_AFTER_S)
def test_sigkill_at_any_moment_leaves_every_sent_marker_and_all_but_the_last_second(player, tmp_path, kill_after_s):
    out = tmp_path / "run"
    with listening(MarkerListener("test-survive-pulses")) as listener:
        live = start(tool("live", "--stream", "test-survive-eeg", "--markers", "test-survive-pulses", "--out", out))
        wait_for_output(out, "received.bin")
        if kill_after_s is None:
            deadline = time.monotonic() + FIRST_MARKER_TIMEOUT_S
            while not listener.markers:
                assert time.monotonic() < deadline, "the configuration fires within 90 s of the synthetic night"
                time.sleep(0.01)
        else:
            time.sleep(kill_after_s)
        killed_at = pylsl.local_clock()
        live.send_signal(signal.SIGKILL)
        live.communicate(timeout=10)
    assert not (out / "summary.json").exists()

    header, times, samples, _ = read_samples(out)
    assert header["fs"] == FS and header["markers"] == "test-survive-pulses"
    if kill_after_s is None or kill_after_s >= 1.0:
        assert times[-1] >= killed_at - 1.0, "more than the last second of samples is missing"
    # Nothing in between is missing either.
    np.testing.assert_allclose(np.diff(times), 1.0 / FS, atol=2e-3)
    # Every marker the stimulus program received is on disk, with its trigger and due time.
    rows, _ = read_event_rows(out / "events.csv", EVENT_COLUMNS)
    # The due times went through a text file and a marker stream: equal within 10 us, which
    # rounding both to a fixed number of digits would not always show.
    on_disk = [(r["trigger_id"], float(r["due_time"])) for r in rows if r["status"] in ("sent", "scheduled")]
    received = listener.markers
    missing = [m for m in received if not any(t == m[0] and abs(due - m[1]) < 1e-5 for t, due in on_disk)]
    assert not missing, (missing, on_disk)

    ev = subprocess.run(tool("live", "--evaluate", out), capture_output=True, text=True, env=tool_env(), timeout=120)
    if len(samples) / FS > 12.0:  # enough for the offline phase, which drops 5 s at each edge
        assert ev.returncode == 0, ev.stderr
        assert "cut short" in ev.stdout
        assert json.loads((out / "summary.json").read_text())["stream"]["samples_received"] == len(samples)
    else:
        assert ev.returncode in (0, 1) and "Traceback" not in ev.stderr, ev.stderr


def test_a_second_host_warns_and_writes_its_own_folder(player, tmp_path):
    def host(duration):
        # Started without --out from tmp_path: each run takes a fresh folder in live-output/.
        return subprocess.Popen(
            tool("live", "--stream", "test-survive-eeg", "--markers", "test-survive-pulses", "--duration", duration),
            cwd=tmp_path,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            env=tool_env(),
            stdin=subprocess.DEVNULL,
        )

    first = host(12)
    deadline = time.monotonic() + 60
    while not list(tmp_path.glob("live-output/*/received.bin")):
        assert time.monotonic() < deadline, "the first host wrote nothing"
        time.sleep(0.05)
    second = host(5)
    time.sleep(3.0)
    sources = {s.source_id() for s in pylsl.resolve_byprop("name", "test-survive-pulses", 2, 3.0)}
    results = [h.communicate(timeout=60) for h in (first, second)]
    assert [first.returncode, second.returncode] == [0, 0], results
    assert "another tidewell marker stream" in results[1][1]
    assert "another tidewell marker stream" not in results[0][1]
    assert len(sources) == 2
    folders = sorted((tmp_path / "live-output").iterdir())
    assert len(folders) == 2 and all((f / "summary.json").is_file() for f in folders)
    before = {p.name: p.read_bytes() for p in folders[0].iterdir()}
    again = subprocess.run(
        tool("live", "--stream", "test-survive-eeg", "--out", folders[0], "--duration", 1),
        capture_output=True,
        text=True,
        env=tool_env(),
        timeout=60,
    )
    assert again.returncode == 1
    assert (
        again.stderr == f"tidewell-live: error: --out {folders[0]} is not empty: a run writes only into a new or "
        "empty folder\n"
    )
    assert {p.name: p.read_bytes() for p in folders[0].iterdir()} == before


def test_full_disk_stops_the_recording_with_one_line_and_keeps_what_was_written(player, tmp_path):
    disk = tmp_path / "disk"
    disk.mkdir()
    skip_without_private_tmpfs(disk)
    out = disk / "run"
    script = (
        f"mount -t tmpfs -o size=64k tmpfs {disk} && "
        f"{' '.join(map(str, tool('live', '--stream', 'test-survive-eeg', '--out', out, '--duration', 60)))}; "
        f"status=$?; cp -r {out} {tmp_path / 'kept'}; exit $status"
    )
    proc = subprocess.run(
        ["unshare", "-m", "sh", "-c", script], capture_output=True, text=True, env=tool_env(), timeout=120
    )
    assert proc.returncode == 1, proc.stderr
    assert "Traceback" not in proc.stderr
    last = proc.stderr.splitlines()[-1]
    assert (
        last == f"tidewell-live: error: cannot write to {out} (the disk is full); recording stopped, "
        "what was written is kept"
    )
    kept = tmp_path / "kept"
    assert not (kept / "summary.json").exists() or (kept / "summary.json").stat().st_size > 0
    _, times, _, _ = read_samples(kept)
    assert len(times) > 5 * FS  # 64 kB hold about 15 s of 16-byte records
    np.testing.assert_allclose(np.diff(times), 1.0 / FS, atol=2e-3)
