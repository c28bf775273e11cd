"""tidewell-live: the closed loop on a Lab Streaming Layer stream, with timed pulse markers.

Samples of one channel of an EEG stream go through ``PySignalProcessor.run_chunk`` as
they arrive. Every firing becomes one string marker naming its trigger on an LSL marker
stream, pushed by a scheduler thread at the time the pulse is due and stamped with that
time. The due time comes from the stream's own timestamps, not from when a chunk
happened to arrive: the firing sample's LSL time, mapped onto this machine's clock with
the inlet's time correction, plus (trigger index - firing index) / fs, minus the
stimulator's own latency. A pulse already due when it is decided is not sent late; it
is counted as missed.

``tidewell-live --evaluate DIR`` scores a finished run: the markers it delivered
against the offline true phase of the samples it received, next to a replay of those
same samples, both through the replay tool's scoring.
"""

from __future__ import annotations

import argparse
import contextlib
import math
import os
import signal
import socket
import sys
import threading
import time
from pathlib import Path

from tidewell_tools import ToolError, keys, rundir
from tidewell_tools.cli import (
    Parser,
    add_reference_option,
    add_run_folder_option,
    add_scoring_options,
    add_stages_option,
    check_latency_ms,
    run_reporting_errors,
)
from tidewell_tools.config import add_detector_option, template_for
from tidewell_tools.live_connect import import_pylsl, marker_outlet, pick_channel, resolve
from tidewell_tools.live_evaluate import evaluate
from tidewell_tools.live_horizon import MEASURE_S, MIN_CHUNKS, Measurement, check_horizon_ms, phase_horizons, rewrite
from tidewell_tools.live_loop import PROG, Session, StatusLine, receive, say
from tidewell_tools.live_markers import FLUSH_LIMIT_S, Scheduler
from tidewell_tools.live_outputs import EVENT_COLUMNS, format_summary, summarize, write_outputs
from tidewell_tools.live_record import SAMPLES_FILE, Recorder, record_sent
from tidewell_tools.view.cli import add_view_options, check_view_args, open_live_view
from tidewell_tools.withdrawal import inhibiting_gates

DEFAULT_MARKERS = "tidewell-pulses"
DEFAULT_OUT = Path("live-output")
# A month of stream; beyond it a duration is a typing error (and overflows the sample count).
MAX_DURATION_S = 30 * 86400.0
# Waiting for a stream longer than a day is no timeout.
MAX_TIMEOUT_S = 86400.0
# Appended to the marker stream's name for the stream that carries the markers of sham nights.
SHAM_SUFFIX = "-sham"
SWITCH_INTERVAL_S = 0.0005


