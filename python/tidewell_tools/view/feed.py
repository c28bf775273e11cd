"""The live loop's side of the view, and the view's own process.

The loop puts each chunk into a bounded queue (an append that never waits; when the view
falls behind, the oldest chunks go) and reads a pause flag. Everything else happens
elsewhere: a forwarder thread of the live process hands the chunks, the pulses as they
are decided and sent, and the stream's counters through a pipe to a process of its own
(at lower priority) that measures phases and serves the browsers. The forwarder only
copies a few small arrays; waiting on the pipe it holds no lock the loop needs, so a
slow, frozen or vanished browser costs the loop and the marker scheduler nothing.
"""

from __future__ import annotations

import asyncio
import math
import multiprocessing
import os
import secrets
import signal
import threading
from collections import deque

import numpy as np

from tidewell_tools import ToolError
from tidewell_tools.cli import log
from tidewell_tools.keys import DETECTED, DETECTORS, ENVELOPE, FILTERED, FILTERS, PHASE, result_key
from tidewell_tools.view.state import Meta

# About 20 s of 20-ms chunks: what the view can catch up on after a stall of its own.
FEED_CHUNKS = 1000
FORWARD_EVERY_S = 0.05
START_TIMEOUT_S = 60.0
VIEW_NICENESS = 10
MEASURE_EVERY_S = 0.5
LOOPBACK = ("127.0.0.1", "::1", "localhost")


class Feed:
    """What the live loop sees of the view."""

    def __init__(self, maxlen: int = FEED_CHUNKS):
        self._chunks: deque = deque(maxlen=maxlen)
        # Set by the forwarder when a browser pauses; the loop and the scheduler only read it.
        self.paused = False
        # Notes from the page, (text, time on this machine's LSL clock), for the loop to log.
        self.notes: deque = deque()

    def put(self, first_index: int, times: np.ndarray, values: np.ndarray, results, arrival: float) -> None:
        self._chunks.append((first_index, times, values, results, arrival))

    def take(self) -> list:
        out = []
        try:
            while True:
                out.append(self._chunks.popleft())
        except IndexError:
            return out


def is_loopback(host: str) -> bool:
    return host in LOOPBACK


def url(host: str, port: int, token: str) -> str:
    shown = f"[{host}]" if ":" in host else host
    return f"http://{shown}:{port}/?token={token}"


class ViewProcess(threading.Thread):
    """Starts the view's process and forwards the session to it until closed."""

    def __init__(self, feed: Feed, session, meta: Meta, host: str, port: int, clock):
        super().__init__(name="tidewell-view", daemon=True)
        self.feed, self._session, self._clock = feed, session, clock
        self.token = secrets.token_urlsafe(18)
        ctx = multiprocessing.get_context("spawn")
        self._conn, child = ctx.Pipe(duplex=True)
        self._proc = ctx.Process(
            target=child_main,
            name="tidewell-view",
            args=(child, meta, host, port, self.token, not is_loopback(host)),
            daemon=True,
        )
        self._host = host
        self._closing = threading.Event()
        self._sent_pulses = 0
        self._open: dict[int, object] = {}  # pulses still scheduled, by position in the session
        self._keys = result_keys(meta)
        self.url = ""

    def open(self) -> str:
        """Starts the process; returns the page's address (with the token) once it listens."""
        self._proc.start()
        if not self._conn.poll(START_TIMEOUT_S):
            self._proc.kill()
            raise ToolError(f"the view did not start within {START_TIMEOUT_S:g} s")
        try:
            kind, value = self._conn.recv()
        except EOFError:
            raise ToolError("the view's process ended while starting")
        if kind != "ready":
            self._proc.join(5)
            raise ToolError(value)
        self.url = url(self._host, value, self.token)
        self.start()
        return self.url

    def close(self, reason: str) -> None:
        """Hands over what is left and the reason the run stopped; the view's process then ends."""
        self._closing.set()
        if self.is_alive():
            self.join(FORWARD_EVERY_S * 20)
        if not self.is_alive():
            try:
                self._forward()
                self._conn.send(("stopped", reason))
            except (OSError, ValueError):
                pass
        # else the forwarder is stuck writing to a view that stopped reading: ending the
        # process ends that write too.
        self._proc.join(2)
        if self._proc.is_alive():
            self._proc.kill()
            self._proc.join(2)
        self._conn.close()

    def run(self) -> None:
        try:
            while not self._closing.is_set():
                if self._conn.poll(FORWARD_EVERY_S):
                    self._receive(self._conn.recv())
                self._forward()
        except (EOFError, OSError):
            if self._closing.is_set():
                return
            # The view's process is gone. A pause was set by hand because something was wrong
            # (an arousal, a bad electrode); nobody is there to judge it over, so it holds:
            # withheld markers cost less than a sound during wake.
            if self.feed.paused:
                log.warning("the browser view stopped; markers stay paused for the rest of the run")
            else:
                log.warning("the browser view stopped; the run goes on without it")

    def _receive(self, message) -> None:
        kind = message[0]
        if kind in ("pause", "resume"):
            self.feed.paused = kind == "pause"
            self._conn.send(("paused", self.feed.paused))
        elif kind == "note":
            self.feed.notes.append((message[1], self._clock()))
            self._conn.send(("note", message[1]))

    def _forward(self) -> None:
        # One message per round for the chunks and one for the pulses: each message costs this
        # thread a pickling and a write while it holds the interpreter the loop also needs.
        session = self._session
        chunks = []
        for first_index, times, values, results, arrival in self.feed.take():
            delay = (arrival - times[0]) * 1000.0 if len(times) else math.nan
            chunks.append((first_index, times, values, chunk_columns(results, self._keys), delay))
        if chunks:
            gaps = session.gaps[-1:]
            self._conn.send(("chunks", chunks, session.lost, gaps[0]["at_sample"] if gaps else 0))
        pulses = session.pulses
        changed = []
        while self._sent_pulses < len(pulses):
            p = pulses[self._sent_pulses]
            changed.append(pulse_dict(p))
            if p.status == "scheduled":
                self._open[self._sent_pulses] = p
            self._sent_pulses += 1
        for k, p in list(self._open.items()):
            if p.status != "scheduled":
                changed.append(pulse_dict(p))
                del self._open[k]
        if changed:
            self._conn.send(("pulses", changed))


