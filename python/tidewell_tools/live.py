"""tidewell-live: the closed loop on a Lab Streaming Layer stream, with timed pulse markers.

Samples of one channel of an EEG stream go through ``PySignalProcessor.run_chunk`` as
they arrive. Every firing becomes one string marker naming its trigger on an LSL marker
stream, pushed by a scheduler thread at the time the pulse is due and stamped with that
time. The due time comes from the stream's own timestamps, not from when a chunk
happened to arrive: the firing sample's LSL time, mapped onto this machine's clock with
the inlet's time correction, plus (trigger index - firing index) / fs, minus the
stimulator's own latency. A pulse already due when it is decided is not sent late; it
is counted as missed.

``tidewell-live --evaluate DIR`` scores a finished run: the markers it delivered
against the offline true phase of the samples it received, next to a replay of those
same samples, both through the replay tool's scoring.
"""

from __future__ import annotations

import argparse
import csv
import heapq
import json
import math
import shutil
import signal
import sys
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

from tidewell_tools import ToolError
from tidewell_tools.cli import Parser, add_scoring_options, run_reporting_errors

PROG = "tidewell-live"
DEFAULT_MARKERS = "tidewell-pulses"

# A step between two sample times beyond one period plus this much is a gap in the
# stream (lost samples); smaller irregularities are the sender's timing jitter.
GAP_TOLERANCE_S = 0.02
# Time correction drifts slowly; liblsl answers from its cache between refreshes.
CORRECTION_EVERY_S = 5.0
PULL_TIMEOUT_S = 0.02
SWITCH_INTERVAL_S = 0.0005
# How long stopping waits for markers that are still due, at most.
FLUSH_LIMIT_S = 3.0

EVENT_COLUMNS = [
    "fire_index",
    "trigger_id",
    "trigger_index",
    "status",
    "sample_time",
    "due_time",
    "decided_time",
    "pushed_time",
    "lateness_ms",
    "decision_latency_ms",
    "library_pulse_time",
    "library_minus_due_ms",
]
STREAM_FILE = "received.npz"


def build_parser() -> argparse.ArgumentParser:
    p = Parser(
        prog=PROG,
        description=(
            "Run a tidewell configuration live on one channel of an LSL EEG stream and publish "
            "every pulse as a marker on an LSL marker stream, pushed at the time the pulse is "
            "due and stamped with it. Stops on Ctrl-C, after --duration, or when the stream "
            "has sent nothing for --idle-timeout seconds. With --evaluate DIR, scores the "
            "markers of a finished run against the offline phase instead."
        ),
    )
    p.add_argument("--stream", metavar="NAME", help="name of the EEG stream (default: the first stream of type EEG)")
    p.add_argument("--source-id", metavar="ID", help="source id of the EEG stream")
    p.add_argument("--channel", metavar="NAME|INDEX", help="channel label or 0-based index (default: the first)")
    p.add_argument("--config", metavar="FILE", type=Path,
                   help="YAML configuration; its processor.fs must equal the stream's nominal rate "
                        "(default: the built-in configuration at the stream's rate)")
    p.add_argument("--markers", metavar="NAME", default=DEFAULT_MARKERS,
                   help=f"name of the marker stream (default: {DEFAULT_MARKERS})")
    p.add_argument("--latency-ms", metavar="MS", type=float, default=0.0,
                   help="the stimulator's own delay, subtracted when scheduling (default: 0)")
    p.add_argument("--duration", metavar="S", type=float, help="stop after this many seconds of stream")
    p.add_argument("--out", metavar="DIR", type=Path, default=Path("live-output"),
                   help="output folder (default: live-output/)")
    p.add_argument("--resolve-timeout", metavar="S", type=float, default=10.0,
                   help="how long to look for the stream (default: 10)")
    p.add_argument("--idle-timeout", metavar="S", type=float, default=30.0,
                   help="stop when the stream sends nothing for this long (default: 30)")
    ev = p.add_argument_group("evaluation of a finished run (--evaluate DIR)")
    ev.add_argument("--evaluate", metavar="DIR", type=Path,
                    help="score the markers of the run in DIR against the offline phase, next to a replay")
    add_scoring_options(ev, latency=False)
    ev.add_argument("--hypnogram", metavar="FILE", type=Path,
                    help="sleep stages of the received samples, onsets in seconds from the first one "
                         "(the replay tool's formats); only pulses due in --stages are scored")
    ev.add_argument("--stages", metavar="LIST",
                    help="comma-separated stages to score, from W, N1, N2, N3, R; needs --hypnogram (default: N3)")
    return p


