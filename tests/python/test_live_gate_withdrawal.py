"""tidewell-live withdraws a marker when the sleep gate closes after its firing and before it is due.

Runs only inside the loopback-only network namespace of tests/run-isolated. The stream is the
fixture of test_gate_withdrawal, played in 20-ms chunks: a large slow wave twice in every 5-s
period, and a NaN burst three samples after the firing on the first of them. At a 100-ms horizon the burst reaches the
host within one chunk, about 80 ms before the pulse is due; the firing on the second large wave
comes a second before the next burst and is sent.
"""

from __future__ import annotations

import threading
import time

import numpy as np
import pytest

from conftest import network_isolation_problem

_problem = network_isolation_problem()
if _problem:
    pytest.skip(_problem, allow_module_level=True)

import pylsl  # noqa: E402
from live_support import start, tool  # noqa: E402
from test_gate_withdrawal import FS, PERIOD_S, firings, glitch, waves  # noqa: E402
from test_live import finish  # noqa: E402

from tidewell_tools import play  # noqa: E402
from tidewell_tools.protocol import GATE_CLOSED  # noqa: E402

RUN_S = 30.0
HORIZON_MS = 100.0


class Player(threading.Thread):
    """An amplifier app that sends the samples, NaN ones included, in 5-sample chunks as they are due."""

    def __init__(self, name: str, samples: np.ndarray):
        super().__init__(daemon=True)
        self.samples = samples
        self.outlet = play.make_outlet(name, FS, name, "Fpz")

    def run(self):
        self.outlet.wait_for_consumers(20.0)
        t0 = pylsl.local_clock()
        for k in range(0, len(self.samples), 5):
            wait = t0 + (k + 5) / FS - pylsl.local_clock()
            if wait > 0:
                time.sleep(wait)
            self.outlet.push_chunk(self.samples[k : k + 5].reshape(-1, 1).tolist(), t0 + (k + 4) / FS)


def test_live_withdraws_the_markers_the_gate_closes_on_before_they_are_due(tmp_path):
    x = waves(RUN_S + 5.0)
    period = int(PERIOD_S * FS)
    for f in firings(x, HORIZON_MS, tmp_path):
        if f.fire_index % period < FS:
            glitch(x, f.fire_index + 3, "nan_burst")
    out = tmp_path / "out"
    Player("test-withdraw-eeg", x).start()
    live = start(
        tool(
            "live",
            "--stream",
            "test-withdraw-eeg",
            "--markers",
            "test-withdraw-pulses",
            "--duration",
            RUN_S,
            "--horizon-ms",
            HORIZON_MS,
            "--out",
            out,
        )
    )
    run = finish(live, out, RUN_S + 60)
    assert run.code == 0, run.stderr
    received = run.received["samples"]
    nan = np.isnan(received)

    def glitch_follows(e) -> bool:
        return bool(nan[int(e["fire_index"]) + 1 : int(float(e["trigger_index"])) + 1].any())

    withdrawn = [e for e in run.events if e["reason"] == GATE_CLOSED]
    sent = [e for e in run.events if e["status"] == "sent"]
    assert len(withdrawn) >= 3 and all(e["status"] == "withheld" and glitch_follows(e) for e in withdrawn)
    assert len(sent) >= 3 and not any(glitch_follows(e) for e in sent)
    assert run.summary["pulses"]["withheld_gate_closed"] == len(withdrawn)
    assert f"            {len(withdrawn)} withheld: the gate closed before they were due" in run.stdout
