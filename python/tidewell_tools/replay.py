"""tidewell-replay: replay a recording through a configuration and score where the pulses land."""

from __future__ import annotations

import argparse
import math
import sys
import warnings
from pathlib import Path

import numpy as np

from tidewell_tools import ToolError, keys
from tidewell_tools.cli import (
    Parser,
    add_chunk_ms_option,
    add_reference_option,
    add_scoring_options,
    add_stages_option,
    check_latency_ms,
    log,
    run_reporting_errors,
    scored_stages,
)
from tidewell_tools.config import add_detector_option, template_for
from tidewell_tools.live_horizon import check_horizon_ms, phase_horizons, rewrite

PROG = "tidewell-replay"

# The engine reads a configuration whole; a real one is a few kB.
MAX_CONFIG_BYTES = 64 * 1024 * 1024


def build_parser() -> argparse.ArgumentParser:
    p = Parser(
        prog=PROG,
        description=(
            "Stream a recording through a tidewell configuration chunk by chunk, as a live host "
            "would, and measure at which phase of the wave the pulses land. Without RECORDING a "
            "seeded synthetic deep-sleep recording is used; without --config the built-in "
            "configuration: the phase detector aiming at the up-state (0 deg), gated by the sleep "
            "gate, deciding each pulse 40 ms before it is due, as a live host that gets its samples "
            "in 20-ms chunks must (a 20-ms chunk plus an arrival delay p99 of 16 ms, measured with "
            "tidewell-live), so that its figures predict a live run's."
        ),
    )
    p.add_argument(
        "recording",
        nargs="?",
        metavar="RECORDING",
        type=Path,
        help="single-column text/CSV or .npy (both need --fs), or EDF/EDF+, BDF, GDF, BrainVision (.vhdr), FIF or EEGLAB (.set)",
    )
    p.add_argument(
        "--config",
        metavar="FILE",
        type=Path,
        help="YAML configuration; its processor.fs must equal the recording's rate",
    )
    add_detector_option(p)
    p.add_argument(
        "--horizon-ms",
        metavar="MS",
        type=float,
        help="decide the phase detectors' pulses this long before they are due, in place of the "
        "configuration's horizon_ms (the built-in's 40 ms suit 20-ms chunks; a tidewell-live run "
        "says in summary.json which horizon it measured it needed)",
    )
    p.add_argument(
        "--fs",
        metavar="HZ",
        type=float,
        help="sampling rate of a text or .npy recording (for the synthetic one: its rate, default 250)",
    )
    p.add_argument(
        "--channel",
        metavar="NAME",
        help="channel label or 0-based index in a file with several channels (default: the first)",
    )
    add_reference_option(p)
    p.add_argument(
        "--protocol",
        metavar="FILE",
        type=Path,
        help="study protocol (YAML): condition, click trains, refractory period, ON/OFF blocks, "
        "start delay, pulse cap; see the README",
    )
    add_chunk_ms_option(p)
    p.add_argument(
        "--out", metavar="DIR", type=Path, default=Path("replay-output"), help="output folder (default: replay-output/)"
    )
    add_scoring_options(p)
    p.add_argument(
        "--hypnogram",
        metavar="FILE",
        type=Path,
        help="sleep stages of the recording: CSV with the columns onset_s,duration_s,stage, "
        "or EDF+ annotations such as 'Sleep stage 3'; only pulses due in --stages are scored",
    )
    add_stages_option(p)
    p.add_argument(
        "--plot-window",
        metavar=("START_S", "END_S"),
        nargs=2,
        type=float,
        help="time window of the trace plot in seconds (default: 20 s around the first pulses)",
    )
    return p


