"""The browser view's state and its feed, without sockets (the browser tests are in test_view_browser.py)."""

from __future__ import annotations

import json
import math

import numpy as np
import pytest

pytest.importorskip("aiohttp")

from tidewell_tools.view.feed import Feed, chunk_columns  # noqa: E402
from tidewell_tools.view.server import ViewServer  # noqa: E402
from tidewell_tools.view.state import MEASURE_AFTER_S, Meta, ViewState  # noqa: E402

FS = 250.0
F_HZ = 0.8
T0 = 1000.0  # LSL time of the first sample


def sine(n: int) -> np.ndarray:
    k = np.arange(n)
    return 80.0 * np.cos(2 * np.pi * F_HZ * k / FS) + np.random.default_rng(1).normal(0, 5.0, n)


def sine_state(seconds: float, landed_deg: list[float], chunk: int = 5, skip_chunks=()) -> ViewState:
    """A 0.8-Hz cosine with a little noise, fed in chunks, and one sent pulse landing at each
    given phase of it, in its 10th to 20th cycle."""
    state = ViewState(Meta(stream="test", fs=FS, channel="Fpz", trigger_ids=["t1"]))
    n = int(seconds * FS)
    k = np.arange(n)
    x = sine(n)
    for c, start in enumerate(range(0, n, chunk)):
        if c in skip_chunks:
            continue
        end = min(start + chunk, n)
        state.add_chunk(start, T0 + k[start:end] / FS, x[start:end], {"filtered": x[start:end] / 2})
    for i, deg in enumerate(landed_deg):
        # Phase deg of a cosine is reached at (cycle + deg/360) / f.
        t = (10 + i + deg / 360.0) / F_HZ
        state.add_pulse(
            {
                "fire_index": int(t * FS) - 10,
                "trigger_id": "t1",
                "trigger_index": t * FS,
                "status": "sent",
                "due_time": T0 + t - 0.0005,
                "decided_time": T0 + t - 0.2,
                "arrival_time": T0 + t - 0.2002,
                "pushed_time": T0 + t,
            }
        )
    return state


def test_each_sent_pulse_gets_the_phase_it_landed_on_once_enough_samples_followed():
    landed = [-60.0, -20.0, 0.0, 15.0, 40.0, 170.0]
    state = sine_state(40.0, landed)
    state.measure()
    measured = [p["phase_deg"] for p in state.pulses]
    # The analytic phase of the cosine is the oracle; the zero-phase filter leaves it within a few degrees.
    diff = (np.array(measured) - landed + 180.0) % 360.0 - 180.0
    assert np.abs(diff).max() < 3.0
    c = state.counters()
    expected = np.angle(np.mean(np.exp(1j * np.radians(landed))))
    assert c["mean_error"] == pytest.approx(math.degrees(expected), abs=3.0)
    assert c["r"] == pytest.approx(abs(np.mean(np.exp(1j * np.radians(landed)))), abs=0.02)
    assert (c["within_45"], c["within_90"]) == (pytest.approx(4 / 6), pytest.approx(5 / 6))
    assert c["pulses"] == 6 and c["rate"] == pytest.approx(6 / (40.0 / 60.0))
    assert c["lateness"]["median"] == pytest.approx(0.5, abs=1e-6)


def test_each_click_of_a_train_is_a_pulse_of_its_own_and_the_train_lands_on_its_first():
    state = sine_state(40.0, [0.0])
    first = state.pulses[0]
    # The second click, 300 ms later: a row of its own, updated on its own when it is sent.
    second = {**first, "click": 2, "status": "scheduled", "pushed_time": first["pushed_time"] + 0.3}
    state.add_pulse(second)
    state.add_pulse({**second, "status": "sent"})
    state.measure()
    assert [(p.get("click", 1), p["status"]) for p in state.pulses] == [(1, "sent"), (2, "sent")]
    assert abs(state.pulses[0]["phase_deg"]) < 3.0 and state.pulses[1]["phase_deg"] is None
    c = state.counters()
    assert (c["pulses"], c["scored"]) == (2, 1)


def test_a_pulse_waits_for_the_samples_after_it_and_a_hole_in_the_feed_bounds_its_filter():
    pulse_s = (10 + 0.0) / F_HZ
    short = sine_state(pulse_s + MEASURE_AFTER_S - 0.5, [0.0])
    short.measure()
    assert short.pulses[0]["phase_deg"] is None and short.counters()["r"] is None
    # Chunks the feed dropped two seconds after the pulse: the phase comes from the samples before them.
    hole = int((pulse_s + 2.0) * FS) // 5
    holed = sine_state(40.0, [0.0], skip_chunks=range(hole, hole + 50))
    holed.measure()
    assert holed.pulses[0]["phase_deg"] is None  # within the filter's discarded edge of that stretch
    later = sine_state(40.0, [0.0], skip_chunks=range(hole + 500, hole + 550))
    later.measure()
    assert abs(later.pulses[0]["phase_deg"]) < 3.0


def test_the_feed_never_waits_and_keeps_the_newest_chunks():
    feed = Feed(maxlen=3)
    for i in range(5):
        feed.put(i * 5, np.zeros(5), np.zeros(5), [], 0.0)
    assert [c[0] for c in feed.take()] == [10, 15, 20]
    assert feed.take() == []


def test_columns_come_alike_from_rows_and_from_columns():
    keys = {"filtered": "filters:f:filtered_sample", "phase": "detectors:p:phase_deg"}
    rows = [{"filters:f:filtered_sample": 1.0, "detectors:p:phase_deg": 10.0}, {"filters:f:filtered_sample": 2.0}]
    from_rows = chunk_columns(rows, keys)
    from_cols = chunk_columns({k: [r.get(k, math.nan) for r in rows] for k in keys.values()}, keys)
    for got in (from_rows, from_cols):
        np.testing.assert_array_equal(got["filtered"], [1.0, 2.0])
        np.testing.assert_array_equal(got["phase"], [10.0, np.nan])


