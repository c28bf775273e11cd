"""tidewell-tune stopped by Ctrl-C or a lost scheduler keeps its trials, and --resume completes it as if never stopped."""

from __future__ import annotations

import json
import signal
import sqlite3
import subprocess
import sys
import time

import numpy as np
import pytest
from test_tune import FS, NOT_ISOLATED, dask_cluster, isolated, read_trials, so_recording  # noqa: F401

from conftest import tool_env
from tidewell_tools import tune

pytestmark = pytest.mark.skipif(not isolated(), reason=NOT_ISOLATED or "")

TRIALS, BATCH = 24, 4


@pytest.fixture(scope="module")
def night(tmp_path_factory):
    path = tmp_path_factory.mktemp("night") / "so.npy"
    np.save(path, so_recording(5, duration_s=120.0))
    return path


def argv(night, out, *extra) -> list[str]:
    return [
        str(night),
        "--fs",
        str(FS),
        "--trials",
        str(TRIALS),
        "--batch",
        str(BATCH),
        "--seed",
        "7",
        "--min-r",
        "0.8",
        "--workers",
        "1",
        "--out",
        str(out),
        *extra,
    ]


def finished_trials(out) -> int:
    try:
        with sqlite3.connect(out / "trials.db") as db:
            return db.execute("select count(*) from trials where state = 'COMPLETE'").fetchone()[0]
    except sqlite3.Error:
        return 0


def stop_midway(night, out, extra=(), stop=None) -> subprocess.CompletedProcess:
    """Starts a run and stops it (Ctrl-C by default) once two batches are finished."""
    proc = subprocess.Popen(
        [sys.executable, "-m", "tidewell_tools.tune", *argv(night, out, *extra)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=tool_env(),
    )
    deadline = time.monotonic() + 600
    while finished_trials(out) < 2 * BATCH:
        assert proc.poll() is None, proc.communicate()
        assert time.monotonic() < deadline, "no trials finished"
        time.sleep(0.2)
    (stop or (lambda: proc.send_signal(signal.SIGINT)))()
    stdout, stderr = proc.communicate(timeout=300)
    return subprocess.CompletedProcess(proc.args, proc.returncode, stdout, stderr)


@pytest.fixture(scope="module")
def uninterrupted(night, tmp_path_factory):
    out = tmp_path_factory.mktemp("whole") / "run"
    assert tune.main(argv(night, out)) == 0
    return out


def test_ctrl_c_keeps_the_finished_trials_and_resume_completes_the_run(night, uninterrupted, tmp_path, capsys):
    out = tmp_path / "run"
    stopped = stop_midway(night, out)
    assert stopped.returncode == 130, stopped.stderr
    assert "Traceback" not in stopped.stderr
    done = len(read_trials(out / "trials.csv"))
    assert 2 * BATCH <= done < TRIALS and done % BATCH == 0
    assert stopped.stderr.splitlines()[-1] == (
        f"tidewell-tune: interrupted after {done} of {TRIALS} trials; the outputs of those are written, marked "
        f"partial; continue with --resume --out {out}"
    )
    partial = json.loads((out / "summary.json").read_text())["partial"]
    assert partial["trials_finished"] == done and partial["stopped"] == "interrupted"
    assert "# Partial: the search stopped (interrupted)" in (out / "config.yaml").read_text()

    # A new run does not write over it; --resume continues it to the end.
    assert tune.main(argv(night, out)) == 1
    assert (
        capsys.readouterr().err == f"tidewell-tune: error: --out {out} is not empty: a run writes only into a new "
        "or empty folder\n"
    )
    assert tune.main(argv(night, out, "--resume")) == 0
    capsys.readouterr()
    assert read_trials(out / "trials.csv") == read_trials(uninterrupted / "trials.csv")
    assert (out / "config.yaml").read_text() == (uninterrupted / "config.yaml").read_text()
    resumed, whole = (json.loads((d / "summary.json").read_text()) for d in (out, uninterrupted))
    assert "partial" not in resumed and resumed["chosen"] == whole["chosen"]


def test_resume_with_other_settings_is_refused(night, uninterrupted, tmp_path, capsys):
    assert tune.main(argv(night, uninterrupted, "--resume", "--seed", "8")) == 1
    assert (
        capsys.readouterr().err == "tidewell-tune: error: --resume: the stored run 'run: search' was started "
        "with other settings (seed); start it again with the same ones\n"
    )


def test_lost_scheduler_keeps_the_finished_trials(night, dask_cluster, tmp_path):  # noqa: F811
    from distributed import Client

    out = tmp_path / "run"

    def kill_scheduler():
        with Client(dask_cluster, timeout="30s") as client:
            client.shutdown()

    stopped = stop_midway(night, out, ("--scheduler", dask_cluster), kill_scheduler)
    assert stopped.returncode == 1, stopped.stderr
    assert "Traceback" not in stopped.stderr
    done = len(read_trials(out / "trials.csv"))
    last = stopped.stderr.splitlines()[-1]
    assert last.startswith("tidewell-tune: error: the Dask scheduler was lost (")
    assert last.endswith(
        f") after {done} of {TRIALS} trials; the outputs of those are written, marked partial; "
        f"continue with --resume --out {out}"
    )
    assert json.loads((out / "summary.json").read_text())["partial"]["trials_finished"] == done >= 2 * BATCH


def test_failed_storage_keeps_the_stored_trials(night, tmp_path):
    """A database that stops taking writes mid-run (here locked by another writer, as a full
    disk or a server gone also leave it) ends in one line, the stored trials written out."""
    out = tmp_path / "run"
    locks = []

    def lock_database():
        db = sqlite3.connect(out / "trials.db", isolation_level=None)
        db.execute("begin exclusive")
        locks.append(db)

    stopped = stop_midway(night, out, (), lock_database)
    stored = locks[0].execute("select count(*) from trials where state = 'COMPLETE'").fetchone()[0]
    locks[0].close()
    assert stopped.returncode == 1, stopped.stderr
    assert "Traceback" not in stopped.stderr
    assert stopped.stderr.splitlines()[-1] == (
        f"tidewell-tune: error: the trial storage failed (database is locked) after {stored} of {TRIALS} trials; "
        f"the outputs of those are written, marked partial; continue with --resume --out {out}"
    )
    assert 2 * BATCH <= stored < TRIALS and len(read_trials(out / "trials.csv")) == stored
    partial = json.loads((out / "summary.json").read_text())["partial"]
    assert partial == {
        "stopped": "the trial storage failed (database is locked)",
        "trials_finished": stored,
        "trials_asked_for": TRIALS,
        "leave_one_out_finished": 0,
    }
    assert "# Partial: the search stopped (the trial storage failed" in (out / "config.yaml").read_text()