def main(argv: list[str] | None = None) -> int:
    """Runs the tool; every failure is one line on standard error.

    Exit status: 0 when every output is written, 1 for bad input or when something
    could not be done (a figure that cannot be drawn fails the run after events.csv
    and summary.json are written), 2 for a malformed command line, 130 on Ctrl-C.
    """
    args = build_parser().parse_args(argv)

    def work():
        # Overflow in the arithmetic of extreme but finite samples shows up as inf/NaN in
        # the results and is reported there, not as warnings on stderr.
        with warnings.catch_warnings(), np.errstate(all="ignore"):
            warnings.simplefilter("ignore")
            run(args)

    return run_reporting_errors(PROG, work)


def _check_number(value: float, option: str) -> float:
    if not math.isfinite(value):
        raise ToolError(f"{option} must be a finite number, got {value}")
    return value


def check_args(args) -> tuple[str, ...]:
    """Checks every argument that does not depend on the recording; returns the stages to score."""
    from tidewell_tools import phase
    from tidewell_tools.recording import check_fs, check_input_file
    from tidewell_tools.stream import check_chunk_ms

    _check_number(args.target_deg, "--target-deg")
    check_latency_ms(args.latency_ms)
    check_chunk_ms(args.chunk_ms)
    if args.fs is not None:
        check_fs(args.fs)
    phase.check_band(tuple(args.phase_band))
    if args.config is not None:
        check_input_file(args.config, "config file", MAX_CONFIG_BYTES)
    template_for(args.detector, args.config)
    check_horizon_ms(args.horizon_ms)
    return scored_stages(args.stages, args.hypnogram)


def load_recording(args):
    from tidewell_tools.recording import (
        REPLAY_BYTES_PER_SAMPLE,
        Recording,
        check_fits_in_memory,
        check_fs,
        read_recording,
    )
    from tidewell_tools.reference import parse_reference

    if args.recording is None:
        from tidewell_tools import synthetic

        for given, option in ((args.channel, "--channel"), (args.reference, "--reference")):
            if given is not None:
                raise ToolError(
                    f"{option} applies to files with several channels (such as EDF); no recording was given"
                )
        fs = synthetic.DEFAULT_FS if args.fs is None else check_fs(args.fs)
        check_fits_in_memory(
            synthetic.DEFAULT_DURATION_S * fs * REPLAY_BYTES_PER_SAMPLE, f"the synthetic recording at {fs:g} Hz"
        )
        syn = synthetic.generate(fs=fs)
        return Recording(
            samples=syn.samples,
            fs=syn.fs,
            source=f"synthetic deep sleep (seed {syn.seed})",
            notes=[],
        )
    return read_recording(args.recording, fs=args.fs, channel=args.channel, reference=parse_reference(args.reference))


