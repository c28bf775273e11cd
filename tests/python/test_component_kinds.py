"""Every component kind through the per-sample path, the column path and the replay tool's runner.

One fixed signal runs through a filter, one detector of each kind in turn and a trigger. A kind
that lacks a column path, writes a key it does not list, or misses a key the tools read fails
here; so does a kind added to the module without a row in RECORDS.
"""

from __future__ import annotations

import numpy as np
import pytest

import tidewell
from conftest import config_text
from tidewell_tools import keys, synthetic
from tidewell_tools.stream import replay

FS = 100.0

# One record of every kind, by the configuration list that holds it.
RECORDS = {
    "bandpass_filters": (keys.FILTERS, "{id: band, f_low: 0.25, f_high: 3.0}"),
    "wave_peak_detectors": (
        keys.DETECTORS,
        "{id: det, filter_id: band, z_score_threshold: 1.0, sinusoidness_threshold: 0.5, check_sinusoidness: true, "
        "wave_polarity: downwave, min_wave_length_ms: 250.0, max_wave_length_ms: 1000.0}",
    ),
    "phase_detectors": (
        keys.DETECTORS,
        "{id: det, filter_id: band, f_low: 0.45, f_high: 1.75, window_ms: 2000.0, target_phase_deg: 0.0, "
        "lead_ms: 0.0, horizon_ms: 100.0, amplitude_z_threshold: 0.5, amplitude_time_constant_ms: 60000.0, "
        "min_frequency_hz: 0.5, max_frequency_hz: 2.0}",
    ),
    "sleep_gates": (
        keys.DETECTORS,
        "{id: det, power_time_constant_ms: 2000.0, wake_ratio_limit: 0.25, muscle_ratio_limit: 0.1, "
        "ratio_rise_limit: 10.0, arousal_hold_ms: 10000.0, amplitude_limit: 8.0, flat_ms: 100.0, "
        "artefact_hold_ms: 3000.0, depth_hold_ms: 5000.0, statistics_time_constant_ms: 60000.0, "
        "baseline_memory_ms: 3600000.0, min_slow_wave_ratio: 0.1}",
    ),
    "pulse_triggers": (
        keys.TRIGGERS,
        "{id: trig, activation_detector_id: det, inhibition_detector_id: '', inhibition_cooldown_ms: 0.0, "
        "pulse_cooldown_ms: 0.0}",
    ),
}
DETECTOR_KINDS = [kind for kind, (category, _) in RECORDS.items() if category == keys.DETECTORS]
# The keys the tools need of each category; the others they read with a default.
NEEDED = {
    keys.FILTERS: (keys.FILTERED,),
    keys.DETECTORS: (keys.DETECTED,),
    keys.TRIGGERS: (keys.TRIGGERED, keys.TRIGGER_INDEX),
}


def pipeline(detector_kind: str) -> str:
    """The filter, one detector of ``detector_kind`` and the trigger on it."""
    text = ""
    for category in (keys.FILTERS, keys.DETECTORS, keys.TRIGGERS):
        text += f"{category}:\n"
        for kind, (cat, record) in RECORDS.items():
            if cat == category:
                chosen = cat != keys.DETECTORS or kind == detector_kind
                text += f"  {kind}:" + (f"\n    - {record}\n" if chosen else " []\n")
    return text


def test_every_kind_of_the_module_has_a_record():
    added_by = [name for name in dir(tidewell.PySignalProcessor) if name.startswith("add_")]
    assert len(added_by) == len(RECORDS)


@pytest.fixture(scope="module")
def signal():
    return synthetic.generate(duration_s=60.0, fs=FS, seed=5).samples


def rows_as_columns(rows: list[dict]) -> dict[str, np.ndarray]:
    names = dict.fromkeys(k for r in rows for k in r)
    return {k: np.array([r.get(k, np.nan) for r in rows]) for k in names}


@pytest.mark.parametrize("detector_kind", DETECTOR_KINDS)
def test_kind_runs_alike_on_every_path(detector_kind, signal, tmp_path):
    path = tmp_path / "config.yaml"
    path.write_text(config_text(pipeline(detector_kind), fs=FS), encoding="utf-8")

    def build():
        return tidewell.PySignalProcessor.from_config_file(str(path))

    processor = build()
    listed = keys.components(processor)
    assert [(c.category, c.kind) for c in listed] == [
        (keys.FILTERS, "bandpass_filters"),
        (keys.DETECTORS, detector_kind),
        (keys.TRIGGERS, "pulse_triggers"),
    ]
    for c in listed:
        assert all(c.writes(name) for name in NEEDED[c.category]), (c.kind, c.keys)

    # The per-sample path in uneven chunks, the column path in blocks of another length.
    rows = [r for start in range(0, signal.size, 7) for r in processor.run_chunk(signal[start : start + 7].tolist())[0]]
    by_rows = rows_as_columns(rows)
    by_columns = build().run_chunk_columns(signal)[0]
    assert sorted(by_columns) == sorted(by_rows)
    for key, column in by_rows.items():
        np.testing.assert_array_equal(by_columns[key], column, err_msg=key)

    # Every key a component writes is one it lists, in the order it lists them.
    owned = {k: c for c in listed for k in c.keys}
    for r in rows:
        written = [k for k in r if not k.startswith("global:")]
        assert all(k in owned for k in written), sorted(set(written) - set(owned))
        for c in listed:
            mine = [k for k in written if owned[k] is c]
            assert mine == [k for k in c.keys if k in mine]

    # The replay tool's runner: the firings and decisions of the per-sample path.
    (trigger,) = keys.components(processor, keys.TRIGGERS)
    (detector,) = keys.components(processor, keys.DETECTORS)
    fired = np.flatnonzero(by_rows[trigger.key(keys.TRIGGERED)] > 0)
    accepted = np.flatnonzero(by_rows[detector.key(keys.DETECTED)] > 0)
    assert accepted.size >= 5, "the fixed signal does not exercise this kind"
    result = replay(build(), signal, chunk_samples=2, progress=False)
    assert [f.fire_index for f in result.firings] == fired.tolist()
    np.testing.assert_array_equal(
        [f.trigger_index for f in result.firings], by_rows[trigger.key(keys.TRIGGER_INDEX)][fired]
    )
    np.testing.assert_array_equal(result.filters["band"], by_rows[listed[0].key(keys.FILTERED)])
    if detector.is_gate:
        # A gate's "detected" marks every sample it withholds on; the runner keeps those apart
        # from the decisions at the ends of waves.
        np.testing.assert_array_equal(result.gates["det"], by_rows[detector.key(keys.DETECTED)] > 0)
        assert (result.detections, result.waves_ended) == ([], 0)
    else:
        assert result.gates == {}
        predicted = detector.column(by_rows, keys.PREDICTED, signal.size)[accepted]
        assert [d.predicted_next_maxima_index for d in result.detections] == [
            None if np.isnan(p) else int(p) for p in predicted
        ]
        # A firing is paired with the decision whose prediction it carries.
        assert [f.detector_id for f in result.firings] == [
            "det" if f.trigger_index in predicted else "" for f in result.firings
        ]
        assert result.waves_ended == int(np.count_nonzero(~np.isnan(by_rows[detector.key(keys.DETECTED)])))
