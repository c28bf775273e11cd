"""A Python module implemented in C++."""

from collections.abc import Sequence
from typing import Literal, SupportsFloat, SupportsIndex, TypedDict, final

import numpy as np

__all__ = ["PySignalProcessor"]

# What the float parameters accept: float, int, bool and anything with __float__ or __index__.
_Float = SupportsFloat | SupportsIndex

class _Component(TypedDict):
    """One registered component, as PySignalProcessor.components lists them in running order."""

    category: Literal["filters", "detectors", "triggers"]
    kind: str  # the configuration's list of its kind, such as "bandpass_filters"
    id: str
    keys: tuple[str, ...]  # every result key it may write, in the order it writes them

@final
class PySignalProcessor:
    """Instances come only from from_config_file(); calling the class raises TypeError."""

    @property
    def fs(self) -> float: ...
    @property
    def filter_ids(self) -> list[str]: ...
    @property
    def detector_ids(self) -> list[str]: ...
    @property
    def trigger_ids(self) -> list[str]: ...
    @property
    def components(self) -> tuple[_Component, ...]: ...
    @staticmethod
    def from_config_file(config_path: str) -> PySignalProcessor: ...
    def add_filter(
        self,
        id: str,
        f_low: _Float,
        f_high: _Float,
        fs: _Float,
        start: str | None = None,
    ) -> None: ...
    def add_wave_peak_detector(
        self,
        id: str,
        filter_id: str,
        z_score_threshold: _Float,
        sinusoidness_threshold: _Float,
        check_sinusoidness: bool | np.bool_,
        wave_polarity: str,
        min_wave_length_ms: _Float | None = None,
        max_wave_length_ms: _Float | None = None,
    ) -> None: ...
    def add_phase_detector(
        self,
        id: str,
        filter_id: str,
        f_low: _Float,
        f_high: _Float,
        window_ms: _Float,
        target_phase_deg: _Float,
        lead_ms: _Float,
        horizon_ms: _Float,
        amplitude_z_threshold: _Float,
        amplitude_time_constant_ms: _Float,
        min_frequency_hz: _Float | None = None,
        max_frequency_hz: _Float | None = None,
        detrend: bool | np.bool_ | None = None,
    ) -> None: ...
    def add_sleep_gate(
        self,
        id: str,
        power_time_constant_ms: _Float,
        wake_ratio_limit: _Float,
        muscle_ratio_limit: _Float,
        ratio_rise_limit: _Float,
        arousal_hold_ms: _Float,
        amplitude_limit: _Float,
        flat_ms: _Float,
        artefact_hold_ms: _Float,
        depth_hold_ms: _Float,
        statistics_time_constant_ms: _Float,
        baseline_memory_ms: _Float,
        min_slow_wave_ratio: _Float | None = None,
    ) -> None: ...
    def add_pulse_trigger(
        self,
        id: str,
        activation_detector_id: str,
        inhibition_detector_id: str,
        inhibition_cooldown_ms: _Float,
        pulse_cooldown_ms: _Float,
    ) -> None: ...
    def reset_index(self) -> None: ...
    def run_chunk(self, data: Sequence[_Float]) -> tuple[list[dict[str, float]], float | None]: ...
    def run_chunk_columns(
        self, data: Sequence[_Float]
    ) -> tuple[dict[str, np.ndarray[tuple[int], np.dtype[np.float64]]], float | None]: ...
