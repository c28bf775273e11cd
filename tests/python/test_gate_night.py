"""The built-in configuration with its sleep gate on synthetic nights: where the pulses fall by
stage, a table of glitches inside N3 with the time to the first pulse after each, and what the
replay summary reports per stage."""

import json

import numpy as np
import pytest

from tidewell_tools import config as cfg, replay as replay_tool, stream
from tidewell_tools.synthetic import generate_night, glitched

FS = 100.0


@pytest.fixture(scope="module")
def night():
    return generate_night(duration_s=2.5 * 3600, fs=FS, seed=1)


def builtin(tmp_path, fs, gated=True):
    text = cfg.builtin_config_text(fs, cfg.PHASE_TEMPLATE_NAME)
    if not gated:
        text = text.replace("inhibition_detector_id: asleep", "inhibition_detector_id: ''")
    path = tmp_path / ("gated.yaml" if gated else "ungated.yaml")
    path.write_text(text, encoding="utf-8")
    return stream.load_processor(path)


def due_indices(processor, samples, chunk):
    result = stream.replay(processor, samples, chunk, progress=False)
    return np.array([f.trigger_index for f in result.firings], dtype=np.float64), result


def test_pulses_stay_out_of_wake_light_sleep_and_rem(tmp_path, night):
    """Without the gate the phase detector fires in every stage; with it at most 2% of the
    pulses are due in W, N1 or REM, and N3 keeps at least 80% of its pulses, 9 a minute."""
    stages = night.stage_per_sample()
    share, deep = {}, {}
    for gated in (False, True):
        due, _ = due_indices(builtin(tmp_path, FS, gated), night.samples, int(0.02 * FS))
        at = stages[np.clip(due.astype(np.int64), 0, len(stages) - 1)]
        share[gated] = np.isin(at, ["W", "N1", "R"]).mean()
        deep[gated] = np.count_nonzero(at == "N3")
    assert share[False] > 0.05
    assert share[True] <= 0.02
    assert deep[True] >= 0.8 * deep[False]
    assert deep[True] / (np.count_nonzero(stages == "N3") / FS / 60.0) >= 9.0


@pytest.mark.parametrize("kind", ["nan_burst", "single_inf", "movement_5mV", "flat_line", "clipping"])
def test_glitch_inside_deep_sleep(tmp_path, night, kind):
    """No pulse is due during the glitch, and pulses come again within 15 s of its end."""
    stages = night.stage_per_sample()
    at = int(np.flatnonzero(stages == "N3")[0] + 300 * FS)
    assert np.all(stages[at : at + int(60 * FS)] == "N3")
    x, n = glitched(night.samples[: at + int(60 * FS)], at, kind, FS)
    due, _ = due_indices(builtin(tmp_path, FS), x, int(0.02 * FS))
    assert not np.any((due >= at) & (due < at + n))
    after = due[due >= at + n]
    assert after.size and (after.min() - (at + n)) / FS <= 15.0


def test_replay_summary_gives_pulses_and_gated_time_per_stage(tmp_path, night, capsys):
    samples = night.samples[: int(3600 * FS)]
    recording = tmp_path / "night.npy"
    np.save(recording, samples)
    hypnogram = tmp_path / "stages.csv"
    epochs = [f"{k * 30.0},30.0,{s}" for k, s in enumerate(night.stages[: len(samples) // int(30 * FS)])]
    hypnogram.write_text("onset_s,duration_s,stage\n" + "\n".join(epochs) + "\n", encoding="utf-8")
    out = tmp_path / "out"
    code = replay_tool.main([str(recording), "--fs", "100", "--hypnogram", str(hypnogram), "--out", str(out)])
    stdout = capsys.readouterr().out
    assert code == 0
    summary = json.loads((out / "summary.json").read_text(encoding="utf-8"))
    by_stage = summary["by_stage"]
    assert set(by_stage) == {"W", "N1", "N2", "N3", "R"}
    assert sum(b["pulses"] for b in by_stage.values()) <= summary["pulses"]["total"]
    gated = summary["gate"]["gated_s"]["asleep"]
    assert gated == pytest.approx(sum(b["gated_minutes"]["asleep"] for b in by_stage.values()) * 60.0, abs=30.0)
    # Wake is withheld almost throughout, deep sleep for the most part not.
    for stage, low, high in (("W", 0.8, 1.0), ("N3", 0.0, 0.5)):
        if by_stage[stage]["minutes"] > 1.0:
            assert low <= by_stage[stage]["gated_minutes"]["asleep"] / by_stage[stage]["minutes"] <= high
    assert summary["gate"]["non_finite_samples"] == 0
    assert "Gate        asleep withheld pulses for" in stdout
