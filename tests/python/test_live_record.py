"""The files tidewell-live writes as it runs: cut off at any byte they still read; damage is one line."""

from __future__ import annotations

import os

import numpy as np
import pytest

from tidewell_tools import ToolError
from tidewell_tools.live_record import HEADER_BYTES, SAMPLES_FILE, Recorder, RecordFailed, read_event_rows, read_samples

COLUMNS = ["fire_index", "trigger_id", "status", "due_time"]
HEADER = {"fs": 250.0, "channel": "Fpz", "latency_ms": 5.0}


def record(out, chunks=3, per_chunk=50):
    rec = Recorder(out, HEADER, COLUMNS)
    times = np.arange(chunks * per_chunk) / 250.0 + 1000.0
    values = np.sin(np.arange(chunks * per_chunk) / 9.0) * 40.0
    for k in range(chunks):
        part = slice(k * per_chunk, (k + 1) * per_chunk)
        rec.samples(times[part], values[part])
        rec.event({"fire_index": k, "trigger_id": "t1", "status": "scheduled", "due_time": 1000.5 + k})
        rec.event(
            {"fire_index": k, "trigger_id": "t1", "status": "sent" if k < 2 else "unsent", "due_time": 1000.5 + k}
        )
    rec.close()
    return times, values


def test_what_was_written_reads_back(tmp_path):
    times, values = record(tmp_path)
    header, t, v, cut = read_samples(tmp_path)
    assert header == HEADER and cut == 0
    np.testing.assert_array_equal(t, times)
    np.testing.assert_array_equal(v, values)
    rows, cut = read_event_rows(tmp_path / "events.csv", COLUMNS)
    assert not cut
    assert [(r["fire_index"], r["status"]) for r in rows] == [("0", "sent"), ("1", "sent"), ("2", "unsent")]


def test_each_click_of_a_train_keeps_its_own_latest_row(tmp_path):
    columns = ["fire_index", "trigger_id", "click", "status"]
    rec = Recorder(tmp_path, HEADER, columns)
    for click in ("1", "2"):
        rec.event({"fire_index": 7, "trigger_id": "t1", "click": click, "status": "scheduled"})
    rec.event({"fire_index": 7, "trigger_id": "t1", "click": "1", "status": "sent"})
    rec.event({"fire_index": 7, "trigger_id": "t1", "click": "2", "status": "withheld"})
    rec.close()
    rows, _ = read_event_rows(tmp_path / "events.csv", columns)
    assert [(r["click"], r["status"]) for r in rows] == [("1", "sent"), ("2", "withheld")]


@pytest.mark.parametrize("keep", [HEADER_BYTES, HEADER_BYTES + 1, HEADER_BYTES + 16 * 77 + 9, HEADER_BYTES + 16 * 150])
def test_samples_cut_off_at_any_byte_keep_every_whole_record(tmp_path, keep):
    times, values = record(tmp_path)
    os.truncate(tmp_path / SAMPLES_FILE, keep)
    _, t, v, cut = read_samples(tmp_path)
    whole = (keep - HEADER_BYTES) // 16
    assert cut == (keep - HEADER_BYTES) % 16
    np.testing.assert_array_equal(t, times[:whole])
    np.testing.assert_array_equal(v, values[:whole])


def test_event_row_cut_off_mid_line_is_left_out(tmp_path):
    record(tmp_path)
    path = tmp_path / "events.csv"
    path.write_bytes(path.read_bytes()[:-7])
    rows, cut = read_event_rows(path, COLUMNS)
    assert cut
    assert [(r["fire_index"], r["status"]) for r in rows] == [("0", "sent"), ("1", "sent"), ("2", "scheduled")]


DAMAGED = [
    pytest.param(
        SAMPLES_FILE,
        lambda b: b[:100],
        "{d}/received.bin is not a tidewell-live sample record (its header is missing or damaged)",
        id="samples-header-cut",
    ),
    pytest.param(
        SAMPLES_FILE,
        lambda b: b"x" + b[1:],
        "{d}/received.bin is not a tidewell-live sample record (its header is missing or damaged)",
        id="samples-magic",
    ),
    pytest.param(
        SAMPLES_FILE,
        lambda b: b.replace(b'"fs": 250.0', b'"fs": -1.0e0'),
        "{d}/received.bin: its header gives no positive sampling rate",
        id="samples-rate",
    ),
    pytest.param(
        "events.csv",
        lambda b: b"",
        "{d}/events.csv is not the events file of a tidewell-live run: "
        "its first line is not fire_index,trigger_id,status,due_time",
        id="events-empty",
    ),
    pytest.param(
        "events.csv",
        lambda b: b + b"1,t1\n",
        "{d}/events.csv, line 8: expected 4 columns, got 2",
        id="events-short-row",
    ),
    pytest.param(
        "events.csv", lambda b: b + b"\xff\xfe,x,y,z\n", "{d}/events.csv is not a UTF-8 text file", id="events-binary"
    ),
]


