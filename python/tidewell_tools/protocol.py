"""The study protocol around the closed loop: which detections become click trains.

A protocol file (YAML) says what a detection turns into: a train of one or more clicks,
the first at the detection's due time; a pause after each train; alternating ON/OFF
blocks; a delay before stimulation starts; a cap on the clicks of a night; and whether
the night is a stimulation or a sham night. The same `ClickScheduler` decides every
detection in tidewell-replay and tidewell-live, from due times in samples counted from
the first sample, so a replay predicts exactly what the live host sends. It is pure:
nothing in it reads a clock or does input or output.

Every click of every detection is decided, withheld ones included, so that the output
files hold the would-be clicks of OFF blocks and refractory periods as well: the control
events of the same night.
"""

from __future__ import annotations

import difflib
import math
from dataclasses import asdict, dataclass, replace
from pathlib import Path

from tidewell_tools import ToolError

CONDITIONS = ("stim", "sham")
FIELDS = ("condition", "clicks", "click_interval_ms", "refractory_ms", "on_s", "off_s", "start_after_s", "max_pulses")
# More clicks than this in one train is a typing error, and each would be a row per detection.
MAX_CLICKS = 100
# A protocol is a few lines; anything near this is not one.
MAX_PROTOCOL_BYTES = 1024 * 1024

# Statuses of a click. "missed" happens only live: the click was already due when decided.
SENT, MISSED, WITHHELD = "sent", "missed", "withheld"
STATUSES = {
    SENT: "sent at its due time (for sham, on the sham marker stream)",
    MISSED: "already due when decided, so not sent late (live only)",
    WITHHELD: "held back; see reason",
}
# Why a click was withheld, in the order in which they are checked.
BEFORE_START, OFF_BLOCK, REFRACTORY, MAX_PULSES = "before_start", "off_block", "refractory", "max_pulses"
# A firing whose trigger wrote no due time cannot be placed.
NO_DUE_TIME = "no_due_time"
# The experimenter paused stimulation (the browser view of tidewell-live).
PAUSED = "paused"
# tidewell-live was still measuring the arrival delay that sets how far ahead it decides.
MEASURING = "measuring_delay"
# The sleep gate closed after the click was decided and before it was due (withdrawal.py).
GATE_CLOSED = "gate_closed"
REASONS = {
    NO_DUE_TIME: "the trigger wrote no due time",
    PAUSED: "stimulation was paused by the experimenter",
    MEASURING: "decided while tidewell-live measured the arrival delay to choose its horizon",
    BEFORE_START: "due before start_after_s",
    OFF_BLOCK: "the train is due in an OFF block",
    REFRACTORY: "due within refractory_ms of the last click of the train before",
    MAX_PULSES: "max_pulses clicks were already sent",
    GATE_CLOSED: "the sleep gate closed after the click was decided and before it was due",
}

# The columns a protocol adds to events.csv and events.tsv.
COLUMNS = ["condition", "train", "click", "block", "status", "reason"]


@dataclass(frozen=True)
class Protocol:
    condition: str = "stim"
    clicks: int = 1
    click_interval_ms: float | None = None
    refractory_ms: float = 0.0
    on_s: float | None = None
    off_s: float | None = None
    start_after_s: float = 0.0
    max_pulses: int | None = None

    def as_dict(self) -> dict:
        return asdict(self)


def read_protocol(path: Path) -> Protocol:
    """Reads and checks a protocol file; every problem is a ToolError of one line naming the file."""
    import yaml

    from tidewell_tools.recording import check_input_file, read_utf8

    check_input_file(path, "protocol file", MAX_PROTOCOL_BYTES)
    text = read_utf8(path, f"protocol {path} is not a UTF-8 text file")
    try:
        data = yaml.safe_load(text)
    except yaml.MarkedYAMLError as e:
        mark = e.problem_mark or e.context_mark
        where = f"line {mark.line + 1}, column {mark.column + 1}: " if mark is not None else ""
        raise ToolError(f"protocol {path}: {where}{e.problem or e.context}")
    except yaml.YAMLError as e:
        raise ToolError(f"protocol {path} is not YAML: {' '.join(str(e).split())}")
    try:
        return parse_protocol({} if data is None else data)
    except ToolError as e:
        raise ToolError(f"protocol {path}: {e}")


