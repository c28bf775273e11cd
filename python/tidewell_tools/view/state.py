"""What the browser view shows, kept in the view's own process: the recent signal, every pulse,
the phase each sent pulse landed on, and the counters.

The state is fed chunk by chunk and pulse by pulse (from the live loop's feed, or from the
files of a finished run) and read by the web server as deltas per browser, so a browser
that falls behind gets the current window again instead of a growing backlog.
"""

from __future__ import annotations

import math
import time
from dataclasses import dataclass, field

import numpy as np

from tidewell_tools import phase

WINDOW_S = 30.0
# The zero-phase filter needs samples on both sides of a pulse and discards its edges: a
# pulse is measured once this much has arrived after it, from this much before it on.
MEASURE_AFTER_S = phase.EDGE_S + 1.0
MEASURE_BEFORE_S = 30.0
# Kept for the measurement: the display window, or the measuring span if that is longer.
HISTORY_S = max(WINDOW_S, MEASURE_BEFORE_S + MEASURE_AFTER_S) + 1.0
# Columns besides the raw samples that the page draws when the configuration has them.
COLUMNS = ("filtered", "phase", "envelope", "gate")
COUNT_EVERY_S = 0.05


@dataclass
class Meta:
    stream: str
    fs: float
    channel: str
    trigger_ids: list[str]
    target_deg: float = 0.0
    band: tuple[float, float] = (0.5, 2.0)
    latency_s: float = 0.0
    filter_id: str = ""
    phase_id: str = ""
    gate_id: str = ""
    finished: bool = False
    started_utc: float = field(default_factory=time.time)

    def to_json(self) -> dict:
        return {
            "stream": self.stream,
            "fs": self.fs,
            "channel": self.channel,
            "trigger_ids": self.trigger_ids,
            "target_deg": self.target_deg,
            "band": list(self.band),
            "filter_id": self.filter_id,
            "phase_id": self.phase_id,
            "gate_id": self.gate_id,
            "finished": self.finished,
        }


