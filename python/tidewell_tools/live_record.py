"""What tidewell-live writes while it runs, so that a kill at any moment leaves a readable record.

Two files grow as the run goes on, each written with plain ``write`` calls that reach the
operating system at once (a killed process loses nothing the kernel holds) and synced to
the disk about once a second (a power cut loses at most that second):

- ``received.bin``: a header of ``HEADER_BYTES`` (a magic line and one JSON object naming
  the rate, the channel and the run's settings, padded with spaces) followed by one
  16-byte record per received sample: its LSL time and its value, little-endian float64.
  Cut off at any byte, every whole record before the cut is still read.
- ``events.csv``: the event columns; a row is appended when a pulse is decided, and
  again when its fate is known (sent, or unsent at stop), so the last row of a pulse is
  its state. A row cut off mid-line is left out on reading.

A run that stops cleanly rewrites these into the forms a finished run has always left:
``received.npz`` and an ``events.csv`` with one row per pulse.
"""

from __future__ import annotations

import csv
import io
import json
import os
import threading
import zipfile
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from tidewell_tools import ToolError
from tidewell_tools.recording import one_line

SAMPLES_FILE = "received.bin"
MAGIC = b"tidewell received samples 1\n"
HEADER_BYTES = 4096
RECORD = np.dtype([("lsl_time", "<f8"), ("sample", "<f8")])
SYNC_EVERY_S = 1.0


class RecordFailed(ToolError):
    """Writing the record failed (typically a full disk); what was written before is kept."""


class Recorder:
    """Appends received samples and event rows to the run folder as they happen."""

    def __init__(self, out: Path, header: dict, event_columns: list[str]):
        self.out = out
        self.failed: str | None = None
        self._columns = event_columns
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._fds: list[int] = []
        meta = json.dumps(header, ensure_ascii=True).encode("ascii") + b"\n"
        if len(MAGIC) + len(meta) > HEADER_BYTES:
            raise ToolError("the run's settings do not fit in the header of received.bin; use shorter names")
        try:
            self._samples = self._open(out / SAMPLES_FILE)
            self._write(self._samples, (MAGIC + meta).ljust(HEADER_BYTES - 1, b" ") + b"\n")
            self._events = self._open(out / "events.csv")
            self._write(self._events, self._csv_line(event_columns))
            for fd in self._fds:
                os.fsync(fd)
        except OSError as e:
            self.close()
            raise RecordFailed(f"cannot write to {out}: {e.strerror or e}")
        self._syncer = threading.Thread(target=self._sync_loop, name="tidewell-record-sync", daemon=True)
        self._syncer.start()

    def _open(self, path: Path) -> int:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_APPEND, 0o644)
        self._fds.append(fd)
        return fd

    @staticmethod
    def _write(fd: int, data: bytes) -> None:
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view) :]

    def _csv_line(self, values) -> bytes:
        buffer = io.StringIO()
        csv.writer(buffer, lineterminator="\n").writerow(values)
        return buffer.getvalue().encode("utf-8")

    def _append(self, fd: int, data: bytes) -> None:
        if self.failed is not None:
            raise RecordFailed(self.failed)
        try:
            with self._lock:
                self._write(fd, data)
        except OSError as e:
            full = "the disk is full" if e.errno == 28 else (e.strerror or str(e))
            self.failed = f"cannot write to {self.out} ({full}); recording stopped, what was written is kept"
            raise RecordFailed(self.failed)

    def samples(self, times: np.ndarray, values: np.ndarray) -> None:
        records = np.empty(len(values), dtype=RECORD)
        records["lsl_time"], records["sample"] = times, values
        self._append(self._samples, records.tobytes())

    def event(self, row: dict) -> None:
        self._append(self._events, self._csv_line(row.get(c, "") for c in self._columns))

    def _sync_loop(self) -> None:
        while not self._stop.wait(SYNC_EVERY_S):
            self.sync()

    def sync(self) -> None:
        for fd in list(self._fds):
            try:
                os.fsync(fd)
            except OSError:
                pass  # a failed write reports the fault; a sync after close has nothing to do

    def close(self) -> None:
        self._stop.set()
        self.sync()
        with self._lock:
            for fd in self._fds:
                os.close(fd)
            self._fds.clear()