def parse_protocol(data) -> Protocol:
    """The protocol of a mapping of fields; a field left out or null takes its default."""
    if not isinstance(data, dict):
        raise ToolError(f"expected a mapping of fields such as 'clicks: 2', got {_kind(data)}")
    for key in data:
        if key not in FIELDS:
            close = difflib.get_close_matches(str(key), FIELDS, n=1)
            hint = f" (did you mean {close[0]!r}?)" if close else f"; the fields are {', '.join(FIELDS)}"
            raise ToolError(f"unknown field {_shown(key)}{hint}")
    given = {k: v for k, v in data.items() if v is not None}

    condition = given.get("condition", "stim")
    if condition not in CONDITIONS:
        raise ToolError(f"condition must be 'stim' or 'sham', got {_shown(condition)}")
    clicks = _whole(given, "clicks", 1, 1, MAX_CLICKS)
    interval = _number(given, "click_interval_ms", None, positive=True)
    if clicks > 1 and interval is None:
        raise ToolError(f"click_interval_ms is required when clicks is more than 1 (clicks: {clicks})")
    on_s = _number(given, "on_s", None, positive=True)
    off_s = _number(given, "off_s", None, positive=True)
    if (on_s is None) != (off_s is None):
        missing = "off_s" if off_s is None else "on_s"
        raise ToolError(f"on_s and off_s come together: {missing} is missing")
    return Protocol(
        condition=condition,
        clicks=clicks,
        click_interval_ms=interval,
        refractory_ms=_number(given, "refractory_ms", 0.0),
        on_s=on_s,
        off_s=off_s,
        start_after_s=_number(given, "start_after_s", 0.0),
        max_pulses=_whole(given, "max_pulses", None, 0, None),
    )


def _number(given: dict, key: str, default, positive: bool = False):
    if key not in given:
        return default
    v = given[key]
    ok = (
        isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v) and (v > 0 if positive else v >= 0)
    )
    if not ok:
        unit = "milliseconds" if key.endswith("_ms") else "seconds"
        raise ToolError(
            f"{key} must be a {'positive number' if positive else 'number >= 0'} of {unit}, got {_shown(v)}"
        )
    return float(v)


def _whole(given: dict, key: str, default, low: int, high: int | None):
    if key not in given:
        return default
    v = given[key]
    ok = isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v) and float(v).is_integer()
    if not ok or v < low or (high is not None and v > high):
        bounds = f"from {low} to {high}" if high is not None else f">= {low}"
        raise ToolError(f"{key} must be a whole number {bounds}, got {_shown(v)}")
    return int(v)


def _kind(v) -> str:
    return "a list" if isinstance(v, list) else _shown(v)


def _shown(v) -> str:
    text = repr(v)
    return text if len(text) <= 40 else text[:37] + "..."


@dataclass(frozen=True)
class Click:
    train: int  # the detection's number, 1, 2, ... in order, withheld ones included
    click: int  # 1 ... clicks
    position: float  # the sample index at which the click is due (fractional)
    block: str  # "on", "off", or "" without blocks
    status: str
    reason: str = ""


