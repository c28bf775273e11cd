"""The replay figure: traces with detections and pulses, and where the pulses landed on the wave."""

from __future__ import annotations

from pathlib import Path

import numpy as np

from tidewell_tools import ToolError
from tidewell_tools.rundir import write_whole

DEFAULT_WINDOW_S = 20.0


def default_window(duration_s: float, first_pulse_s: float | None, measured_from_s: float) -> tuple[float, float]:
    """A window that shows pulses: it starts a little before the first scored one."""
    start = measured_from_s if first_pulse_s is None else max(0.0, first_pulse_s - 2.0)
    end = min(duration_s, start + DEFAULT_WINDOW_S)
    start = max(0.0, end - DEFAULT_WINDOW_S)
    return start, end


def check_window(window: tuple[float, float], duration_s: float) -> tuple[float, float]:
    start, end = float(window[0]), float(window[1])
    if not (0.0 <= start < end):
        raise ToolError(f"--plot-window needs 0 <= START_S < END_S, got {start:g} {end:g}")
    if start >= duration_s:
        raise ToolError(f"--plot-window starts at {start:g} s, after the recording ends ({duration_s:.3f} s)")
    return start, min(end, duration_s)


def draw(
    path: Path,
    samples: np.ndarray,
    fs: float,
    unit: str,
    engine_filters: dict[str, np.ndarray],
    offline_filtered: np.ndarray,
    band: tuple[float, float],
    detections,  # list of replay.Detection
    fire_indices: np.ndarray,
    pulse_positions: np.ndarray,
    phase_deg: np.ndarray,
    target_deg: float,
    window: tuple[float, float],
    title: str,
    tracked_phases: dict[str, np.ndarray] | None = None,
    offline_phase_deg: np.ndarray | None = None,
) -> None:
    """With phase-tracking detectors (``tracked_phases``: detector id -> phase in degrees per
    sample) a third trace shows their phase next to the offline one."""
    # The object-oriented interface draws with the Agg canvas and never touches
    # pyplot's global state, so no display and no backend selection are needed.
    from matplotlib.figure import Figure
    from matplotlib.ticker import MaxNLocator

    tracked_phases = tracked_phases or {}
    fig = Figure(figsize=(13, 10.5 if tracked_phases else 8.5), layout="constrained")
    traces = 3 if tracked_phases else 2
    grid = fig.add_gridspec(traces + 1, 3, height_ratios=[1.0] * traces + [1.5])
    ax_raw = fig.add_subplot(grid[0, :])
    ax_filt = fig.add_subplot(grid[1, :], sharex=ax_raw)
    ax_phase = fig.add_subplot(grid[2, :], sharex=ax_raw) if tracked_phases else None
    ax_polar = fig.add_subplot(grid[traces, 0], projection="polar")
    ax_timing = fig.add_subplot(grid[traces, 1:])

    a, b = int(window[0] * fs), min(len(samples), int(np.ceil(window[1] * fs)) + 1)
    t = np.arange(a, b) / fs
    ax_raw.plot(t, samples[a:b], color="0.35", lw=0.6, label="raw")
    for fid, trace in engine_filters.items():
        ax_filt.plot(t, trace[a:b], lw=1.0, label=f"engine filter {fid} (causal)")
    ax_filt.plot(
        t,
        offline_filtered[a:b],
        color="tab:orange",
        lw=1.0,
        ls="--",
        label=f"offline {band[0]:g}-{band[1]:g} Hz (zero-phase)",
    )

    trace_axes = (ax_raw, ax_filt) if ax_phase is None else (ax_raw, ax_filt, ax_phase)
    if ax_phase is not None:
        if offline_phase_deg is not None:
            ax_phase.plot(t, offline_phase_deg[a:b], color="tab:orange", lw=1.0, ls="--", label="offline phase")
        for did, phase in tracked_phases.items():
            ax_phase.plot(t, phase[a:b], lw=1.0, label=f"tracked phase of {did} (causal)")
        ax_phase.axhline(target_deg, color="tab:green", lw=1.0)
        ax_phase.set_ylim(-180, 180)
        ax_phase.set_yticks([-180, -90, 0, 90, 180])
        ax_phase.set_ylabel("phase (deg)")

    in_window = lambda i: a <= i < b  # noqa: E731
    shaded = False
    for d in detections:
        # Only a wave-peak detector reports the half-wave it accepted.
        if d.wave_start_index is not None and (in_window(d.wave_start_index) or in_window(d.wave_end_index)):
            for ax in trace_axes:
                ax.axvspan(
                    d.wave_start_index / fs,
                    d.wave_end_index / fs,
                    color="tab:blue",
                    alpha=0.12,
                    lw=0,
                    label=None if shaded or ax is not ax_raw else "detected trough",
                )
            shaded = True
    marked = False
    for fire, pulse in zip(fire_indices, pulse_positions):
        if np.isfinite(pulse) and in_window(pulse):
            for ax in trace_axes:
                ax.axvline(pulse / fs, color="tab:red", lw=1.2, label=None if marked or ax is not ax_raw else "pulse")
            ax_filt.plot(
                fire / fs,
                0.0,
                marker="v",
                color="tab:red",
                ms=5,
                ls="none",
                label=None if marked else "firing (decision)",
            )
            marked = True
    ax_raw.set_ylabel(f"raw ({unit})")
    ax_filt.set_ylabel(f"filtered ({unit})")
    trace_axes[-1].set_xlabel("time (s)")
    ax_raw.set_xlim(t[0], t[-1])
    ax_raw.set_title(title, loc="left", fontsize=10)
    for ax in trace_axes:
        ax.legend(loc="upper right", fontsize=8, ncols=3)
        ax.grid(alpha=0.3)

    p = phase_deg[np.isfinite(phase_deg)]
    bins = np.radians(np.arange(-180, 181, 15))
    counts, _ = np.histogram(np.radians(p), bins=bins)
    ax_polar.bar(bins[:-1], counts, width=np.diff(bins), align="edge", color="tab:red", alpha=0.7, edgecolor="white")
    ax_polar.set_theta_zero_location("E")
    ax_polar.yaxis.set_major_locator(MaxNLocator(nbins=3, integer=True))
    ax_polar.set_rlabel_position(112.5)
    ax_polar.tick_params(axis="y", labelsize=7)
    if p.size:
        vec = np.mean(np.exp(1j * np.radians(p)))
        top = max(1, counts.max())
        ax_polar.annotate(
            "",
            xy=(np.angle(vec), abs(vec) * top),
            xytext=(0, 0),
            arrowprops=dict(arrowstyle="->", color="black", lw=1.5),
        )
    ax_polar.axvline(np.radians(target_deg), color="tab:green", lw=1.5)
    ax_polar.set_title(f"pulse phase (n={p.size}); 0° = up-state peak, green = target", fontsize=9)

    ax_timing.set_title("phase error against target (deg)", fontsize=9)
    err = (p - target_deg + 180.0) % 360.0 - 180.0
    ax_timing.hist(err, bins=np.arange(-180, 181, 10), color="tab:red", alpha=0.7, edgecolor="white")
    ax_timing.axvline(0, color="tab:green", lw=1.5)
    for edge in (-45, 45):
        ax_timing.axvline(edge, color="0.5", lw=0.8, ls=":")
    ax_timing.set_xlim(-180, 180)
    ax_timing.set_xlabel("phase error (deg; + is late)")
    ax_timing.set_ylabel("pulses")
    ax_timing.yaxis.set_major_locator(MaxNLocator(integer=True))
    try:
        write_whole(path, lambda partial: fig.savefig(partial, dpi=110, format="png"))
    except OSError as e:
        raise ToolError(f"cannot write {path}: {e.strerror or e}")
