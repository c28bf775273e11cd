"""The marker scheduler of tidewell-live: every pulse pushed as an LSL marker at its due time."""

from __future__ import annotations

import ctypes
import heapq
import math
import os
import platform
import struct
import sys
import threading
from dataclasses import dataclass

from tidewell_tools.formats import cell

# How long stopping waits for markers that are still due, at most.
FLUSH_LIMIT_S = 3.0
# Longer than the scheduler's work per marker (a push takes about 0.1 ms), well below the
# kernel's default slice (1.4 ms on two cores).
SHORT_SLICE_S = 0.0005
# The lowest of the real-time priorities: above every ordinary thread, below the kernel's own.
REALTIME_PRIORITY = 1
# The sched_setattr system call, by machine.
_SCHED_SETATTR = {"x86_64": 314, "aarch64": 274}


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
    status: str = "scheduled"  # sent, missed, withheld, behind, unsent
    pushed_time: float = math.nan
    # The click of the protocol's train this marker is: its place in the train and why it was withheld
    # (by the protocol, or by the browser view's pause).
    condition: str = "stim"
    train: int = 0
    click: int = 1
    block: str = ""
    reason: str = ""

    def row(self) -> dict:
        lateness = (self.pushed_time - self.due_time) * 1000.0
        return {
            "fire_index": self.fire_index,
            "trigger_id": self.trigger_id,
            "trigger_index": cell(self.trigger_index),
            "condition": self.condition,
            "train": self.train,
            "click": self.click,
            "block": self.block,
            "status": self.status,
            "reason": self.reason,
            "sample_time": cell(self.sample_time, 6),
            "due_time": cell(self.due_time, 6),
            "decided_time": cell(self.decided_time, 6),
            "pushed_time": cell(self.pushed_time, 6),
            "lateness_ms": cell(lateness, 3),
            "decision_latency_ms": cell((self.decided_time - self.arrival_time) * 1000.0, 3),
            "library_pulse_time": cell(self.library_pulse_time, 6),
            "library_minus_due_ms": cell(self.library_minus_due_ms, 3),
        }


@dataclass
class Note:
    """A line of free text the experimenter added to the events during the run."""

    text: str
    received: int  # samples received when it was taken
    time: float  # on this machine's LSL clock

    def row(self) -> dict:
        return {"fire_index": self.received, "status": "note", "reason": self.text, "decided_time": cell(self.time, 6)}


def request_short_slice(seconds: float = SHORT_SLICE_S) -> bool:
    """Asks the kernel for a short time slice for the calling thread; whether it was granted.

    When a browser or a build keeps both cores busy, a thread that wakes for its due time
    with the default slice often waits on the run queue until the running thread's slice
    ends or the next scheduler tick (several ms). Linux's fair scheduler (EEVDF, 6.12 on)
    lets a waking thread with a shorter slice take the core sooner. Unlike a higher priority
    this needs no privilege and gives the thread no more CPU time, only sooner. Older kernels
    ignore the request; on other systems nothing changes."""
    call = _SCHED_SETATTR.get(platform.machine()) if sys.platform.startswith("linux") else None
    if call is None:
        return False
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        # The first version of struct sched_attr: size, policy (SCHED_OTHER), flags, nice
        # (the thread's own, kept), priority, runtime (the slice in ns), deadline, period.
        nice = os.getpriority(os.PRIO_PROCESS, 0)
        attr = struct.pack("IIQiIQQQ", 48, 0, 0, nice, 0, round(seconds * 1e9), 0, 0)
        return libc.syscall(call, 0, ctypes.c_char_p(attr), 0) == 0
    except (OSError, AttributeError):
        return False


def request_prompt_wakeup() -> str:
    """Makes the calling thread wake for its due times as promptly as the host allows; what it got.

    "realtime": the lowest real-time priority (where the host grants it: root, CAP_SYS_NICE or
    an RLIMIT_RTPRIO above 0, as audio servers use). A waking real-time thread takes a core
    from any fair thread at once, so a browser drawing on both cores of a small host no longer
    delays a marker by a few ms; the thread sleeps but for the ~0.1 ms of each push, so it
    takes nothing from anyone. Only this thread changes, and a process it might start would
    not inherit the priority. "short slice": the fair scheduler's next best (see above).
    "default": neither was granted."""
    try:
        os.sched_setscheduler(0, os.SCHED_FIFO | os.SCHED_RESET_ON_FORK, os.sched_param(REALTIME_PRIORITY))
        return "realtime"
    except (OSError, AttributeError):
        return "short slice" if request_short_slice() else "default"


class Scheduler(threading.Thread):
    """Pushes each marker at its due time, stamped with it, without waiting on the processing loop.

    While ``hold.paused`` is true (the browser view's pause), markers that come due are
    withheld instead of pushed."""

    def __init__(self, outlet, clock, hold=None):
        super().__init__(name="tidewell-markers", daemon=True)
        self._outlet, self._clock, self._hold = outlet, clock, hold
        self._queue: list[tuple[float, int, Pulse]] = []
        self._cv = threading.Condition()
        self._closing = False
        self._count = 0
        self._limit = FLUSH_LIMIT_S
        self.no_consumer = 0
        # How the thread was scheduled: "realtime", "short slice" or "default" (see request_prompt_wakeup).
        self.wakeup = ""
        # Called with each pulse right after its marker went out (the run records it).
        self.on_sent = None

    def submit(self, pulse: Pulse) -> None:
        with self._cv:
            heapq.heappush(self._queue, (pulse.due_time, self._count, pulse))
            self._count += 1
            self._cv.notify()

    def withdraw(self, match, reason: str) -> list[Pulse]:
        """Withholds, with ``reason``, every marker still waiting for which ``match(pulse)`` holds;
        a marker already pushed stays sent. Returns the pulses withdrawn."""
        with self._cv:
            kept, withdrawn = [], []
            for entry in self._queue:
                (withdrawn if match(entry[2]) else kept).append(entry)
            if not withdrawn:
                return []
            self._queue = kept
            heapq.heapify(self._queue)
            withdrawn = [pulse for _, _, pulse in withdrawn]
        for pulse in withdrawn:
            pulse.status, pulse.reason = "withheld", reason
            if self.on_sent is not None:
                self.on_sent(pulse)  # its fate is known: recorded as a sent one is
        return withdrawn

    def close(self, limit_s: float) -> None:
        """Lets the markers due within ``limit_s`` go out, then stops; later ones stay unsent."""
        with self._cv:
            self._closing = True
            self._limit = min(self._limit, limit_s)
            self._cv.notify()
        self.join(limit_s + 1.0)
        with self._cv:
            for _, _, pulse in self._queue:
                pulse.status = "unsent"
            self._queue.clear()

    def run(self) -> None:
        self.wakeup = request_prompt_wakeup()
        deadline = math.inf
        with self._cv:
            while True:
                if self._closing and deadline == math.inf:
                    deadline = self._clock() + self._limit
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
                if self._hold is not None and self._hold.paused:
                    pulse.status, pulse.reason = "withheld", "paused"
                    if self.on_sent is not None:
                        self.on_sent(pulse)  # its fate is known: recorded as a sent one is
                    continue
                self._outlet.push_sample([pulse.trigger_id], due)
                pulse.pushed_time = self._clock()
                pulse.status = "sent"
                if self.on_sent is not None:
                    self.on_sent(pulse)
                if not self._outlet.have_consumers():
                    self.no_consumer += 1