async def _never(action, text):
    return "unused"


def test_a_browser_gets_what_changed_and_the_window_again_when_it_fell_behind():
    state = sine_state(40.0, [0.0, 30.0])
    server = ViewServer(state, "tok", False, _never)
    first, cursor = server.delta(None, columns=1000)
    m = json.loads(first)
    # 30 s at 250 Hz over 1000 pixel columns: bins of 8 samples, the window's first whole bin
    # at or after 10 s (sample 2500) and its last ending at the newest sample.
    assert m["reset"] and m["step"] == 8 and m["start"] == 2504
    assert len(m["bins"]["raw"][0]) == len(m["bins"]["raw"][1]) == (10000 - 2504) // 8
    assert m["meta"]["fs"] == FS and len(m["pulses"]) == 2 and set(m["bins"]) == {"raw", "filtered"}
    quiet, cursor = server.delta(cursor, columns=1000)
    q = json.loads(quiet)
    assert not q["reset"] and q["bins"]["raw"] == [[], []] and q["pulses"] == [] and "meta" not in q
    k = np.arange(int(40 * FS), int(41 * FS))
    state.add_chunk(int(40 * FS), T0 + k / FS, np.zeros(len(k)))
    state.add_pulse({**state.pulses[0], "status": "sent", "phase_deg": None})
    more, cursor = server.delta(cursor, columns=1000)
    m = json.loads(more)
    # Only the bins completed since: up to sample 10248, the last 2 samples wait for their bin.
    assert not m["reset"] and m["start"] == 10000 and m["bins"]["raw"] == [[0.0] * 31, [0.0] * 31]
    assert "filtered" not in m["bins"]  # the later chunk had none: the page fills in gaps
    assert [p["fire_index"] for p in m["pulses"]] == [state.pulses[0]["fire_index"]]
    # A plot of another width gets its window again in bins of that width.
    wider, _ = server.delta(cursor, columns=500)
    w = json.loads(wider)
    assert w["reset"] and w["step"] == 15 and w["start"] == 2760 and len(w["bins"]["raw"][0]) == (10245 - 2760) // 15
    # A browser still at the old position gets the whole current window, from its start.
    state.add_chunk(int(41 * FS), T0 + np.arange(int(41 * FS), int(72 * FS)) / FS, np.zeros(int(31 * FS)))
    behind, _ = server.delta(cursor, columns=1000)
    b = json.loads(behind)
    assert b["reset"] and b["start"] == 10504 and len(b["bins"]["raw"][0]) == (18000 - 10504) // 8


@pytest.mark.parametrize("step", [1, 8, 37])
def test_each_bin_keeps_the_lowest_and_highest_sample_it_covers_and_a_hole_stays_a_hole(step):
    """The page draws a line through each pixel column's minimum and maximum: a one-sample
    spike must survive the reduction, and samples the feed dropped must not become values."""
    n = int(40 * FS)
    x = sine(n)
    x[7777], x[7900] = 900.0, -900.0
    present = np.ones(n, bool)
    present[3000:3200] = False
    state = ViewState(Meta(stream="test", fs=FS, channel="Fpz", trigger_ids=["t1"]))
    for at in range(0, n, 5):
        if present[at]:
            state.add_chunk(at, T0 + np.arange(at, at + 5) / FS, x[at : at + 5])
    start, bins = state.bins_since(0, step)
    lo, hi = bins["raw"]
    assert start % step == 0 and start + len(lo) * step == n // step * step
    assert n - 30 * FS <= start < n - 30 * FS + step
    for b in range(len(lo)):
        kept = [x[i] for i in range(start + b * step, start + (b + 1) * step) if present[i]]
        if kept:
            assert (lo[b], hi[b]) == (min(kept), max(kept))
        else:
            assert np.isnan(lo[b]) and np.isnan(hi[b])
    assert np.nanmax(hi) == 900.0 and np.nanmin(lo) == -900.0


@pytest.mark.parametrize(
    "argv, message",
    [
        (["--view-host", "0.0.0.0"], "--view-host needs --view"),
        (["--view", "70000"], "--view port must be 0 to 65535, got 70000"),
        (["--view", "--phase-band", "0.5", "nan"], "--phase-band needs finite numbers, got 0.5 nan"),
    ],
)
def test_view_options_are_checked_before_anything_starts(capsys, argv, message):
    from tidewell_tools import live

    assert live.main(argv) == 1
    assert capsys.readouterr().err == f"tidewell-live: error: {message}\n"


def test_notes_in_the_events_file_are_rows_of_their_own(tmp_path):
    from tidewell_tools.live_markers import Note
    from tidewell_tools.live_outputs import EVENT_COLUMNS
    from tidewell_tools.live_record import Recorder, read_event_rows

    rec = Recorder(tmp_path, {"fs": FS, "channel": "Fpz"}, EVENT_COLUMNS)
    rec.event({"fire_index": 100, "trigger_id": "t1", "status": "scheduled"})
    rec.event(Note("lights off", 100, 1000.4).row())
    rec.event(Note("arousal, 2nd note at the same sample", 100, 1000.5).row())
    rec.event({"fire_index": 100, "trigger_id": "t1", "status": "withheld", "reason": "paused"})
    rec.close()
    rows, cut = read_event_rows(tmp_path / "events.csv", EVENT_COLUMNS)
    assert not cut
    assert [(r["status"], r["reason"]) for r in rows] == [
        ("withheld", "paused"),
        ("note", "lights off"),
        ("note", "arousal, 2nd note at the same sample"),
    ]
