"""Clicks withdrawn because the sleep gate closed after they were decided and before they were due.

The fixture: slow waves whose every fifth one is large, so that the built-in configuration fires
on the large ones only, and a glitch that starts a few samples after the firing on some of them,
before the pulse is due. The firing itself cannot see the glitch; the gate closes on it at once.
"""

import csv
import json

import numpy as np
import pytest

from tidewell_tools import config as cfg, replay as replay_tool, stream
from tidewell_tools.live_horizon import with_horizon
from tidewell_tools.protocol import GATE_CLOSED, SENT, WITHHELD, Protocol, schedule_firings
from tidewell_tools.withdrawal import ReplayWithdrawal, closes

FS = 250.0
PERIOD_S = 5  # one large wave in each, the first; the fifth is large too
CHUNK = 5  # 20 ms at 250 Hz, the replay's default chunk


def waves(seconds: float, fs: float = FS) -> np.ndarray:
    """1-Hz waves with their up-states at k + 0.5 s; seconds 0 and 4 of every period are large.
    The one that ends the period is the larger: after a glitch has closed the gate on the first,
    its envelope stands well above the phase detector's threshold (z about 0.9 against 0.5), so
    that it fires on it in every period."""
    t = np.arange(int(seconds * fs)) / fs
    amplitude = np.array([150.0, 60.0, 70.0, 60.0, 200.0])[t.astype(np.int64) % PERIOD_S]
    return amplitude * np.sin(2 * np.pi * t - np.pi / 2) + np.random.default_rng(0).normal(0.0, 3.0, t.size)


def firings(samples: np.ndarray, horizon_ms: float, tmp_path) -> list[stream.Firing]:
    path = tmp_path / "config.yaml"
    path.write_text(with_horizon(cfg.builtin_config_text(FS, cfg.PHASE_TEMPLATE_NAME), horizon_ms), encoding="utf-8")
    return stream.replay(stream.load_processor(path), samples, CHUNK, progress=False).firings


def glitch(x: np.ndarray, start: int, kind: str) -> None:
    """A 0.2-s glitch from ``start``: NaN samples, or a 5-mV step of a movement."""
    n = int(0.2 * FS)
    if kind == "nan_burst":
        x[start : start + n] = np.nan
    else:
        x[start : start + n] += 5000.0


def glitched_waves(seconds: float, horizon_ms: float, after: int, kind: str, tmp_path) -> tuple[np.ndarray, int]:
    """The waves with a glitch ``after`` samples after the firing on the first wave of the third
    period; returns them and that firing."""
    x = waves(seconds)
    period = int(PERIOD_S * FS)
    (hit,) = [f.fire_index for f in firings(x, horizon_ms, tmp_path) if 0 <= f.fire_index - 2 * period < FS]
    glitch(x, hit + after, kind)
    return x, hit


def read_events(path):
    with path.open(newline="", encoding="utf-8") as f:
        return list(csv.DictReader(f))


def replayed_clicks(x, tmp_path) -> list[tuple[int, str, str]]:
    """(firing, status, reason) of each click of a replay through the built-in configuration."""
    path = tmp_path / "config.yaml"
    path.write_text(cfg.builtin_config_text(FS, cfg.PHASE_TEMPLATE_NAME), encoding="utf-8")
    result = stream.replay(stream.load_processor(path), x, CHUNK, progress=False, config_path=path)
    placed = schedule_firings(Protocol(), FS, result.firings, result.withdrawal)
    return [(result.firings[k].fire_index, c.status, c.reason) for k, c in placed]


@pytest.mark.parametrize("kind", ["nan_burst", "movement"])
def test_a_click_the_gate_closes_on_before_it_is_due_is_withdrawn(tmp_path, kind):
    x, hit = glitched_waves(20.0, 40.0, 2, kind, tmp_path)
    # The glitch starts within the firing's own 20-ms chunk, which the host has in hand when it
    # decides; the pulse is due nine samples (36 ms) after the firing.
    assert hit % CHUNK + 2 < CHUNK
    clicks = replayed_clicks(x, tmp_path)
    assert [(f, status) for f, status, reason in clicks if reason == GATE_CLOSED] == [(hit, WITHHELD)]
    # The large wave that ends the period before is decided a second before the glitch and sent.
    sent = [f for f, status, _ in clicks if status == SENT]
    assert any(hit - 1.2 * FS < f < hit for f in sent)