class ViewState:
    def __init__(self, meta: Meta, keep_s: float = HISTORY_S):
        self.meta = meta
        fs = meta.fs
        self._cap = int(math.ceil(keep_s * fs))
        self.base = 0  # global index of the first kept sample
        self.end = 0  # global index one past the last sample seen
        self._t = np.zeros(0)
        self._raw = np.zeros(0)
        self._cols = {c: np.zeros(0) for c in COLUMNS}
        self._pending: list[tuple[int, np.ndarray, np.ndarray, dict]] = []
        # Where the signal breaks (a gap in the stream, or chunks the feed dropped), as the
        # index one past the last sample before it and the first after it: the filter never
        # runs across one.
        self._breaks: list[tuple[int, int]] = []
        self.pulses: list[dict] = []
        self._by_key: dict[tuple, int] = {}
        self.version = 0  # bumped whenever a pulse is added or changes
        self._unmeasured: list[int] = []
        self.delays_ms = Series()
        # A finished run's files keep only the summary of the arrival delays.
        self.delay_summary: dict | None = None
        self.lost = 0
        self.paused = False
        self.stopped = ""
        self.notes: list[dict] = []
        self._counted: tuple[float, dict] | None = None

    # --- feeding --------------------------------------------------------------------------

    def add_chunk(
        self, first_index: int, times: np.ndarray, raw: np.ndarray, columns: dict | None = None, stretch: int = 0
    ) -> None:
        """Samples from ``first_index`` on; ``stretch`` is where the stream's last gap ended."""
        n = len(raw)
        if n == 0:
            return
        if first_index != self.end:
            self._breaks.append((self.end, first_index))
        elif stretch > 0 and (not self._breaks or self._breaks[-1][1] < stretch):
            self._breaks.append((stretch, stretch))
        self._pending.append((first_index, np.asarray(times, np.float64), np.asarray(raw, np.float64), columns or {}))
        self.end = first_index + n

    def _flush(self) -> None:
        if not self._pending:
            return
        # Samples the feed dropped become NaN, so that index and position stay one thing.
        parts_t, parts_raw, parts_cols = [self._t], [self._raw], {c: [self._cols[c]] for c in COLUMNS}
        at = self.base + len(self._raw)
        for first, t, raw, cols in self._pending:
            if first > at:
                hole = np.full(first - at, np.nan)
                parts_t.append(hole)
                parts_raw.append(hole)
                for c in COLUMNS:
                    parts_cols[c].append(hole)
            elif first < at:  # never expected: the feed keeps order
                continue
            parts_t.append(t)
            parts_raw.append(raw)
            for c in COLUMNS:
                v = cols.get(c)
                parts_cols[c].append(np.full(len(raw), np.nan) if v is None else np.asarray(v, np.float64))
            at = first + len(raw)
        self._pending.clear()
        t, raw = np.concatenate(parts_t), np.concatenate(parts_raw)
        drop = max(len(raw) - self._cap, 0)
        self.base += drop
        self._t, self._raw = t[drop:], raw[drop:]
        self._cols = {c: np.concatenate(parts_cols[c])[drop:] for c in COLUMNS}
        self._breaks = [b for b in self._breaks if b[1] > self.base]

    def add_pulse(self, pulse: dict) -> None:
        """A click as the loop decided it, or again when its status changed (keyed by firing, trigger
        and its place in the train)."""
        key = (pulse["fire_index"], pulse["trigger_id"], pulse.get("click", 1))
        i = self._by_key.get(key)
        if i is None:
            self._by_key[key] = len(self.pulses)
            pulse = dict(pulse, phase_deg=None)
            self.pulses.append(pulse)
            i = len(self.pulses) - 1
        else:
            self.pulses[i].update(pulse)
        self.pulses[i]["version"] = self.version = self.version + 1
        # A train lands on the phase of its first click; the later clicks follow it by design.
        first = self.pulses[i].get("click", 1) == 1
        if (
            first
            and self.pulses[i]["status"] == "sent"
            and self.pulses[i]["phase_deg"] is None
            and i not in self._unmeasured
        ):
            self._unmeasured.append(i)

    def add_note(self, text: str, at_index: int | None = None) -> None:
        """A note, placed at the sample count it was taken at (by default: now)."""
        at = self.end if at_index is None else at_index
        self.notes.append({"text": text, "at_s": at / self.meta.fs})

    # --- the phase each sent pulse landed on ---------------------------------------------

    def measure(self) -> None:
        """Phase at the landing point of each sent pulse that has enough samples after it."""
        if not self._unmeasured:
            return
        self._flush()
        fs = self.meta.fs
        t = self._t
        if t.size == 0:
            return
        still = []
        for i in self._unmeasured:
            p = self.pulses[i]
            landed = p["pushed_time"] + self.meta.latency_s
            pos = _position(t, landed)
            if pos is None:
                # Not yet among the samples, or already before the kept ones (then never measured).
                if math.isfinite(landed) and landed > np.nanmax(t):
                    still.append(i)
                continue
            at = self.base + pos
            lo = max([after for before, after in self._breaks if after <= at] + [self.base])
            ends = [before for before, after in self._breaks if before > at]
            hi = min(ends) if ends else self.end
            if not ends and hi - at < MEASURE_AFTER_S * fs:
                still.append(i)
                continue
            lo = max(lo, int(at - MEASURE_BEFORE_S * fs))
            truth = phase.ground_truth(self._raw[lo - self.base : hi - self.base], fs, self.meta.band)
            deg = float(np.degrees(truth.phase_at(np.array([at - lo]))[0]))
            p["phase_deg"] = deg if math.isfinite(deg) else None
            p["version"] = self.version = self.version + 1
        self._unmeasured = still

    # --- reading ------------------------------------------------------------------------------

    def bins_since(self, index: int, step: int, until: int | None = None) -> tuple[int, dict]:
        """Each displayed column's minimum and maximum over bins of ``step`` samples (a bin per
        pixel column of the plot, so a spike stays visible however many samples share it), for
        the complete bins from ``index`` on (or from the window's first whole bin if that is
        later) up to the last sample or to ``until``. Bins start at multiples of ``step``, so a
        browser can append the next ones to those it has."""
        self._flush()
        until = self.end if until is None else min(max(until, self.base), self.end)
        first = max(until - int(WINDOW_S * self.meta.fs), self.base)
        first = -(-first // step) * step
        start = max(index, first)
        stop = max(until // step * step, start)
        k, n = start - self.base, (stop - start) // step
        out = {}
        for c, values in (("raw", self._raw), *((c, self._cols[c]) for c in COLUMNS)):
            seg = values[k : k + n * step].reshape(n, step)
            if c == "raw" or np.isfinite(seg).any():
                # fmin and fmax skip the NaN of a hole: a bin is NaN only where all of it is.
                out[c] = (np.fmin.reduce(seg, axis=1), np.fmax.reduce(seg, axis=1))
        return start, out

    def pulses_since(self, version: int) -> list[dict]:
        return [p for p in self.pulses if p["version"] > version]

    def counters(self) -> dict:
        """The numbers of the page, recomputed at most once per server tick however many browsers ask."""
        now = time.monotonic()
        if self._counted is None or now - self._counted[0] >= COUNT_EVERY_S:
            self._counted = (now, self._count())
        return self._counted[1]

    def _count(self) -> dict:
        fs = self.meta.fs
        sent = [p for p in self.pulses if p["status"] == "sent"]
        run_s = self.end / fs
        measured = np.array([p["phase_deg"] for p in sent if p.get("phase_deg") is not None], dtype=np.float64)
        stats = phase.phase_stats(measured, self.meta.target_deg)
        lateness = [(p["pushed_time"] - p["due_time"]) * 1000.0 for p in sent]
        decision = [(p["decided_time"] - p["arrival_time"]) * 1000.0 for p in self.pulses if p["status"] != "behind"]
        count = lambda s: sum(p["status"] == s for p in self.pulses)  # noqa: E731
        return {
            "pulses": len(sent),
            "rate": len(sent) / (run_s / 60.0) if run_s > 0 else None,
            "missed": count("missed"),
            "withheld": count("withheld"),
            "sham": sum(p["status"] == "sent" and p.get("condition") == "sham" for p in self.pulses),
            "lost": self.lost,
            "r": _none(stats.resultant_length),
            "mean_error": _none(stats.mean_error_deg),
            "within_45": _none(stats.within_45),
            "within_90": _none(stats.within_90),
            "scored": stats.n,
            "delay": self.delay_summary or self.delays_ms.stats(),
            "lateness": _stats(lateness),
            "decision": _stats(decision),
            "run_s": run_s,
            "paused": self.paused,
            "stopped": self.stopped,
        }


def _position(t: np.ndarray, when: float) -> float | None:
    """Fractional index of ``when`` among sample times ``t`` (NaN where the feed left holes)."""
    ok = np.isfinite(t)
    if not math.isfinite(when) or not ok.any():
        return None
    idx = np.flatnonzero(ok)
    tt = t[ok]
    if when < tt[0] or when > tt[-1]:
        return None
    return float(np.interp(when, tt, idx.astype(np.float64)))


class Series:
    """A run's worth of one timing, with its median and p99 recomputed at most once a second."""

    def __init__(self):
        self._a = np.zeros(1024)
        self._n = 0
        self._stats: dict = _stats([])
        self._when = 0.0

    def append(self, v: float) -> None:
        if self._n == len(self._a):
            self._a = np.concatenate([self._a, np.zeros(len(self._a))])
        self._a[self._n] = v
        self._n += 1

    def stats(self) -> dict:
        now = time.monotonic()
        if now - self._when >= 1.0:
            self._when, self._stats = now, _stats(self._a[: self._n])
        return self._stats


def _stats(values) -> dict:
    a = np.asarray(values, dtype=np.float64)
    a = a[np.isfinite(a)]
    if a.size == 0:
        return {"median": None, "p99": None}
    return {"median": float(np.median(a)), "p99": float(np.percentile(a, 99))}


def _none(v: float):
    return float(v) if math.isfinite(v) else None
