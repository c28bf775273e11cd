"""PySignalProcessor.components: what a processor runs, in the order it runs it, with the keys
each component writes, held against what run_chunk actually writes."""

import numpy as np
import pytest

from conftest import config_text
from tidewell import PySignalProcessor

# A component of every kind, ids out of alphabetical order, and a wave-peak detector that
# skips the sinusoidness test (and never writes it).
EVERY_KIND = """\
filters:
  bandpass_filters:
    - {id: so, f_low: 0.5, f_high: 4.0}
    - {id: alpha, f_low: 8.0, f_high: 12.0}
detectors:
  wave_peak_detectors:
    - {id: so, filter_id: so, z_score_threshold: 0.5, sinusoidness_threshold: 0.2, check_sinusoidness: true,
       wave_polarity: downwave, min_wave_length_ms: 250.0, max_wave_length_ms: 2000.0}
    - {id: plain, filter_id: so, z_score_threshold: 0.5, sinusoidness_threshold: 0.0, check_sinusoidness: false,
       wave_polarity: upwave}
  phase_detectors:
    - {id: phase, filter_id: so, f_low: 0.5, f_high: 2.0, window_ms: 2000.0, target_phase_deg: 0.0, lead_ms: 0.0,
       horizon_ms: 0.0, amplitude_z_threshold: 0.0, amplitude_time_constant_ms: 60000.0}
triggers:
  pulse_triggers:
    - {id: on_so, activation_detector_id: so, inhibition_detector_id: '', inhibition_cooldown_ms: 0.0,
       pulse_cooldown_ms: 0.0}
"""


@pytest.fixture(params=[True, False], ids=["verbose", "quiet"])
def every_kind(write_config, request):
    """With verbose set the trigger writes four more keys."""
    return PySignalProcessor.from_config_file(write_config(config_text(EVERY_KIND, fs=100.0, verbose=request.param)))


def slow_wave(count, fs=100.0):
    k = np.arange(count, dtype=np.float64)
    return 50.0 * np.sin(2 * np.pi * 0.9 * k / fs) + 8.0 * np.sin(2 * np.pi * 10.0 * k / fs)


def test_components_list_every_kind_in_running_order(every_kind):
    assert [(c["category"], c["kind"], c["id"]) for c in every_kind.components] == [
        ("filters", "bandpass_filters", "so"),
        ("filters", "bandpass_filters", "alpha"),
        ("detectors", "wave_peak_detectors", "so"),
        ("detectors", "wave_peak_detectors", "plain"),
        ("detectors", "phase_detectors", "phase"),
        ("triggers", "pulse_triggers", "on_so"),
    ]
    assert all(set(c) == {"category", "kind", "id", "keys"} for c in every_kind.components)
    assert every_kind.components is not every_kind.components  # built afresh: nothing to change behind its back


def test_keys_are_those_run_chunk_writes_in_their_order(every_kind, capfd):
    results, _ = every_kind.run_chunk(slow_wave(3000))
    capfd.readouterr()
    for component in every_kind.components:
        keys = component["keys"]
        assert type(keys) is tuple
        prefix = f"{component['category']}:{component['id']}:"
        # Every key it names shows up in some sample, and it writes no other.
        written = {key for sample in results for key in sample if key.startswith(prefix)}
        assert written == set(keys), component["id"]
        # Within each sample its keys come in the order it names them.
        for sample in results:
            mine = [key for key in sample if key.startswith(prefix)]
            assert mine == [key for key in keys if key in mine], (component["id"], mine)
    # The run had samples on which each component wrote everything it names.
    for component in every_kind.components:
        prefix = f"{component['category']}:{component['id']}:"
        assert any([k for k in sample if k.startswith(prefix)] == list(component["keys"]) for sample in results)


def test_added_components_take_their_place_and_a_replacement_keeps_it(every_kind):
    every_kind.add_filter("delta", 1.0, 4.0, 100.0)
    every_kind.add_filter("so", 0.3, 3.0, 100.0)  # replaces the first filter
    every_kind.add_phase_detector("late", "alpha", 8.0, 12.0, 500.0, 0.0, 0.0, 0.0, 0.0, 1000.0)
    assert [(c["category"], c["id"]) for c in every_kind.components] == [
        ("filters", "so"),
        ("filters", "alpha"),
        ("filters", "delta"),
        ("detectors", "so"),
        ("detectors", "plain"),
        ("detectors", "phase"),
        ("detectors", "late"),
        ("triggers", "on_so"),
    ]
    assert every_kind.components[2]["keys"] == ("filters:delta:filtered_sample",)
