"""tidewell-tune for the phase-tracking detector, alone and next to the wave-peak detector."""

from __future__ import annotations

import csv
import json

import numpy as np
import pytest
import yaml
from test_tune import FS, isolated, needs_isolation, so_recording

from tidewell_tools import tune, tune_score, tune_search, tune_space
from tidewell_tools.stream import load_processor, replay


@pytest.mark.parametrize(
    "detector, names",
    [
        ("phase", ["phase_f_low", "phase_f_high", "window_ms", "amplitude_z_threshold", "lead_ms", "target_phase_deg"]),
        (
            "both",
            [p.name for p in tune_space.WAVE_PEAK_SPACE]
            + ["phase_f_low", "phase_f_high", "window_ms", "amplitude_z_threshold", "lead_ms", "target_phase_deg"],
        ),
    ],
)
def test_every_searched_setting_has_its_place_in_the_starting_configuration(detector, names):
    space = tune_space.search_space(detector)
    assert [p.name for p in space] == names
    base = tune_space.base_config(FS, detector)
    start = tune_space.builtin_values(base, space)
    assert start["phase_f_low"] == 0.45 and start["window_ms"] == 2000.0 and start["lead_ms"] == 0.0
    assert start["target_phase_deg"] == 0.0
    # Every value of a candidate lands where the engine reads it.
    corner = {p.name: p.high if p.step else False for p in space}
    cfg = yaml.safe_load(tune_space.render(base, space, corner))
    (phase,) = cfg["detectors"]["phase_detectors"]
    assert (
        phase["f_low"],
        phase["f_high"],
        phase["window_ms"],
        phase["amplitude_z_threshold"],
        phase["lead_ms"],
        phase["target_phase_deg"],
    ) == (0.8, 3.0, 4000.0, 2.0, 200.0, 60.0)
    triggers = [t["activation_detector_id"] for t in cfg["triggers"]["pulse_triggers"]]
    assert triggers == (["so_trough", "so_phase"] if detector == "both" else ["so_phase"])


@pytest.mark.parametrize(
    "values",
    [
        {},  # the starting configuration
        {"phase_f_low": 0.3, "phase_f_high": 1.2, "window_ms": 3000.0, "amplitude_z_threshold": -0.5, "lead_ms": 60.0},
    ],
)
def test_search_fires_where_the_replay_tool_fires(values, tmp_path):
    """Both kinds at once: large engine calls in the search, 20-ms chunks in the replay tool, the same firings."""
    x = so_recording(4, duration_s=120.0)
    text = tune_space.render(tune_space.base_config(FS, "both"), tune_space.search_space("both"), values)
    due = tune_score.trigger_indices(tune_score.load_candidate(text), x, 2)
    path = tmp_path / "c.yaml"
    path.write_text(text, encoding="utf-8")
    firings = replay(load_processor(path), x, 2, progress=False).firings
    assert {f.trigger_id for f in firings} == {"up_state", "phase_up_state"}
    assert len(firings) > 20
    assert due.tolist() == [f.trigger_index for f in firings]


@needs_isolation
def test_phase_search_runs_and_writes_a_phase_configuration(tmp_path, capsys):
    assert isolated()
    rec = tmp_path / "so.npy"
    np.save(rec, so_recording(7, duration_s=180.0))
    out = tmp_path / "out"
    argv = [
        str(rec),
        "--fs",
        str(FS),
        "--detector",
        "phase",
        "--trials",
        "6",
        "--batch",
        "3",
        "--seed",
        "1",
        "--workers",
        "1",
        "--min-r",
        "0.5",
        "--min-rate",
        "5",
        "--out",
        str(out),
    ]
    assert tune.main(argv) == 0, capsys.readouterr().err
    summary = json.loads((out / "summary.json").read_text())
    assert summary["detector"] == "phase"
    with (out / "trials.csv").open(newline="") as f:
        trials = list(csv.DictReader(f))
    assert len(trials) == 6 and float(trials[0]["phase_f_low"]) == 0.45
    cfg = yaml.safe_load((out / "config.yaml").read_text())
    (phase,) = cfg["detectors"]["phase_detectors"]
    assert phase["window_ms"] == summary["chosen"]["settings"]["window_ms"]
    assert summary["chosen"]["calibration"]["pulses"] > 0
    # The aim is bounded on each recording, and the report says where the choice holds.
    assert summary["objective"].endswith("and a mean error within +-20 deg on each recording's calibration part")
    assert summary["settings"]["max_mean_error_deg"] == 20.0
    assert all(
        isinstance(r[part]["holds"], bool)
        for r in summary["chosen"]["per_recording"]
        for part in ("calibration", "held_back")
    )
    assert "Each part   whether the chosen configuration meets the floors and the aim bound" in capsys.readouterr().out


def fig(per_minute: float, r: float, mean: float, within_45: int) -> dict:
    return {"per_minute": per_minute, "resultant_length": r, "mean_error_deg": mean, "within_45": within_45}


# Three candidates, each scored on two recordings' calibration parts. "wide" lands the most
# pulses within +-45 deg, but on the second recording its mean pulse is 35 deg late: pooled,
# the two parts' means (-10 and +35) look like a fair aim.
CANDIDATES = {
    "wide": (fig(14, 0.92, 12.0, 100), [fig(14, 0.93, -10.0, 50), fig(14, 0.91, 35.0, 50)]),
    "aimed": (fig(12, 0.91, -1.0, 80), [fig(12, 0.90, 5.0, 40), fig(12, 0.92, -8.0, 40)]),
    "far": (fig(15, 0.95, 50.0, 90), [fig(15, 0.95, 50.0, 45), fig(15, 0.95, 50.0, 45)]),
}


@pytest.mark.parametrize(
    "names, bound, chosen",
    [
        # The aim bound refuses "wide" and "far", though they score more.
        (["wide", "aimed", "far"], 20.0, "aimed"),
        # The wave-peak search has no bound: the count decides.
        (["wide", "aimed", "far"], None, "wide"),
        # Without a candidate in bounds, the one nearest them: 15 deg over is less than 30.
        (["far", "wide"], 20.0, "wide"),
        # A looser bound lets the second recording's 35 deg through.
        (["aimed", "wide"], 40.0, "wide"),
    ],
)
def test_a_candidate_whose_mean_pulse_is_off_target_on_one_recording_is_not_chosen(names, bound, chosen):
    trials = []
    for number, name in enumerate(names):
        pooled, parts = CANDIDATES[name]
        trials.append(
            tune_search.Trial(
                number=number,
                values={"name": name},
                text="",
                figures=pooled,
                constraints=tune_search.constraints(pooled, 10.0, 0.9, bound, parts),
            )
        )
    assert tune_search.choose(trials, 10.0, 0.9, bound).values["name"] == chosen