def build_parser() -> argparse.ArgumentParser:
    p = Parser(
        prog=PROG,
        description=(
            "Run a tidewell configuration live on one channel of an LSL EEG stream and publish "
            "every pulse as a marker on an LSL marker stream, pushed at the time the pulse is "
            "due and stamped with it. Stops on Ctrl-C, after --duration, or when the stream "
            "has sent nothing for --idle-timeout seconds. With --evaluate DIR, scores the "
            "markers of a finished run against the offline phase instead."
        ),
    )
    p.add_argument("--stream", metavar="NAME", help="name of the EEG stream (default: the first stream of type EEG)")
    p.add_argument("--source-id", metavar="ID", help="source id of the EEG stream")
    p.add_argument("--channel", metavar="NAME|INDEX", help="channel label or 0-based index (default: the first)")
    add_reference_option(p)
    p.add_argument(
        "--protocol",
        metavar="FILE",
        type=Path,
        help="study protocol (YAML), applied exactly as tidewell-replay applies it; with condition: sham "
        "the markers go to the marker stream's -sham twin only",
    )
    p.add_argument(
        "--config",
        metavar="FILE",
        type=Path,
        help="YAML configuration; its processor.fs must equal the stream's nominal rate "
        "(default: the built-in configuration at the stream's rate)",
    )
    add_detector_option(p)
    p.add_argument(
        "--markers",
        metavar="NAME",
        default=DEFAULT_MARKERS,
        help=f"name of the marker stream (default: {DEFAULT_MARKERS}); NAME-sham carries the markers of sham nights",
    )
    p.add_argument(
        "--latency-ms",
        metavar="MS",
        type=float,
        default=0.0,
        help="the stimulator's own delay, subtracted when scheduling (default: 0)",
    )
    p.add_argument(
        "--horizon-ms",
        metavar="MS",
        type=float,
        help="how long before its due time the phase detectors decide a pulse. Without it the built-in "
        "configuration measures the delay from a chunk's first sample to its arrival over the first "
        f"{MEASURE_S:g} s (and {MIN_CHUNKS} chunks), withholding pulses meanwhile, and takes the "
        "smallest 5-ms step above its p99 plus --latency-ms plus 1.5 samples (30 ms for 20-ms chunks "
        "at 250 Hz arriving within 21 ms); a --config file keeps its own",
    )
    p.add_argument(
        "--duration",
        metavar="S",
        type=float,
        help=f"stop after this many seconds of stream (at most {MAX_DURATION_S:g})",
    )
    add_run_folder_option(p, DEFAULT_OUT)
    p.add_argument(
        "--resolve-timeout", metavar="S", type=float, default=10.0, help="how long to look for the stream (default: 10)"
    )
    p.add_argument(
        "--idle-timeout",
        metavar="S",
        type=float,
        default=30.0,
        help="stop when the stream sends nothing for this long (default: 30)",
    )
    ev = p.add_argument_group("evaluation of a finished run (--evaluate DIR)")
    ev.add_argument(
        "--evaluate",
        metavar="DIR",
        type=Path,
        help="score the markers of the run in DIR against the offline phase, next to a replay",
    )
    add_scoring_options(ev, latency=False)
    ev.add_argument(
        "--hypnogram",
        metavar="FILE",
        type=Path,
        help="sleep stages of the received samples, onsets in seconds from the first one "
        "(the replay tool's formats); only pulses due in --stages are scored",
    )
    add_stages_option(ev)
    add_view_options(p)
    return p


