"""Study protocols: the file's messages, the click scheduler, and protocols through the replay tool."""

from __future__ import annotations

import csv
import json
import math
from pathlib import Path

import numpy as np
import pytest
import yaml

from conftest import REPO  # noqa: F401  (puts the tools on the path)
from tidewell_tools import ToolError, __version__, replay as replay_tool
from tidewell_tools.protocol import ClickScheduler, Protocol, parse_protocol, read_protocol

# --- the file -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("text", "message"),
    [
        pytest.param("- clicks: 2\n", "expected a mapping of fields such as 'clicks: 2', got a list", id="list"),
        pytest.param("2\n", "expected a mapping of fields such as 'clicks: 2', got 2", id="scalar"),
        pytest.param("click: 2\n", "unknown field 'click' (did you mean 'clicks'?)", id="typo"),
        pytest.param(
            "lights: off\n",
            "unknown field 'lights'; the fields are condition, clicks, click_interval_ms, refractory_ms, on_s, "
            "off_s, start_after_s, max_pulses",
            id="unknown",
        ),
        pytest.param("condition: Sham\n", "condition must be 'stim' or 'sham', got 'Sham'", id="condition-case"),
        pytest.param("clicks: 0\n", "clicks must be a whole number from 1 to 100, got 0", id="no-clicks"),
        pytest.param("clicks: 1.5\n", "clicks must be a whole number from 1 to 100, got 1.5", id="half-click"),
        pytest.param("clicks: true\n", "clicks must be a whole number from 1 to 100, got True", id="bool"),
        pytest.param("clicks: 1000000\n", "clicks must be a whole number from 1 to 100, got 1000000", id="many"),
        pytest.param(
            "clicks: 2\n", "click_interval_ms is required when clicks is more than 1 (clicks: 2)", id="no-interval"
        ),
        pytest.param(
            "clicks: 2\nclick_interval_ms: 0\n",
            "click_interval_ms must be a positive number of milliseconds, got 0",
            id="zero-interval",
        ),
        pytest.param(
            "refractory_ms: -1\n", "refractory_ms must be a number >= 0 of milliseconds, got -1", id="negative"
        ),
        pytest.param("refractory_ms: .nan\n", "refractory_ms must be a number >= 0 of milliseconds, got nan", id="nan"),
        pytest.param(
            "start_after_s: '600'\n", "start_after_s must be a number >= 0 of seconds, got '600'", id="text-number"
        ),
        pytest.param("on_s: 6\n", "on_s and off_s come together: off_s is missing", id="on-alone"),
        pytest.param("off_s: 6\n", "on_s and off_s come together: on_s is missing", id="off-alone"),
        pytest.param("on_s: 6\noff_s: .inf\n", "off_s must be a positive number of seconds, got inf", id="inf"),
        pytest.param("max_pulses: -3\n", "max_pulses must be a whole number >= 0, got -3", id="negative-cap"),
        pytest.param("clicks: [2\n", "line 2, column 1: expected ',' or ']', but got '<stream end>'", id="yaml"),
    ],
)
def test_bad_protocol_is_one_line_naming_the_file(tmp_path, text, message):
    path = tmp_path / "protocol.yaml"
    path.write_text(text, encoding="utf-8")
    with pytest.raises(ToolError) as e:
        read_protocol(path)
    assert str(e.value) == f"protocol {path}: {message}"


def test_protocol_fields_and_defaults(tmp_path):
    path = tmp_path / "p.yaml"
    path.write_text("# nothing but a comment\n", encoding="utf-8")
    assert read_protocol(path) == Protocol()
    assert parse_protocol({"clicks": None, "max_pulses": None}) == Protocol()
    full = {
        "condition": "sham",
        "clicks": 2,
        "click_interval_ms": 1075,
        "refractory_ms": 2500,
        "on_s": 6,
        "off_s": 6.5,
        "start_after_s": 600,
        "max_pulses": 0,
    }
    assert parse_protocol(full).as_dict() == {
        **full,
        "click_interval_ms": 1075.0,
        "refractory_ms": 2500.0,
        "on_s": 6.0,
        "off_s": 6.5,
        "start_after_s": 600.0,
    }


@pytest.mark.parametrize(
    ("name", "message"),
    [
        ("missing.yaml", "protocol file not found: {d}/missing.yaml"),
        ("", "protocol file is a directory, not a file: {d}"),
    ],
)
def test_protocol_file_that_cannot_be_read(tmp_path, name, message):
    with pytest.raises(ToolError) as e:
        read_protocol(tmp_path / name)
    assert str(e.value) == message.format(d=tmp_path)