class ClickScheduler:
    """Decides, detection by detection, the clicks each one becomes.

    Positions are sample indices from the first sample; every duration of the protocol
    is converted to samples once, as milliseconds × fs / 1000, so that whole numbers of
    milliseconds at whole rates give exact positions. Blocks are half-open: ON from each
    period's start up to on_s, OFF from there up to the next period.
    """

    def __init__(self, protocol: Protocol, fs: float):
        p = self.protocol = protocol
        self.fs = fs
        self._interval = (p.click_interval_ms or 0.0) * fs / 1000.0
        self._refractory = p.refractory_ms * fs / 1000.0
        self._start = p.start_after_s * fs
        self._on = None if p.on_s is None else p.on_s * fs
        self._period = None if p.on_s is None else (p.on_s + p.off_s) * fs
        self.trains = 0
        self.sent = 0
        self._last_click = -math.inf  # of the last train that started
        # One click without a pause holds no time: every firing is sent, even one due before
        # the firing before it (two triggers), as without a protocol.
        self._holds = p.refractory_ms > 0 or p.clicks > 1

    def block_at(self, position: float) -> str:
        if self._period is None or not math.isfinite(position):
            return ""
        return "on" if position % self._period < self._on else "off"

    def decide(self, due: float, decided_at: float = -math.inf, withhold: str = "") -> list[Click]:
        """The clicks of the detection due at sample ``due``.

        A click due at or before ``decided_at`` (the live host's present, as a sample
        index) is missed: it is not sent late. Missed clicks do not count towards
        max_pulses, and a train that started keeps its place for the refractory period
        whether its clicks went out or not. A ``withhold`` reason (such as a pause)
        withholds the whole train, which then holds no refractory period.
        """
        p = self.protocol
        self.trains += 1
        block = self.block_at(due)
        positions = [due + k * self._interval for k in range(p.clicks)]
        reason = ""
        if not math.isfinite(due):
            reason = NO_DUE_TIME
        elif withhold:
            reason = withhold
        elif due < self._start:
            reason = BEFORE_START
        elif block == "off":
            reason = OFF_BLOCK
        elif self._holds and due - self._last_click < self._refractory:  # also one due inside the last train
            reason = REFRACTORY
        elif p.max_pulses is not None and self.sent >= p.max_pulses:
            reason = MAX_PULSES
        if reason:
            return [Click(self.trains, k + 1, x, block, WITHHELD, reason) for k, x in enumerate(positions)]
        self._last_click = positions[-1]
        clicks = []
        for k, x in enumerate(positions):
            if x <= decided_at:
                clicks.append(Click(self.trains, k + 1, x, block, MISSED))
            elif p.max_pulses is not None and self.sent >= p.max_pulses:
                clicks.append(Click(self.trains, k + 1, x, block, WITHHELD, MAX_PULSES))
            else:
                self.sent += 1
                clicks.append(Click(self.trains, k + 1, x, block, SENT))
        return clicks

    def withdraw(self) -> None:
        """A click decided as sent was withheld for ``GATE_CLOSED`` after all: it no longer counts
        towards max_pulses. Its train keeps its refractory period, as a missed one does."""
        self.sent -= 1


def counts(protocol: Protocol, clicks: list[Click]) -> dict:
    """What summary.json says about the protocol: its fields and the clicks by status and reason."""
    by_status = {s: sum(c.status == s for c in clicks) for s in (SENT, MISSED, WITHHELD)}
    reasons = {r: sum(c.reason == r for c in clicks) for r in dict.fromkeys(c.reason for c in clicks if c.reason)}
    trains = {c.train for c in clicks}
    started = {c.train for c in clicks if c.status != WITHHELD}
    return {
        **protocol.as_dict(),
        "firings": len(trains),
        "trains_started": len(started),
        "clicks": by_status,
        "withheld": reasons,
    }


def describe_counts(c: dict) -> str:
    """One line for a console summary; it leaves the condition out, for experimenters kept blind to it."""
    withheld = ", ".join(f"{n} {r.replace('_', ' ')}" for r, n in c["withheld"].items())
    missed = f", {c['clicks'][MISSED]} missed" if c["clicks"][MISSED] else ""
    return (
        f"{c['firings']} firings, {c['trains_started']} trains started; clicks {c['clicks'][SENT]} sent"
        f"{missed}, {c['clicks'][WITHHELD]} withheld" + (f" ({withheld})" if withheld else "")
    )


def schedule_firings(protocol: Protocol, fs: float, firings, withdrawal=None) -> list[tuple[int, Click]]:
    """The clicks of a replay's firings, each with the number of the firing it belongs to.
    A ``withdrawal`` (withdrawal.ReplayWithdrawal) withholds the sent clicks that the sleep gate
    closed on before they were due, as tidewell-live withdraws their markers."""
    scheduler = ClickScheduler(protocol, fs)
    placed = []
    for k, f in enumerate(firings):
        for c in scheduler.decide(f.trigger_index):
            if (
                c.status == SENT
                and withdrawal is not None
                and withdrawal.withdraws(f.trigger_id, f.fire_index, c.position)
            ):
                scheduler.withdraw()
                c = replace(c, status=WITHHELD, reason=GATE_CLOSED)
            placed.append((k, c))
    return placed


def protocol_row(protocol: Protocol, click: Click) -> dict:
    """The protocol's columns of a click's row in events.csv."""
    return {
        "condition": protocol.condition,
        "train": click.train,
        "click": click.click,
        "block": click.block,
        "status": click.status,
        "reason": click.reason,
    }