def main(argv: list[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    # Ctrl-C interrupts only what comes before the live loop: the loop itself stops on a flag.
    return run_reporting_errors(PROG, lambda: evaluate(args) if args.evaluate is not None else run(args))


def _positive(value, option: str, allow_none: bool = False, limit: float = MAX_TIMEOUT_S):
    if value is None and allow_none:
        return None
    if value is None or not (math.isfinite(value) and value > 0):
        raise ToolError(f"{option} must be a positive number of seconds, got {value}")
    if value > limit:
        raise ToolError(f"{option} must be at most {limit:g} seconds, got {value:g}")
    return value


def run(args) -> dict:
    out, made = rundir.claim(args.out, DEFAULT_OUT)
    try:
        return _run(args, out)
    except BaseException:
        # A run that failed before it recorded anything leaves no folder that looks like a run.
        if not (out / SAMPLES_FILE).exists():
            with contextlib.suppress(OSError):
                (out / "config.yaml").unlink()
        rundir.remove_if_empty(made)
        raise


def _run(args, out: Path) -> dict:
    from tidewell_tools import bids, config as cfg, stream
    from tidewell_tools.protocol import Click, Protocol, counts, read_protocol
    from tidewell_tools.reference import check_reference, derivation, parse_reference

    protocol = Protocol() if args.protocol is None else read_protocol(args.protocol)
    reference = parse_reference(args.reference) or []
    latency_ms = check_latency_ms(args.latency_ms)
    horizon_ms = check_horizon_ms(args.horizon_ms)
    duration = _positive(args.duration, "--duration", allow_none=True, limit=MAX_DURATION_S)
    _positive(args.resolve_timeout, "--resolve-timeout")
    _positive(args.idle_timeout, "--idle-timeout")
    check_view_args(args)
    template = template_for(args.detector, args.config)
    if args.config is not None:
        if not args.config.is_file():
            raise ToolError(f"config file not found: {args.config}")
        # A bad file fails here, before any waiting; the processor built is the one that runs.
        processor = stream.load_processor(args.config)
        config_fs = stream.processor_fs(processor, args.config)
    stream.import_engine()
    pylsl = import_pylsl()

    found = resolve(pylsl, args.stream, args.source_id, args.resolve_timeout)
    inlet = pylsl.StreamInlet(found, max_buflen=60, recover=True)
    try:
        # Only the inlet's copy of the stream description holds the channel labels.
        info = inlet.info(args.resolve_timeout)
        correction = inlet.time_correction(args.resolve_timeout)
    except pylsl.util.TimeoutError:
        raise ToolError(f"stream {found.name()!r} was found but did not answer within {args.resolve_timeout:g} s")
    except pylsl.util.LostError:
        raise ToolError(f"stream {found.name()!r} was lost while connecting")
    fs = info.nominal_srate()
    if not (math.isfinite(fs) and fs > 0):
        raise ToolError(f"stream {info.name()!r} has no regular sampling rate; the loop needs one")
    channel, label, notes = pick_channel(info, args.channel)
    refs = [pick_channel(info, r)[:2] for r in reference]
    check_reference(channel, [i for i, _ in refs], label or str(channel), f"in stream {info.name()!r}")
    derived = derivation(label or str(channel), [name or str(i) for i, name in refs])
    if args.config is not None and not math.isclose(config_fs, fs, rel_tol=1e-9):
        raise ToolError(
            f"config {args.config} has processor.fs {config_fs:g} Hz but stream {info.name()!r} runs at {fs:g} Hz"
        )
    config_path, config_label = cfg.prepare_output(out, fs, args.config, template)
    horizons = phase_horizons(config_path)
    measurement, horizon = None, None
    if horizon_ms is not None:
        if not horizons:
            raise ToolError("--horizon-ms sets the phase detectors' horizon, and the configuration has none")
        rewrite(config_path, horizon_ms)
        config_label += f" with horizon_ms {horizon_ms:g}"
        processor = None  # the one built from the file, if any, is replaced by one at this horizon
        horizon = {"ms": horizon_ms, "chosen": "--horizon-ms"}
    elif args.config is None and horizons:
        measurement = Measurement(config_path, fs, latency_ms, stream.load_processor)
    elif horizons:
        horizon = {"ms": min(horizons), "chosen": "the configuration file"}
    if args.config is None or horizon_ms is not None:
        processor = stream.load_processor(config_path)

    # Both marker streams exist on every night, so that which of them carries the markers is
    # the only difference: a stimulus program listens to the first, a recorder keeps both.
    # The twin comes first: where lookups reach a machine by unicast (as with LSL restricted to
    # 127.0.0.1), only the outlet created last in a process answers them at once, and that
    # must be the one the stimulus program looks for. Its source id is not one that
    # marker_outlet takes for another host's.
    sham_name = args.markers + SHAM_SUFFIX
    sham_outlet = pylsl.StreamOutlet(
        pylsl.StreamInfo(
            sham_name,
            "Markers",
            1,
            pylsl.IRREGULAR_RATE,
            "string",
            f"tidewell-live-sham:{args.markers}:{socket.gethostname()}:{os.getpid()}:{time.time_ns()}",
        )
    )
    outlet, marker_source_id = marker_outlet(pylsl, args.markers)

    stream_label = f"{info.name()!r} (source id {info.source_id()!r}, {info.channel_count()} ch at {fs:g} Hz)"
    say(f"running on stream {stream_label}, channel {derived or channel!r}; markers on {args.markers!r}", None)
    if not outlet.wait_for_consumers(0.5):
        say(f"warning: nothing listens to marker stream {args.markers!r} yet; markers are sent anyway", None)

    trigger_ids = [t.id for t in keys.by_id(processor, keys.TRIGGERS)]
    session = Session(
        fs=fs,
        latency_s=latency_ms / 1000.0,
        trigger_ids=trigger_ids,
        reference=[i for i, _ in refs],
        protocol=protocol,
        measuring=measurement is not None,
        horizon=horizon,
        inhibitors=inhibiting_gates(config_path, processor),
    )
    if measurement is not None:
        say(
            f"measuring the arrival delay over the first {MEASURE_S:g} s to choose the horizon; "
            "pulses are withheld until then",
            None,
        )
    # Started before the stream is opened, so that no samples wait while its process starts.
    view = open_live_view(args, session, config_path, stream_label, derived, trigger_ids, pylsl.local_clock)
    feed = None if view is None else view.feed
    try:
        try:
            inlet.open_stream(args.resolve_timeout)
        except (pylsl.util.TimeoutError, pylsl.util.LostError):
            raise ToolError(f"stream {found.name()!r} stopped answering while connecting")
        session.recorder = Recorder(
            out,
            {
                "fs": fs,
                "channel": derived,
                "stream": stream_label,
                "markers": args.markers,
                "marker_source_id": marker_source_id,
                "latency_ms": latency_ms,
                "config": config_label,
                "started_utc": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
            },
            EVENT_COLUMNS,
        )
    except BaseException:
        if view is not None:
            view.close("the run could not start")
        raise
    recorder = session.recorder
    # A marker waits for the interpreter lock while the loop runs Python code; a shorter
    # switch interval than the default 5 ms bounds that wait.
    sys.setswitchinterval(SWITCH_INTERVAL_S)
    scheduler = Scheduler(sham_outlet if protocol.condition == "sham" else outlet, pylsl.local_clock, feed)
    scheduler.on_sent = lambda pulse: record_sent(recorder, pulse)
    scheduler.start()
    stop = threading.Event()
    previous = {s: signal.signal(s, lambda *_: stop.set()) for s in (signal.SIGINT, signal.SIGTERM)}
    status = StatusLine(sys.stderr) if sys.stderr.isatty() else None
    started = time.time()
    reason = "an unexpected error (see below)"
    try:
        reason = receive(
            pylsl,
            inlet,
            processor,
            session,
            scheduler,
            channel,
            correction,
            duration,
            args.idle_timeout,
            stop,
            status,
            feed,
            measurement,
        )
    finally:
        # Whatever ended the loop, the markers still due go out and every output is written.
        # Once nothing can be recorded, no further marker goes out: every pulse sent is on disk.
        scheduler.close(0.0 if recorder.failed else FLUSH_LIMIT_S)
        recorder.close()
        if status is not None:
            status.clear()
        for s, handler in previous.items():
            signal.signal(s, handler)
        summary = summarize(
            session,
            scheduler,
            stream_label,
            label or str(channel),
            config_label,
            args.markers,
            latency_ms,
            reason,
            started,
            notes,
        )
        summary["stream"]["derivation"] = derived
        summary["markers"]["sham_stream"] = sham_name
        summary["protocol"] = counts(protocol, session.pulses)
        summary["horizon"] = session.horizon or (
            {"ms": min(horizons), "chosen": "not yet measured when the run ended"} if horizons else None
        )
        try:
            if recorder.failed:
                with contextlib.suppress(ToolError):
                    write_outputs(out, session, summary, derived)  # whatever still fits
                raise ToolError(recorder.failed)
            files = write_outputs(out, session, summary, derived)
            clicks = [
                (p.trigger_id, Click(p.train, p.click, p.trigger_index, p.block, p.status, p.reason))
                for p in session.pulses
            ]
            files["BIDS events"] = bids.write_events(out, protocol, clicks, fs)[0]
            files["Parameters"] = bids.write_parameters(
                out, PROG, config_path, protocol, derived, fs_hz=fs, latency_ms=latency_ms, markers=args.markers
            )
            print(format_summary(summary, files), flush=True)
        finally:
            if view is not None:
                view.close(reason)
    return summary


if __name__ == "__main__":
    sys.exit(main())
