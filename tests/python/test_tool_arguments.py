"""Argument ranges that every tool checks alike, before it reads or opens anything: one line, exit 1."""

from __future__ import annotations

import numpy as np
import pytest

from tidewell_tools import __version__, cli, live, play, replay, tune

LATENCY = "--latency-ms must be a number of milliseconds from 0 to 10000, got {}"
HORIZON = "--horizon-ms must be a number of milliseconds, 0 or more, got {}"
DETECTOR = "--detector chooses a built-in configuration; it cannot be used with --config"

CASES = [
    pytest.param(replay, ["--fs", "100", "--latency-ms", "-5"], LATENCY.format(-5), id="replay-negative-latency"),
    pytest.param(replay, ["--fs", "100", "--latency-ms", "1e308"], LATENCY.format("1e+308"), id="replay-huge-latency"),
    pytest.param(
        tune, ["{short}", "--fs", "100", "--latency-ms", "-5"], LATENCY.format(-5), id="tune-negative-latency"
    ),
    pytest.param(
        tune,
        ["{short}", "--fs", "100", "--trials", "2000000"],
        "--trials must be at most 1000000, got 2000000",
        id="tune-trials",
    ),
    pytest.param(
        tune,
        ["{short}", "--fs", "100", "--seed", "-1"],
        "--seed must lie between 0 and 4294967295, got -1",
        id="tune-seed",
    ),
    pytest.param(
        tune,
        ["{short}", "--fs", "100", "--resume"],
        "--resume needs --out, the folder of the run to continue",
        id="tune-resume-without-out",
    ),
    pytest.param(replay, ["--fs", "100", "--horizon-ms", "-5"], HORIZON.format(-5), id="replay-negative-horizon"),
    pytest.param(
        replay,
        ["{short}", "--fs", "100", "--config", "{short}", "--detector", "wave_peak"],
        DETECTOR,
        id="replay-detector-with-config",
    ),
    pytest.param(
        tune,
        ["{short}", "--fs", "100", "--max-mean-error-deg", "0"],
        "--max-mean-error-deg must lie above 0 and at most 180, got 0",
        id="tune-aim-bound",
    ),
    pytest.param(
        play,
        ["--chunk-ms", "1e9"],
        "--chunk-ms must be a positive number of milliseconds up to 10000, got 1e+09",
        id="play-chunk-beyond-any-amplifier",
    ),
    pytest.param(
        play,
        ["{short}", "--fs", "100", "--chunk-ms", "5000"],
        "--chunk-ms 5000 is longer than the recording (3000 ms), which would go out as one chunk",
        id="play-chunk-beyond-the-recording",
    ),
]


@pytest.mark.parametrize(("tool", "argv", "message"), CASES)
def test_out_of_range_arguments_are_one_line(tmp_path, capsys, tool, argv, message):
    short = tmp_path / "short.npy"
    np.save(short, np.zeros(300))
    argv = [a.format(short=short) for a in argv]
    code = tool.main(argv + (["--out", str(tmp_path / "out")] if tool is not play and "--resume" not in argv else []))
    out, err = capsys.readouterr()
    assert (code, out, err) == (1, "", f"{tool.PROG}: error: {message}\n")
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("tool", [replay, play, live, tune], ids=lambda t: t.PROG)
def test_every_tool_tells_its_version(capsys, tool):
    with pytest.raises(SystemExit) as stop:
        tool.main(["--version"])
    assert (stop.value.code, capsys.readouterr().out) == (0, f"{tool.PROG} {__version__}\n")


@pytest.mark.parametrize(
    ("flag", "shown"),
    [([], ["note", "warning"]), (["--quiet"], ["warning"]), (["--verbose"], ["detail", "note", "warning"])],
)
def test_verbose_and_quiet_set_what_is_said(capsys, flag, shown):
    cli.Parser(prog="tidewell-x").parse_args(flag)
    try:
        cli.log.debug("detail")
        cli.log.info("note")
        cli.warn("warning")
    finally:
        cli.Parser(prog="tidewell-x").parse_args([])
    lines = {
        "detail": "tidewell-x: debug: detail",
        "note": "tidewell-x: note",
        "warning": "tidewell-x: warning: warning",
    }
    assert capsys.readouterr().err.splitlines() == [lines[s] for s in shown]


def test_a_bug_is_one_line_too(capsys):
    def broken():
        raise KeyError("oops")

    assert cli.run_reporting_errors("tidewell-x", broken) == 1
    assert capsys.readouterr().err == "tidewell-x: error: internal error, please report it: KeyError: 'oops'\n"


@pytest.mark.parametrize(
    ("argv", "message"),
    [
        (["--duration", "1e308"], "--duration must be at most 2.592e+06 seconds, got 1e+308"),
        (["--idle-timeout", "1e308"], "--idle-timeout must be at most 86400 seconds, got 1e+308"),
        (["--latency-ms", "-5"], LATENCY.format(-5)),
        (["--horizon-ms", "nan"], HORIZON.format("nan")),
        (["--detector", "phase", "--config", "x.yaml"], DETECTOR),
    ],
)
def test_live_checks_its_ranges_before_it_looks_for_a_stream(tmp_path, capsys, argv, message):
    assert live.main(argv + ["--out", str(tmp_path / "out")]) == 1
    assert capsys.readouterr() == ("", f"tidewell-live: error: {message}\n")
    assert not (tmp_path / "out").exists()  # the folder made for the run is gone again