def result_keys(meta: Meta) -> dict[str, str]:
    """The result keys the view draws, by column, for the components the configuration has."""
    drawn = {}
    if meta.filter_id:
        drawn["filtered"] = result_key(FILTERS, meta.filter_id, FILTERED)
    if meta.phase_id:
        drawn["phase"] = result_key(DETECTORS, meta.phase_id, PHASE)
        drawn["envelope"] = result_key(DETECTORS, meta.phase_id, ENVELOPE)
    if meta.gate_id:
        drawn["gate"] = result_key(DETECTORS, meta.gate_id, DETECTED)
    return drawn


def chunk_columns(results, keys: dict[str, str]) -> dict[str, np.ndarray]:
    """The drawn columns of one chunk, from run_chunk's rows or run_chunk_columns' columns."""
    if isinstance(results, dict):
        return {c: np.asarray(results[k], np.float64) for c, k in keys.items() if k in results}
    out = {}
    for c, k in keys.items():
        col = np.array([r.get(k, math.nan) for r in results], dtype=np.float64)
        if np.isfinite(col).any():
            out[c] = col
    return out


def pulse_dict(p) -> dict:
    return {
        "fire_index": p.fire_index,
        "trigger_id": p.trigger_id,
        "trigger_index": p.trigger_index,
        "status": p.status,
        "reason": getattr(p, "reason", ""),
        "condition": getattr(p, "condition", "stim"),
        "click": getattr(p, "click", 1),
        "due_time": p.due_time,
        "decided_time": p.decided_time,
        "arrival_time": p.arrival_time,
        "pushed_time": p.pushed_time,
    }


# --- the view's process -----------------------------------------------------------------------


def child_main(conn, meta: Meta, host: str, port: int, token: str, token_for_all: bool) -> None:
    # Ctrl-C reaches the whole process group; the live process decides when the view ends.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        os.nice(VIEW_NICENESS)
    except OSError:
        pass
    asyncio.run(_serve_feed(conn, meta, host, port, token, token_for_all))


async def _serve_feed(conn, meta, host, port, token, token_for_all) -> None:
    from tidewell_tools.view.server import ViewServer, serve
    from tidewell_tools.view.state import ViewState

    state = ViewState(meta)
    done = asyncio.Event()

    async def control(action: str, text: str) -> str | None:
        if state.stopped:
            return "the run has stopped"
        conn.send((action, text))
        return None

    server = ViewServer(state, token, token_for_all, control)
    try:
        runner = await serve(server, host, port)
    except ToolError as e:
        conn.send(("error", str(e)))
        return
    bound = runner.addresses[0][1]
    conn.send(("ready", bound))

    def readable() -> None:
        try:
            while conn.poll():
                apply(state, conn.recv())
        except (EOFError, OSError):
            asyncio.get_running_loop().remove_reader(conn.fileno())
            done.set()

    async def measure() -> None:
        # Whether or not a browser looks: a pulse must be measured before its samples leave the state.
        while True:
            state.measure()
            await asyncio.sleep(MEASURE_EVERY_S)

    asyncio.get_running_loop().add_reader(conn.fileno(), readable)
    measuring = asyncio.create_task(measure())
    await done.wait()
    measuring.cancel()
    await runner.cleanup()


def apply(state, message) -> None:
    kind = message[0]
    if kind == "chunks":
        _, chunks, lost, stretch = message
        for first_index, times, values, columns, delay in chunks:
            state.add_chunk(first_index, times, values, columns, stretch)
            state.delays_ms.append(delay)
        state.lost = lost
    elif kind == "pulses":
        for pulse in message[1]:
            state.add_pulse(pulse)
    elif kind == "paused":
        state.paused = message[1]
    elif kind == "note":
        state.add_note(message[1])
    elif kind == "stopped":
        state.stopped = message[1]
