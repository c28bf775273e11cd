"""What tidewell-tune searches: the settings of each detector kind's starting configuration."""

from __future__ import annotations

import copy
from dataclasses import dataclass


@dataclass(frozen=True)
class Param:
    """One searched setting: where it sits in the configuration and the values it may take."""

    name: str
    path: tuple  # keys from the top of the configuration down to the setting
    low: float = 0.0
    high: float = 0.0
    step: float = 0.0  # 0: a switch, true or false
    only_if: str = ""  # searched only while this switch is on; otherwise it has no effect

    def written(self, value):
        """The value as the configuration text holds it.

        Stepped values come back from the sampler as low + k * step with rounding
        noise (0.30000000000000004); the text is what runs.
        """
        return value if value is None or not self.step else round(float(value), 6)

    def suggest(self, trial, chosen: dict):
        if self.only_if and not chosen[self.only_if]:
            return None
        if not self.step:
            return trial.suggest_categorical(self.name, [True, False])
        return trial.suggest_float(self.name, self.low, self.high, step=self.step)


_FILTER = ("filters", "bandpass_filters", 0)
_WAVE_PEAK = ("detectors", "wave_peak_detectors", 0)
_TRIGGER = ("triggers", "pulse_triggers", 0)

# Steps keep the written configuration readable; they are far below what changes a pulse.
WAVE_PEAK_SPACE = (
    Param("f_low", _FILTER + ("f_low",), 0.1, 0.9, 0.01),
    Param("f_high", _FILTER + ("f_high",), 1.0, 5.0, 0.05),
    Param("z_score_threshold", _WAVE_PEAK + ("z_score_threshold",), 0.0, 3.0, 0.05),
    Param("check_sinusoidness", _WAVE_PEAK + ("check_sinusoidness",)),
    Param(
        "sinusoidness_threshold",
        _WAVE_PEAK + ("sinusoidness_threshold",),
        0.0,
        0.95,
        0.01,
        only_if="check_sinusoidness",
    ),
    Param("min_wave_length_ms", _WAVE_PEAK + ("min_wave_length_ms",), 100.0, 600.0, 10.0),
    Param("max_wave_length_ms", _WAVE_PEAK + ("max_wave_length_ms",), 600.0, 2500.0, 10.0),
    Param("pulse_cooldown_ms", _TRIGGER + ("pulse_cooldown_ms",), 250.0, 4000.0, 50.0),
)

_PHASE = ("detectors", "phase_detectors", 0)

# The phase detector's band is named apart from the wave-peak filter's, so that `both` can
# search the two at once. The lead and the target phase can take back a detector's steady
# lateness or earliness on a recording. The
# horizon is left as the starting configuration has it: it is set by how early the host needs
# its pulses, not by where they land, and a search would drive it to 0. With lead and f_high
# at their largest, lead plus the 100-ms horizon stays below one period of f_high.
PHASE_SPACE = (
    Param("phase_f_low", _PHASE + ("f_low",), 0.2, 0.8, 0.01),
    Param("phase_f_high", _PHASE + ("f_high",), 1.0, 3.0, 0.05),
    Param("window_ms", _PHASE + ("window_ms",), 1000.0, 4000.0, 50.0),
    Param("amplitude_z_threshold", _PHASE + ("amplitude_z_threshold",), -1.0, 2.0, 0.05),
    Param("lead_ms", _PHASE + ("lead_ms",), 0.0, 200.0, 5.0),
    # The lead moves pulses earlier only; a detector that fires early on a recording needs its
    # target moved later, which the phase it aims at does.
    Param("target_phase_deg", _PHASE + ("target_phase_deg",), -60.0, 60.0, 1.0),
)

SEARCH_SPACES = {"wave_peak": WAVE_PEAK_SPACE, "phase": PHASE_SPACE}


def search_space(detector: str) -> tuple[Param, ...]:
    kinds = ["wave_peak", "phase"] if detector == "both" else [detector]
    return tuple(p for k in kinds for p in SEARCH_SPACES[k])


def base_config(fs: float, detector: str = "wave_peak") -> dict:
    """The starting configuration at this rate, which every candidate changes.

    For each kind it is that kind's built-in configuration (wave_peak_config.yaml, or
    phase_config.yaml, the tools' default); `both` runs the two side by side, each with its trigger.
    """
    import yaml

    from tidewell_tools.config import TEMPLATES, builtin_config_text

    if detector == "both":
        cfg, phase = base_config(fs, "wave_peak"), base_config(fs, "phase")
        cfg["filters"]["bandpass_filters"] += phase["filters"]["bandpass_filters"]
        cfg["detectors"]["phase_detectors"] = phase["detectors"]["phase_detectors"]
        cfg["triggers"]["pulse_triggers"] += phase["triggers"]["pulse_triggers"]
        return cfg
    return yaml.safe_load(builtin_config_text(fs, TEMPLATES[detector]))


def _node(cfg: dict, path: tuple):
    for key in path[:-1]:
        cfg = cfg[key]
    return cfg


def builtin_values(base: dict, space) -> dict:
    return {p.name: _node(base, p.path)[p.path[-1]] for p in space}


def render(base: dict, space, values: dict) -> str:
    """The YAML text of a candidate: the built-in configuration with the searched values in place."""
    import yaml

    cfg = copy.deepcopy(base)
    for p in space:
        v = p.written(values.get(p.name))
        if v is not None:
            _node(cfg, p.path)[p.path[-1]] = v
    return yaml.safe_dump(cfg, sort_keys=False, default_flow_style=False)