def run(args) -> dict:
    from tidewell_tools import bids, config as cfg, phase, plot, stream
    from tidewell_tools.hypnogram import read_hypnogram
    from tidewell_tools.protocol import Protocol, read_protocol
    from tidewell_tools.recording import one_line
    from tidewell_tools.report import analyse, format_summary, write_events, write_summary

    stages = check_args(args)
    protocol = None if args.protocol is None else read_protocol(args.protocol)
    target_deg, latency_ms = args.target_deg, args.latency_ms
    stream.import_engine()  # fail before reading a long recording

    rec = load_recording(args)
    fs = rec.fs
    band = phase.check_band(tuple(args.phase_band), fs)
    chunk = stream.chunk_length(args.chunk_ms, fs)
    window = plot.check_window(args.plot_window, rec.duration_s) if args.plot_window else None
    hypnogram = None if args.hypnogram is None else read_hypnogram(args.hypnogram, fs, len(rec.samples))

    # The user's configuration is built once, here, and is the processor that runs: a
    # configuration with logging on starts one logger, not two.
    processor = None
    if args.config is not None:
        processor = stream.load_processor(args.config)
        config_fs = stream.processor_fs(processor, args.config)
        if not math.isclose(config_fs, fs, rel_tol=1e-9):
            raise ToolError(
                f"config {args.config} has processor.fs {config_fs:g} Hz but the recording is sampled at {fs:g} Hz"
            )

    out = args.out
    config_path, config_label = cfg.prepare_output(out, fs, args.config, template_for(args.detector, args.config))

    if args.horizon_ms is not None:
        if not phase_horizons(config_path):
            raise ToolError("--horizon-ms sets the phase detectors' horizon, and the configuration has none")
        rewrite(config_path, args.horizon_ms)
        config_label += f" with horizon_ms {args.horizon_ms:g}"
        processor = None  # the one built from the file is replaced by one at this horizon
    if processor is None:
        processor = stream.load_processor(config_path)
    for c in keys.components(processor):
        log.debug(f"runs {c.kind} {c.id!r}, which writes {', '.join(c.keys)}")
    log.debug(f"{rec.samples.size} samples in chunks of {chunk}")
    result = stream.replay(processor, rec.samples, chunk, fs=fs, config_path=config_path)
    truth = phase.ground_truth(rec.samples, fs, band)
    if not np.isfinite(truth.analytic).any():
        if rec.duration_s > 2 * phase.EDGE_S:
            rec.notes.append(
                f"the offline phase could not be measured: samples as large as "
                f"{np.max(np.abs(rec.samples)):.3g} {rec.unit} overflow its band-pass filter"
            )
        else:
            rec.notes.append(
                f"the recording is too short for the offline phase: {phase.EDGE_S:g} s are discarded at each edge"
            )
    analysis = analyse(
        rec, result, truth, target_deg, latency_ms, args.chunk_ms, config_label, hypnogram, stages, protocol
    )

    events_path, summary_path, figure_path = out / "events.csv", out / "summary.json", out / "replay.png"
    # The figure comes last: the results must survive a figure that cannot be drawn.
    try:
        write_events(events_path, analysis.events, analysis.event_columns)
        write_summary(summary_path, analysis.summary)
        figure_path.unlink(missing_ok=True)  # a figure of an earlier run must not pass for this one
    except OSError as e:
        raise ToolError(f"cannot write to {out}: {e.strerror or e}")
    clicks = [(row["trigger_id"], c) for row, c in zip(analysis.events, analysis.clicks)]
    bids_paths = bids.write_events(out, protocol or Protocol(), clicks, fs)
    parameters_path = bids.write_parameters(
        out,
        PROG,
        config_path,
        protocol or Protocol(),
        rec.derivation,
        fs_hz=fs,
        chunk_ms=args.chunk_ms,
        latency_ms=latency_ms,
    )
    if window is None:
        scored = analysis.pulse_positions[np.isfinite(analysis.phase_deg)]
        first = float(scored.min()) / fs if scored.size else None
        window = plot.default_window(rec.duration_s, first, analysis.summary["ground_truth"]["edge_discarded_s"])
    figure_error = None
    try:
        plot.draw(
            figure_path,
            rec.samples,
            fs,
            rec.unit,
            result.filters,
            truth.filtered,
            band,
            result.detections,
            analysis.fire_indices,
            analysis.pulse_positions,
            analysis.phase_deg,
            target_deg,
            window,
            f"{rec.source}{' ' + rec.channel if rec.channel else ''}: {window[0]:.1f}-{window[1]:.1f} s",
            result.phases,
            np.degrees(truth.phase),
        )
    except ToolError as e:
        figure_error = str(e)
    except (ValueError, OverflowError, FloatingPointError, RuntimeError) as e:
        # Matplotlib cannot lay out axes over samples near the float limits.
        figure_error = f"cannot draw {figure_path}: {one_line(e)}"
    files = {
        "Events": events_path,
        "Summary": summary_path,
        "BIDS events": bids_paths[0],
        "Parameters": parameters_path,
    }
    if figure_error is None:
        files["Figure"] = figure_path
    print(format_summary(analysis.summary, files), flush=True)
    if figure_error is not None:
        raise ToolError(f"{figure_error} (events.csv and summary.json are written)")
    return analysis.summary


if __name__ == "__main__":
    sys.exit(main())