def test_a_glitch_the_host_has_only_after_the_due_time_withdraws_nothing(tmp_path):
    """A glitch in the chunk after the firing's arrives one horizon after that chunk's first
    sample, after the pulse was due: the replay sends the pulse, as a live host would."""
    x, hit = glitched_waves(20.0, 40.0, CHUNK, "nan_burst", tmp_path)
    clicks = replayed_clicks(x, tmp_path)
    assert (hit, SENT, "") in clicks


def test_replay_reports_the_withdrawn_clicks(tmp_path, capsys):
    x, hit = glitched_waves(20.0, 40.0, 2, "movement", tmp_path)
    np.save(tmp_path / "x.npy", x)
    assert replay_tool.main([str(tmp_path / "x.npy"), "--fs", str(FS), "--out", str(tmp_path / "out")]) == 0
    stdout = capsys.readouterr().out
    events = read_events(tmp_path / "out" / "events.csv")
    assert [(int(e["fire_index"]), e["status"]) for e in events if e["reason"] == GATE_CLOSED] == [(hit, WITHHELD)]
    summary = json.loads((tmp_path / "out" / "summary.json").read_text(encoding="utf-8"))
    assert summary["pulses"]["withheld_gate_closed"] == 1
    assert summary["pulses"]["total"] == sum(e["status"] == SENT for e in events) == len(events) - 1
    assert "            1 withheld: the gate closed before they were due" in stdout


@pytest.mark.parametrize(
    "chunk, horizon, fire, due, expected",
    [
        (5, 9.0, 122, 131.0, 124),  # only the firing's own chunk (120-124) is in hand
        (5, 9.0, 122, 206.0, 199),  # chunk 195-199 is in hand at 204, chunk 200-204 at 209
        (5, 0.0, 10, 30.0, 24),  # no horizon: a chunk is in hand after its last sample (20-24 at 25)
        (5, 0.0, 10, 12.0, 12),  # due inside its own chunk: up to the due sample
        (5, 25.0, 3, 40.0, 14),  # chunk 10-14 is in hand at 35, chunk 15-19 at 40
    ],
)
def test_samples_in_hand_before_a_click_is_due(chunk, horizon, fire, due, expected):
    assert ReplayWithdrawal({}, chunk, horizon).in_hand_until(fire, due) == expected


@pytest.mark.parametrize(
    "closed, fire, until, expected",
    [
        ([], 10, 20.0, False),
        ([10], 10, 20.0, False),  # on the firing sample itself the trigger was not inhibited
        ([11], 10, 20.0, True),
        ([20], 10, 20.0, True),
        ([21], 10, 20.0, False),
        ([3, 25], 10, 20.0, False),
        ([3, 15, 25], 10, 20.0, True),
        ([15], 10, 10.0, False),
    ],
)
def test_the_gate_closes_after_the_firing_and_by_the_last_sample_in_hand(closed, fire, until, expected):
    assert closes(np.array(closed, dtype=np.int64), fire, until) is expected


def test_a_withdrawn_click_leaves_room_under_max_pulses_and_holds_its_refractory_period():
    gate = np.zeros(1200, dtype=bool)
    gate[405] = True  # between the second train's two clicks
    withdrawal = ReplayWithdrawal({"t": gate}, 10, 0.0)
    protocol = Protocol(clicks=2, click_interval_ms=100.0, refractory_ms=150.0, max_pulses=4)
    fired = [stream.Firing(int(d) - 10, "t", d) for d in (100.0, 400.0, 450.0, 900.0)]
    placed = [(c.train, c.click, c.status, c.reason) for _, c in schedule_firings(protocol, 1000.0, fired, withdrawal)]
    assert placed == [
        (1, 1, SENT, ""),
        (1, 2, SENT, ""),
        (2, 1, SENT, ""),  # due at 400: the gate closes only after it
        (2, 2, WITHHELD, GATE_CLOSED),  # due at 500
        (3, 1, WITHHELD, "refractory"),  # within 150 ms of the withdrawn click at 500
        (3, 2, WITHHELD, "refractory"),
        (4, 1, SENT, ""),  # the fourth click sent
        (4, 2, WITHHELD, "max_pulses"),
    ]