# --- the scheduler, on due times given by hand ----------------------------------------------------


def decide_all(protocol, dues, fs=100.0, decided_at=None):
    s = ClickScheduler(protocol, fs)
    decided_at = decided_at or [-math.inf] * len(dues)
    return [
        (c.train, c.click, c.position, c.block, c.status, c.reason)
        for d, now in zip(dues, decided_at)
        for c in s.decide(d, now)
    ]


def test_boundaries_are_half_open():
    # At 100 Hz: ON 0-2 s, OFF 2-3 s; start at 1 s; 500 ms from a train's last click.
    p = Protocol(on_s=2, off_s=1, start_after_s=1, refractory_ms=500)
    assert decide_all(p, [99.0, 100.0, 149.0, 150.0, 199.5, 200.0, 300.0]) == [
        (1, 1, 99.0, "on", "withheld", "before_start"),
        (2, 1, 100.0, "on", "sent", ""),  # exactly at the start
        (3, 1, 149.0, "on", "withheld", "refractory"),
        (4, 1, 150.0, "on", "sent", ""),  # exactly 500 ms after the last click
        (5, 1, 199.5, "on", "withheld", "refractory"),
        (6, 1, 200.0, "off", "withheld", "off_block"),  # OFF begins exactly at on_s
        (7, 1, 300.0, "on", "sent", ""),  # the next period is ON again
    ]


def test_a_detection_inside_a_train_starts_none_even_without_refractory():
    p = Protocol(clicks=3, click_interval_ms=100)
    got = decide_all(p, [0.0, 15.0, 20.0, 21.0])
    assert [(t, c, x, st) for t, c, x, _, st, _ in got] == [
        (1, 1, 0.0, "sent"),
        (1, 2, 10.0, "sent"),
        (1, 3, 20.0, "sent"),
        (2, 1, 15.0, "withheld"),
        (2, 2, 25.0, "withheld"),
        (2, 3, 35.0, "withheld"),
        (3, 1, 20.0, "sent"),
        (3, 2, 30.0, "sent"),
        (3, 3, 40.0, "sent"),  # at the last click: allowed
        (4, 1, 21.0, "withheld"),
        (4, 2, 31.0, "withheld"),
        (4, 3, 41.0, "withheld"),
    ]


def test_missed_clicks_count_for_the_train_not_for_the_cap():
    # Live: the first train is decided when its first click is already due. The train still
    # holds its refractory period; the cap counts only clicks that went out.
    p = Protocol(clicks=2, click_interval_ms=1000, refractory_ms=1000, max_pulses=3)
    got = decide_all(p, [100.0, 250.0, 400.0, 550.0, 1000.0], decided_at=[100.0, 250.0, 300.0, 500.0, 999.0])
    assert [(t, c, st, r) for t, c, _, _, st, r in got] == [
        (1, 1, "missed", ""),
        (1, 2, "sent", ""),
        (2, 1, "withheld", "refractory"),
        (2, 2, "withheld", "refractory"),  # 250 < 200 + 100
        (3, 1, "sent", ""),
        (3, 2, "sent", ""),  # the third click: the cap is reached
        (4, 1, "withheld", "refractory"),
        (4, 2, "withheld", "refractory"),
        (5, 1, "withheld", "max_pulses"),
        (5, 2, "withheld", "max_pulses"),
    ]


def test_cap_cuts_a_train_and_a_detection_without_due_time_is_withheld():
    p = Protocol(clicks=2, click_interval_ms=100, max_pulses=3)
    got = decide_all(p, [0.0, math.nan, 5.0, 100.0])
    assert [(t, c, st, r) for t, c, _, _, st, r in got] == [
        (1, 1, "sent", ""),
        (1, 2, "sent", ""),
        (2, 1, "withheld", "no_due_time"),
        (2, 2, "withheld", "no_due_time"),
        (3, 1, "withheld", "refractory"),
        (3, 2, "withheld", "refractory"),
        (4, 1, "sent", ""),
        (4, 2, "withheld", "max_pulses"),
    ]


def test_without_a_pause_every_firing_is_sent_even_out_of_order():
    # Two triggers may fire on one sample with different due times; one click holds no time.
    got = decide_all(Protocol(), [50.0, 40.0, 40.0])
    assert [st for _, _, _, _, st, _ in got] == ["sent"] * 3
    got = decide_all(Protocol(refractory_ms=1), [50.0, 40.0])
    assert [r for _, _, _, _, _, r in got] == ["", "refractory"]


