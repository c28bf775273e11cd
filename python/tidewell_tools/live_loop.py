"""The receive loop of tidewell-live: samples in as they arrive, firings out to the scheduler."""

from __future__ import annotations

import math
import shutil
import time
from dataclasses import dataclass, field

import numpy as np

from tidewell_tools import keys
from tidewell_tools.cli import log
from tidewell_tools.live_horizon import describe as describe_horizon
from tidewell_tools.live_markers import Note, Pulse, Scheduler
from tidewell_tools.live_record import RecordFailed
from tidewell_tools.protocol import GATE_CLOSED, MEASURING, MISSED, PAUSED, SENT, ClickScheduler, Protocol
from tidewell_tools.withdrawal import closes

PROG = "tidewell-live"

# A step between two sample times beyond one period plus this much is a gap in the
# stream (lost samples); smaller irregularities are the sender's timing jitter.
GAP_TOLERANCE_S = 0.02
# Time correction drifts slowly; liblsl answers from its cache between refreshes.
CORRECTION_EVERY_S = 5.0
PULL_TIMEOUT_S = 0.02


@dataclass
class Session:
    fs: float
    latency_s: float
    trigger_ids: list[str] = field(default_factory=list)
    pulses: list[Pulse] = field(default_factory=list)
    # Takes the received samples (with their times on this machine's LSL clock) and the
    # pulses as they are decided; the samples are not kept in memory.
    recorder: object = None
    received: int = 0
    out_of_order: int = 0
    gaps: list[dict] = field(default_factory=list)
    chunks: int = 0
    empty_pulls: int = 0
    last_time: float = math.nan
    chunk_ns: list[int] = field(default_factory=list)
    delays: list[float] = field(default_factory=list)  # ms from a chunk's first sample to its arrival
    notes: list[Note] = field(default_factory=list)  # added from the browser view
    reference: list[int] = field(default_factory=list)  # channels whose mean is subtracted from the channel
    protocol: Protocol = field(default_factory=Protocol)
    clicks: ClickScheduler | None = None

    non_finite: int = 0  # samples received as NaN or infinite
    gated: dict[str, int] = field(default_factory=dict)  # per sleep gate, samples on which it withheld
    gate_state: str = ""  # what the gates said on the last sample, for the status line
    inhibitors: dict[str, str] = field(default_factory=dict)  # trigger id -> the sleep gate that inhibits it
    measuring: bool = False  # the horizon is still being chosen: every firing is withheld
    horizon: dict | None = None  # the phase detectors' horizon and where it came from

    def __post_init__(self):
        self.clicks = ClickScheduler(self.protocol, self.fs)

    @property
    def lost(self) -> int:
        return sum(g["samples_lost"] for g in self.gaps)


def receive(
    pylsl,
    inlet,
    processor,
    session,
    scheduler,
    channel,
    correction,
    duration,
    idle_timeout,
    stop,
    status,
    feed=None,
    measurement=None,
) -> str:
    """Runs until the stream ends or ``stop`` is set. ``feed`` is the browser view's: each chunk
    goes into its queue without waiting, and while it is paused, pulses are withheld. With a
    ``measurement`` (live_horizon), firings are withheld until it has chosen the horizon, and
    the processor it then builds takes over."""
    clock = pylsl.local_clock
    fs = session.fs
    triggers = keys.by_id(processor, keys.TRIGGERS)
    gates = keys.gates(processor)
    last_arrival = clock()
    next_correction = last_arrival + CORRECTION_EVERY_S
    waiting_noted = False
    while not stop.is_set():
        if session.recorder.failed:  # the marker thread could not record a pulse it sent
            return session.recorder.failed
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
        while feed is not None and feed.notes:
            text, taken = feed.notes.popleft()
            session.notes.append(Note(text, session.received, taken))
            try:
                session.recorder.event(session.notes[-1].row())
            except RecordFailed as e:
                return str(e)
        if len(stamps) == 0:
            session.empty_pulls += 1
            idle = now - last_arrival
            if idle >= idle_timeout:
                return f"the stream sent nothing for {idle_timeout:g} s"
            if idle >= 1.0 and not waiting_noted:
                waiting_noted = True
                say(f"no samples for {idle:.1f} s; waiting up to {idle_timeout:g} s for the stream to return", status)
            continue
        arrival = now
        if waiting_noted:
            say(f"the stream is back after {now - last_arrival:.1f} s", status)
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
        if session.reference:
            block = np.asarray(data, dtype=np.float64)
            values = block[:, channel] - block[:, session.reference].mean(axis=1)
        else:
            values = np.array([sample[channel] for sample in data], dtype=np.float64)
        _note_gaps(session, times, status)
        try:
            session.recorder.samples(times, values)
        except RecordFailed as e:
            return str(e)
        first_index = session.received
        session.received += len(values)
        session.chunks += 1
        session.delays.append((arrival - times[0]) * 1000.0)
        if measurement is not None:
            if measurement.done():
                processor = measurement.processor()
                session.horizon, session.measuring, measurement = measurement.result, False, None
                session.horizon["from_sample"] = first_index
                say(describe_horizon(session.horizon), status)
            else:
                measurement.add(values, session.delays[-1])
        t0 = time.perf_counter_ns()
        results, pulse_time = processor.run_chunk(values.tolist())
        session.chunk_ns.append(time.perf_counter_ns() - t0)
        session.non_finite += int(np.count_nonzero(~np.isfinite(values)))
        if results and gates:
            for g in gates:
                withheld = sum(g.value(r, keys.DETECTED) > 0.0 for r in results)
                session.gated[g.id] = session.gated.get(g.id, 0) + withheld
            session.gate_state = "; ".join(
                f"gate {g.id} {keys.describe_reasons(g.value(results[-1], keys.GATE_REASONS))}" for g in gates
            )
        last_accepted = None
        for k, r in enumerate(results):
            for t in triggers:
                if t.value(r, keys.TRIGGERED) > 0.0:
                    index = t.value(r, keys.TRIGGER_INDEX)
                    try:
                        pulse = _decide(
                            session, scheduler, clock, first_index + k, t.id, index, times[k], arrival, feed
                        )
                    except RecordFailed as e:
                        return str(e)
                    last_accepted = pulse or last_accepted
        if results and session.inhibitors:
            _withdraw(session, scheduler, first_index, results, gates)
        if last_accepted is not None and pulse_time is not None:
            # The library's own wall-clock pulse time belongs to the chunk's last accepted firing.
            last_accepted.library_pulse_time = pulse_time
            wall_minus_lsl = time.time() - clock()
            due_wall = last_accepted.due_time + session.latency_s + wall_minus_lsl
            last_accepted.library_minus_due_ms = (pulse_time - due_wall) * 1000.0
        if feed is not None:
            feed.put(first_index, times, values, results, arrival)
        if duration is not None and session.received >= int(round(duration * fs)):
            return f"--duration {duration:g} s reached"
    return "stopped by signal (Ctrl-C)"


