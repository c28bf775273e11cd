"""tidewell-live's options for the browser view and the two ways it starts it."""

from __future__ import annotations

import math

from tidewell_tools import ToolError
from tidewell_tools.cli import log

DEFAULT_PORT = 8765
DEFAULT_HOST = "127.0.0.1"


def add_view_options(p) -> None:
    g = p.add_argument_group("browser view (--view [PORT])")
    g.add_argument(
        "--view",
        metavar="PORT",
        nargs="?",
        type=int,
        const=DEFAULT_PORT,
        help=f"serve a live view of the run in the browser on PORT (default: {DEFAULT_PORT}; 0 picks a "
        "free one); its address carries the token that pause, resume and notes need. With "
        "--evaluate DIR, shows the finished run instead",
    )
    g.add_argument(
        "--view-host",
        metavar="HOST",
        help=f"address to serve the view on (default: {DEFAULT_HOST}, this machine only); on any other "
        "address the page itself needs the token too",
    )


def check_view_args(args) -> None:
    if args.view_host is not None and args.view is None:
        raise ToolError("--view-host needs --view")
    if args.view is not None and not 0 <= args.view <= 65535:
        raise ToolError(f"--view port must be 0 to 65535, got {args.view}")
    if args.view is not None:
        band = args.phase_band
        if not all(math.isfinite(v) for v in band):
            raise ToolError(f"--phase-band needs finite numbers, got {band[0]:g} {band[1]:g}")


def host(args) -> str:
    return args.view_host or DEFAULT_HOST


def open_live_view(args, session, config_path, stream_label: str, channel: str, trigger_ids, clock):
    """Starts the view of a live run (None without --view) and says where it is."""
    if args.view is None:
        return None
    from tidewell_tools import phase
    from tidewell_tools.view.feed import Feed, ViewProcess
    from tidewell_tools.view.finished import config_meta

    band = phase.check_band(tuple(args.phase_band), session.fs)
    meta = config_meta(
        config_path, stream_label, session.fs, channel, list(trigger_ids), args.target_deg, band, session.latency_s
    )
    view = ViewProcess(Feed(), session, meta, host(args), args.view, clock)
    # The address carries the token: it is said even with --quiet.
    log.warning(f"view on {view.open()}", extra={"bare": True})
    return view


def view_finished_run(args, **run) -> None:
    from tidewell_tools.view.finished import load_run, serve_finished

    state = load_run(band=tuple(args.phase_band), target_deg=args.target_deg, **run)
    serve_finished(state, host(args), args.view)