def main(argv: list[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    # Ctrl-C interrupts only what comes before the live loop: the loop itself stops on a flag.
    return run_reporting_errors(PROG, lambda: evaluate(args) if args.evaluate is not None else run(args))


def _positive(value, option: str, allow_none: bool = False):
    if value is None and allow_none:
        return None
    if value is None or not (math.isfinite(value) and value > 0):
        raise ToolError(f"{option} must be a positive number of seconds, got {value}")
    return value


def _import_pylsl():
    try:
        import pylsl
    except ImportError as e:
        raise ToolError(f"pylsl is not installed ({e}); install it with 'pip install pylsl'")
    return pylsl


# --- finding the stream -----------------------------------------------------------------


def _predicate(name: str | None, source_id: str | None) -> tuple[str, str]:
    def quote(v: str) -> str:
        if "'" in v:
            raise ToolError(f"stream names and source ids with a ' cannot be looked up: {v!r}")
        return f"'{v}'"

    parts, wanted = [], []
    if name is not None:
        parts.append(f"name={quote(name)}")
        wanted.append(f"named {name!r}")
    if source_id is not None:
        parts.append(f"source_id={quote(source_id)}")
        wanted.append(f"with source id {source_id!r}")
    if not parts:
        return "type='EEG'", "of type EEG"
    return " and ".join(parts), " and ".join(wanted)


def resolve(pylsl, name: str | None, source_id: str | None, timeout: float):
    predicate, wanted = _predicate(name, source_id)
    found = pylsl.resolve_bypred(predicate, 1, timeout)
    if found:
        return found[0]
    seen = pylsl.resolve_streams(1.0)
    listing = ", ".join(
        sorted(
            f"{s.name()!r} ({s.type()}, {s.channel_count()} ch, {s.nominal_srate():g} Hz, source id {s.source_id()!r})"
            for s in seen
        )
    )
    raise ToolError(
        f"no LSL stream {wanted} found within {timeout:g} s; "
        + (f"streams seen: {listing}" if seen else "no LSL streams seen at all (is the amplifier's LSL app running?)")
    )


def channel_labels(info) -> list[str]:
    labels = []
    ch = info.desc().child("channels").child("channel")
    while not ch.empty() and len(labels) < info.channel_count():
        labels.append(ch.child_value("label"))
        ch = ch.next_sibling()
    return labels


def pick_channel(info, wanted: str | None) -> tuple[int, str, list[str]]:
    """Index and label of the channel to run on, and notes for the summary."""
    count = info.channel_count()
    labels = channel_labels(info)
    labels += [""] * (count - len(labels))
    notes = []
    if wanted is None:
        if count > 1:
            notes.append(f"channel {labels[0] or 0!r} is the first of {count}; choose another with --channel")
        return 0, labels[0], notes
    matches = [i for i, label in enumerate(labels) if label == wanted.strip()]
    if not matches:
        matches = [i for i, label in enumerate(labels) if label.lower() == wanted.strip().lower()]
    if matches:
        return matches[0], labels[matches[0]], notes
    try:
        index = int(wanted)
    except ValueError:
        index = -1
    if 0 <= index < count:
        return index, labels[index], notes
    named = ", ".join(repr(l) for l in labels if l)
    raise ToolError(
        f"channel {wanted!r} not found in stream {info.name()!r}, which has {count} channel(s)"
        + (f": {named}" if named else " without labels (give a 0-based index)")
    )


# --- the marker scheduler -----------------------------------------------------------------


@dataclass
class Pulse:
    fire_index: int
    trigger_id: str
    trigger_index: float
    sample_time: float  # LSL time of the firing sample on this machine's clock
    due_time: float
    decided_time: float
    arrival_time: float
    library_pulse_time: float = math.nan
    library_minus_due_ms: float = math.nan
    status: str = "scheduled"  # sent, missed, behind, unsent
    pushed_time: float = math.nan

    def row(self) -> dict:
        lateness = (self.pushed_time - self.due_time) * 1000.0
        return {
            "fire_index": self.fire_index,
            "trigger_id": self.trigger_id,
            "trigger_index": _num(self.trigger_index, 0, integer=True),
            "status": self.status,
            "sample_time": _num(self.sample_time, 6),
            "due_time": _num(self.due_time, 6),
            "decided_time": _num(self.decided_time, 6),
            "pushed_time": _num(self.pushed_time, 6),
            "lateness_ms": _num(lateness, 3),
            "decision_latency_ms": _num((self.decided_time - self.arrival_time) * 1000.0, 3),
            "library_pulse_time": _num(self.library_pulse_time, 6),
            "library_minus_due_ms": _num(self.library_minus_due_ms, 3),
        }


class Scheduler(threading.Thread):
    """Pushes each marker at its due time, stamped with it, without waiting on the processing loop."""

    def __init__(self, outlet, clock):
        super().__init__(name="tidewell-markers", daemon=True)
        self._outlet, self._clock = outlet, clock
        self._queue: list[tuple[float, int, Pulse]] = []
        self._cv = threading.Condition()
        self._closing = False
        self._count = 0
        self.no_consumer = 0

    def submit(self, pulse: Pulse) -> None:
        with self._cv:
            heapq.heappush(self._queue, (pulse.due_time, self._count, pulse))
            self._count += 1
            self._cv.notify()

    def close(self, limit_s: float) -> None:
        """Lets the markers due within ``limit_s`` go out, then stops; later ones stay unsent."""
        with self._cv:
            self._closing = True
            self._cv.notify()
        self.join(limit_s + 1.0)
        with self._cv:
            for _, _, pulse in self._queue:
                pulse.status = "unsent"
            self._queue.clear()

    def run(self) -> None:
        deadline = math.inf
        with self._cv:
            while True:
                if self._closing and deadline == math.inf:
                    deadline = self._clock() + FLUSH_LIMIT_S
                if not self._queue:
                    if self._closing:
                        return
                    self._cv.wait()
                    continue
                due = self._queue[0][0]
                now = self._clock()
                if due > deadline:
                    return
                if now < due:
                    self._cv.wait(due - now)
                    continue
                _, _, pulse = heapq.heappop(self._queue)
                self._outlet.push_sample([pulse.trigger_id], due)
                pulse.pushed_time = self._clock()
                pulse.status = "sent"
                if not self._outlet.have_consumers():
                    self.no_consumer += 1


# --- the live loop ----------------------------------------------------------------------------


@dataclass
class Session:
    fs: float
    latency_s: float
    trigger_ids: list[str] = field(default_factory=list)
    pulses: list[Pulse] = field(default_factory=list)
    samples: list[np.ndarray] = field(default_factory=list)
    times: list[np.ndarray] = field(default_factory=list)  # on this machine's LSL clock
    received: int = 0
    out_of_order: int = 0
    gaps: list[dict] = field(default_factory=list)
    chunks: int = 0
    empty_pulls: int = 0
    last_time: float = math.nan
    chunk_ns: list[int] = field(default_factory=list)
    delays: list[float] = field(default_factory=list)  # ms from a chunk's first sample to its arrival

    @property
    def lost(self) -> int:
        return sum(g["samples_lost"] for g in self.gaps)


def run(args) -> dict:
    from tidewell_tools import config as cfg
    from tidewell_tools import stream

    latency_ms = args.latency_ms
    if not math.isfinite(latency_ms) or latency_ms < 0:
        raise ToolError(f"--latency-ms must be a number of milliseconds >= 0, got {latency_ms}")
    duration = _positive(args.duration, "--duration", allow_none=True)
    _positive(args.resolve_timeout, "--resolve-timeout")
    _positive(args.idle_timeout, "--idle-timeout")
    if args.config is not None:
        if not args.config.is_file():
            raise ToolError(f"config file not found: {args.config}")
        # A bad file fails here, before any waiting; the processor built is the one that runs.
        processor = stream.load_processor(args.config)
        config_fs = stream.processor_fs(processor, args.config)
    stream.import_engine()
    pylsl = _import_pylsl()

    found = resolve(pylsl, args.stream, args.source_id, args.resolve_timeout)
    inlet = pylsl.StreamInlet(found, max_buflen=60, recover=True)
    try:
        # Only the inlet's copy of the stream description holds the channel labels.
        info = inlet.info(args.resolve_timeout)
        correction = inlet.time_correction(args.resolve_timeout)
    except pylsl.util.TimeoutError:
        raise ToolError(f"stream {found.name()!r} was found but did not answer within {args.resolve_timeout:g} s")
    except pylsl.util.LostError:
        raise ToolError(f"stream {found.name()!r} was lost while connecting")
    fs = info.nominal_srate()
    if not (math.isfinite(fs) and fs > 0):
        raise ToolError(f"stream {info.name()!r} has no regular sampling rate; the loop needs one")
    channel, label, notes = pick_channel(info, args.channel)
    if args.config is not None and not math.isclose(config_fs, fs, rel_tol=1e-9):
        raise ToolError(
            f"config {args.config} has processor.fs {config_fs:g} Hz but stream {info.name()!r} runs at {fs:g} Hz"
        )
    out = args.out
    config_path, config_label = cfg.prepare_output(out, fs, args.config)
    if args.config is None:
        processor = stream.load_processor(config_path)

    marker_info = pylsl.StreamInfo(args.markers, "Markers", 1, pylsl.IRREGULAR_RATE, "string", f"tidewell-live:{args.markers}")
    outlet = pylsl.StreamOutlet(marker_info)

    stream_label = f"{info.name()!r} (source id {info.source_id()!r}, {info.channel_count()} ch at {fs:g} Hz)"
    _say(f"running on stream {stream_label}, channel {label or channel!r}; markers on {args.markers!r}", None)
    if not outlet.wait_for_consumers(0.5):
        _say(f"warning: nothing listens to marker stream {args.markers!r} yet; markers are sent anyway", None)

    try:
        inlet.open_stream(args.resolve_timeout)
    except (pylsl.util.TimeoutError, pylsl.util.LostError):
        raise ToolError(f"stream {found.name()!r} stopped answering while connecting")
    session = Session(fs=fs, latency_s=latency_ms / 1000.0, trigger_ids=list(processor.trigger_ids))
    # A marker waits for the interpreter lock while the loop runs Python code; a shorter
    # switch interval than the default 5 ms bounds that wait.
    sys.setswitchinterval(SWITCH_INTERVAL_S)
    scheduler = Scheduler(outlet, pylsl.local_clock)
    scheduler.start()
    stop = threading.Event()
    previous = {s: signal.signal(s, lambda *_: stop.set()) for s in (signal.SIGINT, signal.SIGTERM)}
    status = _Status(sys.stderr) if sys.stderr.isatty() else None
    started = time.time()
    reason = "an unexpected error (see below)"
    try:
        reason = _loop(
            pylsl, inlet, processor, session, scheduler, channel, correction, duration, args.idle_timeout, stop, status
        )
    finally:
        # Whatever ended the loop, the markers still due go out and every output is written.
        scheduler.close(FLUSH_LIMIT_S)
        if status is not None:
            status.clear()
        for s, handler in previous.items():
            signal.signal(s, handler)
        summary = _summary(session, scheduler, stream_label, label or str(channel), config_label, args.markers,
                           latency_ms, reason, started, notes)
        files = _write_outputs(out, session, summary, label)
        print(format_summary(summary, files), flush=True)
    return summary


def _loop(pylsl, inlet, processor, session, scheduler, channel, correction, duration, idle_timeout, stop, status) -> str:
    from tidewell_tools.stream import TRIGGER_PREFIX, TRIGGER_SUFFIX

    clock = pylsl.local_clock
    fs = session.fs
    trig_keys = [(t, TRIGGER_PREFIX + t + TRIGGER_SUFFIX, TRIGGER_PREFIX + t + ":trigger_index") for t in session.trigger_ids]
    last_arrival = clock()
    next_correction = last_arrival + CORRECTION_EVERY_S
    waiting_noted = False
    while not stop.is_set():
        try:
            # Wait for the first sample only, then take whatever else is there: a chunk pull
            # with a timeout would wait for a full buffer.
            first, stamp = inlet.pull_sample(timeout=PULL_TIMEOUT_S)
            data, stamps = ([first], [stamp]) if first is not None else ([], [])
            if first is not None:
                more, more_stamps = inlet.pull_chunk(timeout=0.0, max_samples=4096)
                data += more
                stamps += more_stamps
        except pylsl.util.LostError:
            # Streams without a source id cannot be recovered by liblsl itself.
            return "the stream was lost and cannot be recovered (it has no source id)"
        now = clock()
        if status is not None:
            status.show(session, scheduler, now - last_arrival)
        if len(stamps) == 0:
            session.empty_pulls += 1
            idle = now - last_arrival
            if idle >= idle_timeout:
                return f"the stream sent nothing for {idle_timeout:g} s"
            if idle >= 1.0 and not waiting_noted:
                waiting_noted = True
                _say(f"no samples for {idle:.1f} s; waiting up to {idle_timeout:g} s for the stream to return", status)
            continue
        arrival = now
        if waiting_noted:
            _say(f"the stream is back after {now - last_arrival:.1f} s", status)
            waiting_noted = False
        last_arrival = arrival
        if now >= next_correction:
            try:
                correction = inlet.time_correction(0.0)
            except (pylsl.util.TimeoutError, pylsl.util.LostError):
                pass
            next_correction = now + CORRECTION_EVERY_S
        if duration is not None:
            # Only the samples within --duration are run, so a run's length does not depend on chunking.
            room = max(int(round(duration * fs)) - session.received, 0)
            data, stamps = data[:room], stamps[:room]
        times = np.asarray(stamps, dtype=np.float64) + correction
        values = np.array([sample[channel] for sample in data], dtype=np.float64)
        _note_gaps(session, times, status)
        session.samples.append(values)
        session.times.append(times)
        first_index = session.received
        session.received += len(values)
        session.chunks += 1
        session.delays.append((arrival - times[0]) * 1000.0)
        t0 = time.perf_counter_ns()
        results, pulse_time = processor.run_chunk(values.tolist())
        session.chunk_ns.append(time.perf_counter_ns() - t0)
        last_accepted = None
        for k, r in enumerate(results):
            for tid, k_trig, k_idx in trig_keys:
                if r.get(k_trig, 0.0) > 0.0:
                    index = r.get(k_idx, math.nan)
                    pulse = _decide(session, scheduler, clock, first_index + k, tid, index, times[k], arrival)
                    last_accepted = pulse or last_accepted
        if last_accepted is not None and pulse_time is not None:
            # The library's own wall-clock pulse time belongs to the chunk's last accepted firing.
            last_accepted.library_pulse_time = pulse_time
            wall_minus_lsl = time.time() - clock()
            due_wall = last_accepted.due_time + session.latency_s + wall_minus_lsl
            last_accepted.library_minus_due_ms = (pulse_time - due_wall) * 1000.0
        if duration is not None and session.received >= int(round(duration * fs)):
            return f"--duration {duration:g} s reached"
    return "stopped by signal (Ctrl-C)"


def _decide(session, scheduler, clock, fire_index, trigger_id, trigger_index, sample_time, arrival) -> Pulse | None:
    fs = session.fs
    ahead = (trigger_index - fire_index) / fs if math.isfinite(trigger_index) else math.nan
    due = sample_time + ahead - session.latency_s
    now = clock()
    pulse = Pulse(fire_index, trigger_id, trigger_index, sample_time, due, now, arrival)
    session.pulses.append(pulse)
    if not (ahead >= 0):
        # The engine reported this firing as behind its own sample; it has no pulse time.
        pulse.status = "behind"
        return None
    if due <= now:
        pulse.status = "missed"
        return pulse
    scheduler.submit(pulse)
    return pulse


def _say(text: str, status) -> None:
    if status is not None:
        status.clear()
    print(f"{PROG}: {text}", file=sys.stderr, flush=True)


def _note_gaps(session: Session, times: np.ndarray, status) -> None:
    steps = np.diff(times, prepend=session.last_time if math.isfinite(session.last_time) else times[0])
    session.out_of_order += int(np.sum(steps < 0))
    period = 1.0 / session.fs
    for k in np.flatnonzero(steps > period + GAP_TOLERANCE_S):
        lost = int(round(steps[k] * session.fs)) - 1
        gap = {
            "at_sample": session.received + int(k),
            "time": float(times[k]),
            "duration_s": float(steps[k] - period),
            "samples_lost": lost,
        }
        session.gaps.append(gap)
        _say(
            f"gap in the stream before received sample {gap['at_sample']}: {gap['duration_s']:.3f} s, "
            f"about {lost} samples lost; the sample count goes on with the samples received",
            status,
        )
    session.last_time = float(times[-1])


class _Status:
    """One line on a terminal, rewritten in place at most a few times per second."""

    def __init__(self, out):
        self._out, self._next, self._width = out, 0.0, 0

    def show(self, session: Session, scheduler: Scheduler, idle_s: float) -> None:
        now = time.monotonic()
        if now < self._next:
            return
        self._next = now + 0.25
        sent = [p for p in session.pulses if p.status == "sent"]
        missed = sum(p.status == "missed" for p in session.pulses)
        late = f"{np.median([(p.pushed_time - p.due_time) * 1000.0 for p in sent]):.2f} ms" if sent else "n/a"
        line = (
            f"{session.received / session.fs:.1f} s, {session.received} samples, {session.lost} lost; "
            f"pulses {len(sent)} sent, {missed} missed; lateness median {late}"
            + (f"; no samples for {idle_s:.1f} s" if idle_s > 0.5 else "")
        )
        self._width = shutil.get_terminal_size().columns - 1
        self._out.write("\r" + line[: self._width].ljust(self._width))
        self._out.flush()

    def clear(self) -> None:
        self._out.write("\r" + " " * self._width + "\r")
        self._out.flush()


# --- outputs -------------------------------------------------------------------------------


def _stats_ms(values) -> dict:
    a = np.asarray([v for v in values if math.isfinite(v)], dtype=np.float64)
    if a.size == 0:
        return {"median": None, "p99": None, "max": None}
    return {"median": float(np.median(a)), "p99": float(np.percentile(a, 99)), "max": float(a.max())}


def _summary(session, scheduler, stream_label, channel, config_label, markers, latency_ms, reason, started, notes) -> dict:
    pulses = session.pulses
    sent = [p for p in pulses if p.status == "sent"]
    decided = [p for p in pulses if p.status != "behind"]
    duration_s = session.received / session.fs
    chunk_us = np.asarray(session.chunk_ns, dtype=np.float64) / 1000.0
    return {
        "stream": {
            "name": stream_label,
            "channel": channel,
            "fs_hz": session.fs,
            "samples_received": session.received,
            "duration_s": duration_s,
            "samples_lost": session.lost,
            "samples_out_of_order": session.out_of_order,
            "gaps": session.gaps,
            "chunks": session.chunks,
            "empty_pulls": session.empty_pulls,
            "arrival_delay_ms": _stats_ms(session.delays),
        },
        "config": config_label,
        "markers": {"stream": markers, "latency_ms": latency_ms, "pushed_without_consumer": scheduler.no_consumer},
        "pulses": {
            "total": len(pulses),
            "sent": len(sent),
            "missed": sum(p.status == "missed" for p in pulses),
            "unsent_at_stop": sum(p.status == "unsent" for p in pulses),
            "behind_current_index": sum(p.status == "behind" for p in pulses),
            "per_minute": len(sent) / (duration_s / 60.0) if duration_s > 0 else None,
            "per_trigger": {t: sum(p.trigger_id == t and p.status == "sent" for p in pulses) for t in session.trigger_ids},
        },
        "decision_latency_ms": _stats_ms((p.decided_time - p.arrival_time) * 1000.0 for p in decided),
        "marker_lateness_ms": _stats_ms((p.pushed_time - p.due_time) * 1000.0 for p in sent),
        "library_minus_due_ms": _stats_ms(p.library_minus_due_ms for p in decided),
        "run_chunk_us": {
            "median": float(np.median(chunk_us)) if chunk_us.size else None,
            "p99": float(np.percentile(chunk_us, 99)) if chunk_us.size else None,
            "max": float(chunk_us.max()) if chunk_us.size else None,
        },
        "stopped": reason,
        "started_utc": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(started)),
        "notes": notes,
    }


def _write_outputs(out: Path, session: Session, summary: dict, label: str) -> dict[str, Path]:
    from tidewell_tools.report import _clean, write_summary

    paths = {"Events": out / "events.csv", "Summary": out / "summary.json", "Stream": out / STREAM_FILE}
    samples = np.concatenate(session.samples) if session.samples else np.zeros(0)
    times = np.concatenate(session.times) if session.times else np.zeros(0)
    try:
        with paths["Events"].open("w", newline="", encoding="utf-8") as f:
            w = csv.DictWriter(f, fieldnames=EVENT_COLUMNS)
            w.writeheader()
            w.writerows(p.row() for p in session.pulses)
        np.savez(
            paths["Stream"],
            samples=samples,
            lsl_time=times,
            fs=session.fs,
            channel=label,
            stretch_starts=np.array([0] + [g["at_sample"] for g in session.gaps], dtype=np.int64),
        )
        write_summary(paths["Summary"], _clean(summary))
    except OSError as e:
        raise ToolError(f"cannot write to {out}: {e.strerror or e}")
    return paths


def format_summary(s: dict, files: dict[str, Path]) -> str:
    st, pul = s["stream"], s["pulses"]
    lines = [
        f"Stream      {st['name']}, channel {st['channel']}: {st['duration_s']:.1f} s, {st['samples_received']} samples "
        f"in {st['chunks']} chunks",
        f"            {st['samples_lost']} samples lost in {len(st['gaps'])} gap(s), {st['samples_out_of_order']} out of order",
        f"Config      {s['config']}",
        f"Stopped     {s['stopped']}",
    ]
    lines += [f"Note        {n}" for n in s["notes"]]
    ppm = "n/a" if pul["per_minute"] is None else f"{pul['per_minute']:.1f}"
    lines.append("")
    lines.append(
        f"Pulses      {pul['total']}: {pul['sent']} sent ({ppm} per minute), {pul['missed']} missed (due before decided)"
    )
    if pul["unsent_at_stop"]:
        lines.append(f"            {pul['unsent_at_stop']} still due when the run stopped, not sent")
    if pul["behind_current_index"]:
        lines.append(f"            {pul['behind_current_index']} due before their own firing sample (no pulse time)")
    m = s["markers"]
    lines.append(f"Markers     on {m['stream']!r}, stimulator latency {m['latency_ms']:g} ms subtracted")
    if m["pushed_without_consumer"]:
        lines.append(f"            {m['pushed_without_consumer']} pushed while nothing listened")
    timings = (
        ("arrival delay", s["stream"]["arrival_delay_ms"]),
        ("decision latency", s["decision_latency_ms"]),
        ("marker lateness", s["marker_lateness_ms"]),
        ("library - due", s["library_minus_due_ms"]),
    )
    for title, v in timings:
        if v["median"] is None:
            lines.append(f"  {title:<17} n/a")
        else:
            lines.append(f"  {title:<17} median {v['median']:.2f} ms, p99 {v['p99']:.2f} ms, max {v['max']:.2f} ms")
    lines.append("")
    lines += [f"{k:<11} {v}" for k, v in files.items()]
    return "\n".join(lines)


def _num(v, digits: int, integer: bool = False):
    if v is None or not math.isfinite(v):
        return ""
    return int(v) if integer else round(float(v), digits)


# --- evaluation of a finished run ----------------------------------------------------------


def read_events(path: Path) -> list[dict]:
    try:
        with path.open(newline="", encoding="utf-8") as f:
            return list(csv.DictReader(f))
    except OSError as e:
        raise ToolError(f"cannot read {path}: {e.strerror or e}")


def evaluate(args) -> dict:
    """Scores the delivered markers and a replay of the same received samples, side by side."""
    from tidewell_tools import phase, stream
    from tidewell_tools.hypnogram import parse_stages, read_hypnogram
    from tidewell_tools.recording import Recording
    from tidewell_tools.report import analyse, write_summary

    run_dir = args.evaluate
    for name in (STREAM_FILE, "events.csv", "summary.json", "config.yaml"):
        if not (run_dir / name).is_file():
            raise ToolError(f"{run_dir} is not the output folder of a finished tidewell-live run: {name} is missing")
    target_deg = args.target_deg
    if not math.isfinite(target_deg):
        raise ToolError(f"--target-deg must be a finite number, got {target_deg}")
    if args.stages is not None and args.hypnogram is None:
        raise ToolError("--stages needs --hypnogram: without one every sample is scored")
    stages = parse_stages("N3" if args.stages is None else args.stages)
    with np.load(run_dir / STREAM_FILE) as z:
        samples, times, fs = z["samples"], z["lsl_time"], float(z["fs"])
        stretch_starts, channel = [int(i) for i in z["stretch_starts"]], str(z["channel"])
    live_summary = json.loads((run_dir / "summary.json").read_text(encoding="utf-8"))
    latency_s = live_summary["markers"]["latency_ms"] / 1000.0
    if samples.size == 0:
        raise ToolError(f"the run in {run_dir} received no samples")
    band = phase.check_band(tuple(args.phase_band), fs)
    hypnogram = None if args.hypnogram is None else read_hypnogram(args.hypnogram, fs, len(samples))
    rec = Recording(samples=samples, fs=fs, source=f"received by {PROG} ({run_dir})", channel=channel)
    # The offline filter must not run across a gap in the stream: each stretch between gaps
    # gets its own phase, with the edges of every stretch discarded.
    bounds = stretch_starts + [len(samples)]
    parts = [phase.ground_truth(samples[a:b], fs, band) for a, b in zip(bounds[:-1], bounds[1:])]
    truth = phase.GroundTruth(
        filtered=np.concatenate([p.filtered for p in parts]),
        analytic=np.concatenate([p.analytic for p in parts]),
        fs=fs,
        band=band,
    )
    config_label = str(run_dir / "config.yaml")

    # Both sides go through the replay tool's one scoring function, so whatever selects the
    # pulses to score there (band, target, sleep stages) selects them alike here.
    # The replay: the same samples through the same configuration. The live host already
    # subtracted the stimulator latency, so its pulses are meant to land on the trigger index.
    processor = stream.load_processor(run_dir / "config.yaml")
    replayed = stream.replay(processor, samples, stream.chunk_length(20.0, fs), progress=False, fs=fs)
    replay = analyse(rec, replayed, truth, target_deg, 0.0, 20.0, config_label, hypnogram, stages)

    # Live: each sent marker reaches the stimulator when it was pushed and the stimulator
    # adds its latency; that instant, located among the received sample times, is where the
    # pulse landed. It takes the trigger index's place in the replay's scoring.
    events = [e for e in read_events(run_dir / "events.csv") if e["status"] == "sent"]
    landed = np.array([float(e["pushed_time"]) + latency_s for e in events], dtype=np.float64)
    position = np.interp(landed, times, np.arange(len(times), dtype=np.float64), left=np.nan, right=np.nan)
    firings = [
        stream.Firing(fire_index=int(e["fire_index"]), trigger_id=e["trigger_id"], trigger_index=float(p))
        for e, p in zip(events, position)
    ]
    live_result = stream.ReplayResult(
        chunk_samples=replayed.chunk_samples, n_chunks=replayed.n_chunks, filters={}, phases={}, detector_ids=[],
        trigger_ids=replayed.trigger_ids, firings=firings, detections=[], waves_ended=0,
        chunk_ns=replayed.chunk_ns, processing_s=replayed.processing_s, wall_s=replayed.wall_s,
    )
    live = analyse(rec, live_result, truth, target_deg, 0.0, 20.0, config_label, hypnogram, stages)
    same = sorted(set(int(e["fire_index"]) for e in events) & set(f.fire_index for f in replayed.firings))
    result = {
        "run": str(run_dir),
        "recording": replay.summary["recording"],
        "ground_truth": replay.summary["ground_truth"],
        **({"stages": replay.summary["stages"]} if "stages" in replay.summary else {}),
        "replay": {"pulses": replay.summary["pulses"], "accuracy": replay.summary["accuracy"]},
        "live": {"pulses": live.summary["pulses"], "accuracy": live.summary["accuracy"],
                 "missed": live_summary["pulses"]["missed"]},
        "firings_in_both": len(same),
    }
    path = run_dir / "evaluation.json"
    try:
        write_summary(path, result)
    except OSError as e:
        raise ToolError(f"cannot write to {run_dir}: {e.strerror or e}")
    print(format_evaluation(result, path))
    return result


def format_evaluation(r: dict, path: Path) -> str:
    rec, gt = r["recording"], r["ground_truth"]
    lo, hi = gt["phase_band_hz"]
    rows = [
        ("pulses", "total", "{:d}"),
        ("pulses", "scored", "{:d}"),
        ("accuracy", "mean_error_deg", "{:+.1f}"),
        ("accuracy", "resultant_length", "{:.3f}"),
        ("accuracy", "circular_sd_deg", "{:.1f}"),
        ("accuracy", "within_45_deg", "{:.0%}"),
        ("accuracy", "within_90_deg", "{:.0%}"),
    ]
    lines = [
        f"Recording   {rec['source']}: {rec['duration_s']:.1f} s at {rec['fs_hz']:g} Hz",
        f"Phase       vs target {r['replay']['accuracy']['target_deg']:g} deg; offline band {lo:g}-{hi:g} Hz",
        "",
        f"{'':<22}{'replay':>10}{'live':>10}",
    ]
    for section, key, spec in rows:
        cells = []
        for side in ("replay", "live"):
            v = r[side][section][key]
            cells.append("n/a" if v is None else spec.format(v))
        lines.append(f"{key.replace('_', ' '):<22}{cells[0]:>10}{cells[1]:>10}")
    te = [r[s]["accuracy"]["timing_error_ms"]["mean"] for s in ("replay", "live")]
    lines.append(f"{'timing error ms':<22}" + "".join(f"{'n/a' if v is None else format(v, '+.1f'):>10}" for v in te))
    lines.append(f"{'missed':<22}{'':>10}{r['live']['missed']:>10}")
    lines.append(f"Firings     {r['firings_in_both']} live markers sit on the same firing sample as a replay pulse")
    lines.append("")
    lines.append(f"Evaluation  {path}")
    return "\n".join(lines)


if __name__ == "__main__":
    sys.exit(main())