def _decide(
    session, scheduler, clock, fire_index, trigger_id, trigger_index, sample_time, arrival, feed
) -> Pulse | None:
    """Turns a firing into the clicks of the protocol; returns the first click unless it is behind.
    While the browser view is paused, the firing's train is withheld."""
    fs, latency_s = session.fs, session.latency_s
    now = clock()
    # The present as a sample position: a click due at or before it would be late.
    decided_at = fire_index + (now + latency_s - sample_time) * fs
    first = None
    paused = MEASURING if session.measuring else PAUSED if feed is not None and feed.paused else ""
    for c in session.clicks.decide(trigger_index, decided_at, paused):
        due = sample_time + (c.position - fire_index) / fs - latency_s
        pulse = Pulse(
            fire_index,
            trigger_id,
            c.position,
            sample_time,
            due,
            now,
            arrival,
            status=c.status,
            condition=session.protocol.condition,
            train=c.train,
            click=c.click,
            block=c.block,
            reason=c.reason,
        )
        session.pulses.append(pulse)
        if c.status == MISSED and c.position < fire_index:
            # The engine reported this firing as behind its own sample; it has no pulse time.
            pulse.status = "behind"
        elif c.status == SENT:
            pulse.status = "scheduled"
        # On disk before it can go out: a kill after the marker left never loses the pulse.
        session.recorder.event(pulse.row())
        if pulse.status == "scheduled":
            scheduler.submit(pulse)
        if c.click == 1 and pulse.status != "behind":
            first = pulse
    return first


def _withdraw(session, scheduler, first_index, results, gates) -> None:
    """Withholds the markers still waiting whose trigger's sleep gate closed on a sample of this
    chunk after their firing and at or before their due sample (withdrawal.py)."""
    by_id = {g.id: g for g in gates}
    closed = {}
    for tid, gid in session.inhibitors.items():
        flags = np.fromiter((by_id[gid].value(r, keys.DETECTED) > 0.0 for r in results), dtype=bool, count=len(results))
        if flags.any():
            closed[tid] = np.flatnonzero(flags) + first_index
    if closed:
        withdrawn = scheduler.withdraw(
            lambda p: p.trigger_id in closed and closes(closed[p.trigger_id], p.fire_index, p.trigger_index),
            GATE_CLOSED,
        )
        for _ in withdrawn:
            session.clicks.withdraw()


def say(text: str, status) -> None:
    if status is not None:
        status.clear()
    log.info(text)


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
        say(
            f"gap in the stream before received sample {gap['at_sample']}: {gap['duration_s']:.3f} s, "
            f"about {lost} samples lost; the sample count goes on with the samples received",
            status,
        )
    session.last_time = float(times[-1])


class StatusLine:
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
            + ("; measuring the arrival delay" if session.measuring else "")
            + (f"; {session.gate_state}" if session.gate_state else "")
            + (f"; {session.non_finite} non-finite" if session.non_finite else "")
            + (f"; no samples for {idle_s:.1f} s" if idle_s > 0.5 else "")
        )
        self._width = shutil.get_terminal_size().columns - 1
        self._out.write("\r" + line[: self._width].ljust(self._width))
        self._out.flush()

    def clear(self) -> None:
        self._out.write("\r" + " " * self._width + "\r")
        self._out.flush()
