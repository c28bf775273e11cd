"""The marker scheduler's thread: the real-time priority or short time slice it asks for, and what it leaves alone."""

from __future__ import annotations

import os
import platform
import re
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from conftest import REPO  # noqa: F401  (puts the tools on the path)
from tidewell_tools.live_markers import (
    REALTIME_PRIORITY,
    SHORT_SLICE_S,
    Pulse,
    Scheduler,
    request_prompt_wakeup,
    request_short_slice,
)

SCHED = Path("/proc/thread-self/sched")


def own_slice_ns() -> int | None:
    """The calling thread's time slice, as the kernel reports it (Linux 6.6 on)."""
    found = re.search(r"^se\.slice\s*:\s*(\d+)", SCHED.read_text() if SCHED.exists() else "", re.M)
    return int(found.group(1)) if found else None


def kernel() -> tuple[int, ...]:
    found = re.match(r"(\d+)\.(\d+)", platform.release()) if sys.platform.startswith("linux") else None
    return tuple(int(x) for x in found.groups()) if found else ()


def takes_slices() -> bool:
    # Linux takes a fair thread's own slice from 6.12 on, and reports it from 6.6 on.
    return kernel() >= (6, 12) and own_slice_ns() is not None


needs_slices = pytest.mark.skipif(not takes_slices(), reason="this kernel takes no time slice from a thread")


def in_thread(work):
    """What ``work()`` returns when run on a thread of its own (whose scheduling then ends with it)."""
    got = []
    t = threading.Thread(target=lambda: got.append(work()))
    t.start()
    t.join()
    return got[0]


def grants_realtime() -> bool:
    def attempt():
        try:
            os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(REALTIME_PRIORITY))
            return True
        except OSError:
            return False

    return in_thread(attempt)


def own_scheduling() -> tuple[int, int]:
    """The calling thread's policy (with the reset-on-fork flag) and priority."""
    return os.sched_getscheduler(0), os.sched_getparam(0).sched_priority


class Outlet:
    def __init__(self):
        self.pushed = []

    def push_sample(self, sample, stamp):
        self.pushed.append((sample, stamp))

    def have_consumers(self):
        return True


def push_one(scheduler: Scheduler, outlet: Outlet) -> None:
    scheduler.start()
    now = time.monotonic()
    scheduler.submit(Pulse(0, "t", 0.0, now, now + 0.01, now, now))
    scheduler.close(1.0)
    assert outlet.pushed == [(["t"], pytest.approx(now + 0.01))]


@pytest.mark.skipif(not grants_realtime(), reason="this host grants no real-time priority")
def test_the_scheduler_pushes_its_markers_from_a_realtime_thread_that_nothing_else_inherits():
    seen = []
    outlet = Outlet()
    scheduler = Scheduler(outlet, time.monotonic)
    child = [sys.executable, "-c", "import os; print(os.sched_getscheduler(0), os.sched_getparam(0).sched_priority)"]
    scheduler.on_sent = lambda pulse: seen.append(
        (pulse.status, own_scheduling(), subprocess.run(child, capture_output=True, text=True).stdout.split())
    )
    push_one(scheduler, outlet)
    assert scheduler.wakeup == "realtime"
    status, scheduling, started = seen[0]
    assert status == "sent"
    assert scheduling == (os.SCHED_FIFO | os.SCHED_RESET_ON_FORK, REALTIME_PRIORITY)
    # A process started from that thread, and the rest of this process, stay fair.
    assert started == [str(os.SCHED_OTHER), "0"]
    assert own_scheduling() == (os.SCHED_OTHER, 0)


@needs_slices
def test_without_realtime_the_scheduler_pushes_its_markers_from_a_thread_with_the_short_slice(monkeypatch):
    def refused(*_):
        raise PermissionError(1, "Operation not permitted")

    monkeypatch.setattr(os, "sched_setscheduler", refused)
    seen = []
    outlet = Outlet()
    scheduler = Scheduler(outlet, time.monotonic)
    scheduler.on_sent = lambda pulse: seen.append((pulse.status, own_slice_ns()))
    push_one(scheduler, outlet)
    assert seen == [("sent", round(SHORT_SLICE_S * 1e9))]
    assert scheduler.wakeup == "short slice"


def test_a_host_that_grants_neither_is_reported_as_default(monkeypatch):
    def refused(*_):
        raise PermissionError(1, "Operation not permitted")

    monkeypatch.setattr(os, "sched_setscheduler", refused)
    monkeypatch.setattr("tidewell_tools.live_markers.request_short_slice", lambda: False)
    assert in_thread(request_prompt_wakeup) == "default"


@needs_slices
@pytest.mark.parametrize("nice", [0, 3])
def test_the_short_slice_keeps_the_threads_niceness_and_no_other_thread_changes(nice):
    got = {}

    def thread():
        os.setpriority(os.PRIO_PROCESS, threading.get_native_id(), os.getpriority(os.PRIO_PROCESS, 0) + nice)
        before = os.getpriority(os.PRIO_PROCESS, 0)
        got["granted"] = request_short_slice()
        got["nice"] = (before, os.getpriority(os.PRIO_PROCESS, 0))
        got["slice"] = own_slice_ns()

    main_slice = own_slice_ns()
    t = threading.Thread(target=thread)
    t.start()
    t.join()
    assert got["granted"]
    assert got["nice"][0] == got["nice"][1]
    assert got["slice"] == round(SHORT_SLICE_S * 1e9)
    assert own_slice_ns() == main_slice