@pytest.mark.parametrize(("name", "damage", "message"), DAMAGED)
def test_damaged_files_are_one_line(tmp_path, name, damage, message):
    record(tmp_path)
    path = tmp_path / name
    path.write_bytes(damage(path.read_bytes()))
    with pytest.raises(ToolError) as e:
        read_samples(tmp_path) if name == SAMPLES_FILE else read_event_rows(path, COLUMNS)
    assert str(e.value) == message.format(d=tmp_path)


def test_a_run_never_writes_over_another(tmp_path):
    record(tmp_path)
    with pytest.raises(ToolError, match="cannot write to .*: File exists$"):
        Recorder(tmp_path, HEADER, COLUMNS)


def test_a_write_that_fails_stops_the_record_and_keeps_what_was_written(tmp_path, monkeypatch):
    rec = Recorder(tmp_path, HEADER, COLUMNS)
    rec.samples(np.arange(10.0), np.ones(10))

    def full(fd, data):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(os, "write", full)
    with pytest.raises(RecordFailed) as e:
        rec.samples(np.arange(10.0), np.ones(10))
    message = f"cannot write to {tmp_path} (the disk is full); recording stopped, what was written is kept"
    assert str(e.value) == message == rec.failed
    with pytest.raises(RecordFailed):  # nothing more is attempted
        rec.event({"fire_index": 1})
    monkeypatch.undo()
    rec.close()
    assert len(read_samples(tmp_path)[1]) == 10


# --- tidewell-live --evaluate on the folder of a damaged run ------------------------------------


def finished_run(folder):
    """The files a clean run leaves, written by hand: 20 s of samples and no pulses."""
    from tidewell_tools.config import builtin_config_text
    from tidewell_tools.live_outputs import EVENT_COLUMNS

    folder.mkdir()
    (folder / "config.yaml").write_text(builtin_config_text(250.0))
    (folder / "events.csv").write_text(",".join(EVENT_COLUMNS) + "\n")
    n = 5000
    np.savez(
        folder / "received.npz",
        samples=np.sin(np.arange(n) / 40.0) * 50.0,
        lsl_time=np.arange(n) / 250.0,
        fs=250.0,
        channel="Fpz",
        stretch_starts=np.array([0]),
    )
    (folder / "summary.json").write_text('{"markers": {"latency_ms": 0}, "pulses": {"missed": 0}}')
    return folder


def cut_in_half(path):
    path.write_bytes(path.read_bytes()[: path.stat().st_size // 2])


DAMAGED_RUNS = [
    pytest.param(
        "summary.json", lambda p: p.write_text(""), "{d}/summary.json is damaged: it is empty", id="empty-summary"
    ),
    pytest.param("received.npz", cut_in_half, "{d}/received.npz is damaged: ", id="truncated-samples"),
    pytest.param(
        "events.csv",
        lambda p: p.write_text("fire_index;status\n1;sent\n"),
        "{d}/events.csv is not the events file of a tidewell-live run: its first line is not ",
        id="malformed-events",
    ),
    pytest.param(
        "events.csv",
        lambda p: p.unlink(),
        "{d} is not the output folder of a tidewell-live run: events.csv is missing",
        id="no-events",
    ),
]


@pytest.mark.parametrize(("name", "damage", "message"), DAMAGED_RUNS)
def test_evaluating_a_damaged_run_is_one_line(tmp_path, capsys, name, damage, message):
    from tidewell_tools import live

    folder = finished_run(tmp_path / "run")
    damage(folder / name)
    assert live.main(["--evaluate", str(folder)]) == 1
    out, err = capsys.readouterr()
    assert out == "" and err.count("\n") == 1
    assert err.startswith("tidewell-live: error: " + message.format(d=folder))