def test_a_paused_train_is_withheld_and_holds_no_pause():
    p = Protocol(clicks=2, click_interval_ms=100, refractory_ms=1000, max_pulses=2)
    s = ClickScheduler(p, 100.0)
    assert [(c.status, c.reason) for c in s.decide(0.0, withhold="paused")] == [("withheld", "paused")] * 2
    assert [c.status for c in s.decide(20.0)] == ["sent", "sent"]  # neither refractory nor capped by the pause


def test_fractional_click_positions_are_exact():
    # 1075 ms at 100 Hz is 107.5 samples; computed as 1.075 s x 100 it would not be.
    got = decide_all(Protocol(clicks=3, click_interval_ms=1075), [10.0], fs=100.0)
    assert [x for _, _, x, _, _, _ in got] == [10.0, 117.5, 225.0]


# --- protocols through the replay tool ------------------------------------------------------

FS = 100.0
# A 1-Hz slow oscillation for 40 s: the detector below accepts every trough, and detection k
# (from 0) is due within second k of the recording.
SINE_CONFIG = """\
processor:
  verbose: false
  fs: 100.0
  channel: 0
  enable_debug_logging: false
filters:
  bandpass_filters:
    - {id: f1, f_low: 0.25, f_high: 3.0}
detectors:
  wave_peak_detectors:
    - {id: d1, filter_id: f1, z_score_threshold: 0.5, sinusoidness_threshold: 0.5, check_sinusoidness: true,
       wave_polarity: downwave, min_wave_length_ms: 250.0, max_wave_length_ms: 1000.0}
triggers:
  pulse_triggers:
    - {id: t1, activation_detector_id: d1, inhibition_detector_id: '', inhibition_cooldown_ms: 0.0,
       pulse_cooldown_ms: 0.0}
"""
DETECTIONS = 40


@pytest.fixture(scope="module")
def sine(tmp_path_factory):
    d = tmp_path_factory.mktemp("sine")
    np.save(d / "sine.npy", -60.0 * np.sin(2 * np.pi * np.arange(int(40 * FS)) / FS))
    (d / "config.yaml").write_text(SINE_CONFIG, encoding="utf-8")
    return d


def run_replay(sine: Path, out: Path, protocol: str | None, capsys) -> str:
    argv = [str(sine / "sine.npy"), "--fs", "100", "--config", str(sine / "config.yaml"), "--out", str(out)]
    if protocol is not None:
        (out.parent / f"{out.name}.yaml").write_text(protocol, encoding="utf-8")
        argv += ["--protocol", str(out.parent / f"{out.name}.yaml")]
    code = replay_tool.main(argv)
    stdout, err = capsys.readouterr()
    assert code == 0, err
    return stdout


def read_table(path: Path, delimiter=",") -> list[dict]:
    with path.open(newline="", encoding="utf-8") as f:
        return list(csv.DictReader(f, delimiter=delimiter))