def record_sent(recorder: Recorder, pulse) -> None:
    """Records a pulse whose marker just went out; called on the marker thread."""
    try:
        recorder.event(pulse.row())
    except RecordFailed:
        pass  # the loop sees recorder.failed, stops, and says why


# --- reading what a run left ----------------------------------------------------------------


def read_samples(run_dir: Path) -> tuple[dict, np.ndarray, np.ndarray, int]:
    """The header, LSL times and samples of received.bin, and the bytes of a record cut off at its end."""
    path = run_dir / SAMPLES_FILE
    try:
        with open(path, "rb") as f:
            head = f.read(HEADER_BYTES)
            size = os.fstat(f.fileno()).st_size
    except OSError as e:
        raise ToolError(f"cannot read {path}: {e.strerror or e}")
    if not head.startswith(MAGIC) or len(head) < HEADER_BYTES:
        raise ToolError(f"{path} is not a tidewell-live sample record (its header is missing or damaged)")
    try:
        header = json.loads(head[len(MAGIC) :].decode("ascii"))
        fs = float(header["fs"])
        str(header["channel"])
    except (ValueError, KeyError, TypeError):
        raise ToolError(f"{path} is not a tidewell-live sample record (its header is missing or damaged)")
    if not (np.isfinite(fs) and fs > 0):
        raise ToolError(f"{path}: its header gives no positive sampling rate")
    count, cut = divmod(size - HEADER_BYTES, RECORD.itemsize)
    records = np.fromfile(path, dtype=RECORD, count=count, offset=HEADER_BYTES)
    return header, records["lsl_time"].copy(), records["sample"].copy(), cut


def read_event_rows(path: Path, columns: list[str]) -> tuple[list[dict], bool]:
    """The last row of each pulse in events.csv, in the order pulses were decided, and
    whether a row cut off mid-line was left out."""
    try:
        data = path.read_bytes()
    except OSError as e:
        raise ToolError(f"cannot read {path}: {e.strerror or e}")
    cut = bool(data) and not data.endswith(b"\n")
    if cut:
        data = data[: data.rfind(b"\n") + 1]
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        raise ToolError(f"{path} is not a UTF-8 text file")
    rows = list(csv.reader(io.StringIO(text)))
    if not rows or rows[0] != columns:
        raise ToolError(
            f"{path} is not the events file of a tidewell-live run: its first line is not {','.join(columns)}"
        )
    latest: dict[tuple[str, ...], dict] = {}
    for number, row in enumerate(rows[1:], start=2):
        if len(row) != len(columns):
            raise ToolError(f"{path}, line {number}: expected {len(columns)} columns, got {len(row)}")
        event = dict(zip(columns, row))
        # A note from the browser view is a row of its own; a click's later rows replace its
        # earlier ones (the clicks of one firing's train are rows of their own).
        key = (
            ("note", str(number))
            if event["status"] == "note"
            else (event["fire_index"], event["trigger_id"], event.get("click", ""))
        )
        latest[key] = event
    return list(latest.values()), cut


# --- a run folder as evaluation reads it --------------------------------------------------------


@dataclass
class RunFiles:
    samples: np.ndarray
    times: np.ndarray  # LSL time of each sample on the host's clock
    fs: float
    channel: str
    stretch_starts: list[int]  # first sample of each stretch between gaps
    events: list[dict]  # one row per pulse, its last state
    summary: dict  # as the run wrote it, or rebuilt from the files when it was cut short
    cut_short: str  # "" for a run that stopped cleanly, else what was found


def load_run(run_dir: Path, columns: list[str], gap_tolerance_s: float) -> RunFiles:
    """Reads a live run's folder, finished or cut short; anything damaged is one ToolError."""
    if not run_dir.is_dir():
        raise ToolError(f"{run_dir} is not a folder")
    for name in ("events.csv", "config.yaml"):
        if not (run_dir / name).is_file():
            raise ToolError(f"{run_dir} is not the output folder of a tidewell-live run: {name} is missing")
    if (run_dir / "received.npz").is_file() and (run_dir / "summary.json").is_file():
        return _finished(run_dir, columns)
    if not (run_dir / SAMPLES_FILE).is_file():
        raise ToolError(f"{run_dir} is not the output folder of a tidewell-live run: received.npz is missing")
    header, times, samples, cut = read_samples(run_dir)
    events, row_cut = read_event_rows(run_dir / "events.csv", columns)
    found = f"{len(samples)} samples ({len(samples) / float(header['fs']):.1f} s) and {len(events)} pulses on disk"
    if cut or row_cut:
        found += ", the last record cut off mid-write"
    stretch_starts = _stretch_starts(times, float(header["fs"]), gap_tolerance_s)
    return RunFiles(
        samples,
        times,
        float(header["fs"]),
        str(header["channel"]),
        stretch_starts,
        events,
        _rebuilt_summary(header, times, events, stretch_starts),
        f"the run was cut short: {found}",
    )


def _finished(run_dir: Path, columns: list[str]) -> RunFiles:
    path = run_dir / "received.npz"
    try:
        with np.load(path, allow_pickle=False) as z:
            samples, times, fs = (
                np.asarray(z["samples"], np.float64),
                np.asarray(z["lsl_time"], np.float64),
                float(z["fs"]),
            )
            stretch_starts, channel = [int(i) for i in z["stretch_starts"]], str(z["channel"])
    except (OSError, ValueError, KeyError, EOFError, zipfile.BadZipFile) as e:
        raise ToolError(f"{path} is damaged: {one_line(e)}")
    if samples.shape != times.shape or samples.ndim != 1 or not (np.isfinite(fs) and fs > 0):
        raise ToolError(f"{path} is damaged: its arrays do not belong together")
    path = run_dir / "summary.json"
    try:
        text = path.read_text(encoding="utf-8")
        if not text.strip():
            raise ToolError(f"{path} is damaged: it is empty")
        summary = json.loads(text)
        float(summary["markers"]["latency_ms"])
        int(summary["pulses"]["missed"])
    except (OSError, ValueError, KeyError, TypeError) as e:
        raise ToolError(f"{path} is damaged: {one_line(e)}")
    events, _ = read_event_rows(run_dir / "events.csv", columns)
    return RunFiles(samples, times, fs, channel, stretch_starts, events, summary, "")


def _stretch_starts(times: np.ndarray, fs: float, tolerance_s: float) -> list[int]:
    # The same rule the live loop reports gaps by: a step beyond one period plus the tolerance.
    steps = np.diff(times)
    return [0] + [int(k) + 1 for k in np.flatnonzero(steps > 1.0 / fs + tolerance_s)]


def _rebuilt_summary(header: dict, times: np.ndarray, events: list[dict], stretch_starts: list[int]) -> dict:
    """What the summary of a run cut short can say: counted from the files it left."""
    fs = float(header["fs"])
    lost = sum(int(round((times[k] - times[k - 1]) * fs)) - 1 for k in stretch_starts[1:])
    status = [e["status"] for e in events if e["status"] != "note"]
    duration_s = len(times) / fs
    sent = status.count("sent")
    return {
        "stream": {
            "name": header.get("stream", ""),
            "channel": header["channel"],
            "fs_hz": fs,
            "samples_received": len(times),
            "duration_s": duration_s,
            "samples_lost": lost,
            "samples_out_of_order": int(np.sum(np.diff(times) < 0)),
        },
        "config": header.get("config", ""),
        "markers": {"stream": header.get("markers", ""), "latency_ms": float(header.get("latency_ms", 0.0))},
        "pulses": {
            "total": len(status),
            "sent": sent,
            "missed": status.count("missed"),
            # A pulse decided but never reported sent may have gone out in the moment before the cut.
            "scheduled_at_cut": status.count("scheduled"),
            "behind_current_index": status.count("behind"),
            "per_minute": sent / (duration_s / 60.0) if duration_s > 0 else None,
        },
        "stopped": "cut short (killed, or the machine stopped); rebuilt from the files on disk",
        "started_utc": header.get("started_utc", ""),
    }