@pytest.fixture(scope="module")
def dues(sine, tmp_path_factory):
    """The due sample of every detection, from a replay without a protocol."""
    out = tmp_path_factory.mktemp("base")
    assert (
        replay_tool.main(
            [str(sine / "sine.npy"), "--fs", "100", "--config", str(sine / "config.yaml"), "--out", str(out)]
        )
        == 0
    )
    rows = read_table(out / "events.tsv", "\t")
    due = [round(float(r["onset"]) * FS, 3) for r in rows]
    # The premise of every row below: one detection per second, due within that second.
    assert [int(d // FS) for d in due] == list(range(DETECTIONS))
    assert {r["status"] for r in rows} == {"sent"} and {r["trial_type"] for r in rows} == {"stim"}
    return due


def every(*ranges) -> set[int]:
    return {k for r in ranges for k in r}


# Each row: the protocol, the detections (numbered from 0) that start a train, and the withheld
# clicks by reason, all worked out from "detection k is due within second k".
PROTOCOLS = [
    pytest.param(None, every(range(40)), {}, id="none"),
    pytest.param(
        # 1075 + 2500 ms after a train's first click: the next detection due more than 3.575 s later,
        # which with one detection a second is every fourth.
        "clicks: 2\nclick_interval_ms: 1075\nrefractory_ms: 2500\n",
        every(range(0, 40, 4)),
        {"refractory": 60},
        id="two-clicks-refractory",
    ),
    pytest.param(
        "on_s: 6\noff_s: 6\n",
        every(range(0, 6), range(12, 18), range(24, 30), range(36, 40)),
        {"off_block": 18},
        id="on-off",
    ),
    pytest.param("start_after_s: 10\n", every(range(10, 40)), {"before_start": 10}, id="start-after"),
    pytest.param(
        # Two clicks 500 ms apart: the cap of 5 falls on the second click of the third train.
        "clicks: 2\nclick_interval_ms: 500\nmax_pulses: 5\n",
        every(range(3)),
        {"max_pulses": 75},
        id="cap",
    ),
    pytest.param(
        # Starts at 3 s; OFF in 6-12, 18-24, 30-36 s; trains at 3, 12, 16, 24, 28, 36 (each one
        # holds the next three seconds), the rest refractory.
        "clicks: 2\nclick_interval_ms: 1075\nrefractory_ms: 2500\non_s: 6\noff_s: 6\nstart_after_s: 3\n",
        {3, 12, 16, 24, 28, 36},
        {"before_start": 6, "off_block": 36, "refractory": 26},
        id="combined",
    ),
]


@pytest.mark.parametrize(("protocol", "trains", "withheld"), PROTOCOLS)
def test_protocol_through_replay(sine, dues, tmp_path, capsys, protocol, trains, withheld):
    stdout = run_replay(sine, tmp_path / "stim", protocol, capsys)
    parsed = Protocol() if protocol is None else parse_protocol(yaml.safe_load(protocol))
    interval = (parsed.click_interval_ms or 0) * FS / 1000.0

    rows = read_table(tmp_path / "stim" / "events.tsv", "\t")
    expected = []
    for k, due in enumerate(dues):
        for c in range(parsed.clicks):
            expected.append((k + 1, c + 1, round((due + c * interval) / FS, 6)))
    assert [(int(r["train"]), int(r["click"]), float(r["onset"])) for r in rows] == expected
    assert {r["trial_type"] for r in rows} == {r["condition"] for r in rows} == {"stim"}

    sent = [r for r in rows if r["status"] == "sent"]
    assert {int(r["train"]) - 1 for r in sent} == trains
    assert len(sent) == (parsed.max_pulses if parsed.max_pulses is not None else len(trains) * parsed.clicks)
    reasons = {}
    for r in rows:
        if r["status"] == "withheld":
            reasons[r["reason"]] = reasons.get(r["reason"], 0) + 1
    assert reasons == withheld

    summary = json.loads((tmp_path / "stim" / "summary.json").read_text())
    assert summary["pulses"]["total"] == len(sent)
    events = read_table(tmp_path / "stim" / "events.csv")
    assert len(events) == len(rows)
    if protocol is None:
        return
    # The BIDS sidecar describes every column; the parameters hold what decided the clicks.
    out = tmp_path / "stim"
    with (out / "events.tsv").open(encoding="utf-8") as f:
        header = f.readline().rstrip("\n").split("\t")
    assert list(json.loads((out / "events.json").read_text())) == header
    parameters = json.loads((out / "closed_loop.json").read_text())
    assert parameters["configuration"] == yaml.safe_load(SINE_CONFIG)
    assert (parameters["protocol"], parameters["library_version"]) == (parsed.as_dict(), __version__)
    p = summary["protocol"]
    assert (p["clicks"]["sent"], p["trains_started"], p["withheld"]) == (len(sent), len(trains), reasons)
    assert [(e["train"], e["click"], e["status"], e["reason"]) for e in events] == [
        (r["train"], r["click"], r["status"], "" if r["reason"] == "n/a" else r["reason"]) for r in rows
    ]
    # Phase is scored from each sent train's first click only.
    assert summary["pulses"]["scored"] == sum(
        1 for e in events if e["status"] == "sent" and e["click"] == "1" and e["phase_deg"]
    )

    # A sham night sends the same trains; only its condition differs, and the console, which the
    # experimenter may be blind to, never names it.
    sham_stdout = run_replay(sine, tmp_path / "sham", protocol + "condition: sham\n", capsys)
    sham = read_table(tmp_path / "sham" / "events.tsv", "\t")
    assert [{**r, "trial_type": "stim", "condition": "stim"} for r in sham] == rows
    assert {r["trial_type"] for r in sham} == {"sham"}
    assert json.loads((tmp_path / "sham" / "summary.json").read_text())["protocol"]["condition"] == "sham"
    protocol_line = [line for line in stdout.splitlines() if line.startswith("Protocol")]
    assert protocol_line == [line for line in sham_stdout.splitlines() if line.startswith("Protocol")]
    assert "sham" not in sham_stdout.replace(str(tmp_path / "sham"), "")
