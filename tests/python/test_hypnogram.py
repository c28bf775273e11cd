"""Sleep stages from hypnogram files: stage names, CSV and EDF+ annotations, bad files."""

from __future__ import annotations

import sys
from pathlib import Path

import numpy as np
import pytest

REPO = Path(__file__).resolve().parents[2]
if not any((Path(p) / "tidewell_tools").is_dir() for p in sys.path if p):
    sys.path.insert(0, str(REPO / "python"))

from tidewell_tools import ToolError  # noqa: E402
from tidewell_tools.hypnogram import STAGES, parse_stages, read_hypnogram  # noqa: E402


@pytest.mark.parametrize(
    ("text", "stages"),
    [
        pytest.param("N3", ("N3",), id="one"),
        pytest.param("N3,N2", ("N2", "N3"), id="two-in-canonical-order"),
        pytest.param(" s3 , S4 ", ("N3",), id="rk-stages-are-n3"),
        pytest.param("W,N1,N2,N3,R", STAGES, id="all"),
        pytest.param("rem,Wake", ("W", "R"), id="aliases"),
    ],
)
def test_parse_stages(text, stages):
    assert parse_stages(text) == stages


@pytest.mark.parametrize("text", ["", "N3,", "N5", "3", "?", "deep"])
def test_parse_stages_rejects_with_one_line(text):
    with pytest.raises(ToolError) as e:
        parse_stages(text)
    assert str(e.value) == (
        f"--stages expects stages from W, N1, N2, N3, R separated by commas (S3/S4 count as N3), got {text!r}"
    )


def write_edf_annotations(path: Path, annotations: list[tuple[float, float, str]]) -> None:
    import edfio

    edfio.Edf([], annotations=[edfio.EdfAnnotation(o, d, t) for o, d, t in annotations]).write(path)


def write_hypnogram(path: Path, content: str | bytes | list | None) -> None:
    """Writes text, bytes or EDF+ annotations (onset, duration, text); None writes nothing."""
    if isinstance(content, str):
        path.write_text(content)
    elif isinstance(content, bytes):
        path.write_bytes(content)
    elif content is not None:
        write_edf_annotations(path, content)


# 10 Hz, 120 s: epochs are 300 samples long.
FS, N = 10.0, 1200


@pytest.mark.parametrize(
    ("name", "content", "expected"),
    [
        pytest.param(
            "plain.csv",
            "onset_s,duration_s,stage\n0,30,W\n30,30,N2\n60,30,N3\n90,30,R\n",
            ["W"] * 300 + ["N2"] * 300 + ["N3"] * 300 + ["R"] * 300,
            id="csv",
        ),
        pytest.param(
            "extra_columns.csv",
            "epoch;stage;duration_s;onset_s\n1;Sleep stage 3;30;0\n2;S4;30;30\n\n3;?;30;60\n4;REM;30;90\n",
            ["N3"] * 600 + [""] * 300 + ["R"] * 300,
            id="csv-semicolons-aliases-unscored",
        ),
        pytest.param(
            "overhang.csv",
            "onset_s,duration_s,stage\n15,30,N1\n105,30,N3\n1e308,30,W\n",
            [""] * 150 + ["N1"] * 300 + [""] * 600 + ["N3"] * 150,
            id="csv-clipped-to-the-recording",
        ),
        pytest.param(
            "night.edf",
            [(0, 30, "Sleep stage W"), (30, 60, "Sleep stage 4"), (45, 0, "Arousal"), (90, 30, "Sleep stage ?")],
            ["W"] * 300 + ["N3"] * 600 + [""] * 300,
            id="edf-plus-annotations",
        ),
        pytest.param(
            "aasm.edf",
            [(0, 60, "Sleep stage N2"), (60, 60, "Sleep stage R"), (70, 5, "Lights off")],
            ["N2"] * 600 + ["R"] * 600,
            id="edf-plus-aasm-labels",
        ),
    ],
)
def test_read_hypnogram(tmp_path, name, content, expected):
    path = tmp_path / name
    write_hypnogram(path, content)
    h = read_hypnogram(path, FS, N)
    assert h.labels.tolist() == expected
    assert h.source == name
    for stage in STAGES:
        want = np.array(expected) == stage
        np.testing.assert_array_equal(h.mask((stage,)), want)
        assert h.minutes((stage,)) == pytest.approx(want.sum() / FS / 60.0)
    assert h.minutes("N2,N3") == h.minutes(("N2",)) + h.minutes(("N3",))
    at = [0, 299.9, 300, 1199, -1, 1200, float("nan")]
    assert h.at(np.array(at)).tolist() == [expected[0], expected[299], expected[300], expected[1199], "", "", ""]


BAD_HYPNOGRAMS = [
    pytest.param("missing.csv", None, "hypnogram not found: {d}/missing.csv", id="missing"),
    pytest.param(
        "nohead.csv",
        "0,30,N3\n",
        "hypnogram nohead.csv: expected the columns onset_s, duration_s, stage in its first line, got '0,30,N3'",
        id="no-header",
    ),
    pytest.param(
        "stage.csv",
        "onset_s,duration_s,stage\n0,30,N3\n30,30,N7\n",
        "hypnogram stage.csv, line 3: unknown stage 'N7' (expected W, N1, N2, N3, R, S3/S4 or ? for unscored)",
        id="unknown-stage",
    ),
    pytest.param(
        "nan.csv",
        "onset_s,duration_s,stage\nnan,30,N3\n",
        "hypnogram nan.csv, line 2: onset_s is not a finite number: 'nan'",
        id="nan-onset",
    ),
    pytest.param(
        "neg.csv",
        "onset_s,duration_s,stage\n0,-30,N3\n",
        "hypnogram neg.csv, line 2: duration_s must be positive, got -30",
        id="negative-duration",
    ),
    pytest.param(
        "short.csv",
        "onset_s,duration_s,stage\n0,30\n",
        "hypnogram short.csv, line 2: expected 3 columns, got 2",
        id="short-row",
    ),
    pytest.param("empty.csv", "onset_s,duration_s,stage\n", "hypnogram empty.csv has no epochs", id="no-epochs"),
    pytest.param(
        "late.csv",
        "onset_s,duration_s,stage\n500,30,N3\n",
        "hypnogram late.csv scores no part of the recording (120.0 s; its epochs must start at the "
        "recording's first sample)",
        id="after-the-recording",
    ),
    pytest.param("binary.csv", b"\xff\xfe\x00", "hypnogram binary.csv is not a UTF-8 text file", id="binary"),
    pytest.param(
        "events.edf",
        [(10, 0, "Lights off")],
        "hypnogram events.edf holds no sleep-stage annotations (such as 'Sleep stage 3')",
        id="edf-no-stages",
    ),
    pytest.param(
        "junk.edf",
        b"0       not an edf header",
        "hypnogram junk.edf holds no sleep-stage annotations (such as 'Sleep stage 3')",
        id="edf-damaged",
    ),
    pytest.param("stages.xyz", b"N3", None, id="unknown-format"),
]


@pytest.mark.parametrize(("name", "content", "message"), BAD_HYPNOGRAMS)
def test_bad_hypnogram_is_one_line(tmp_path, name, content, message):
    path = tmp_path / name
    write_hypnogram(path, content)
    with pytest.raises(ToolError) as e:
        read_hypnogram(path, FS, N)
    text = str(e.value)
    assert "\n" not in text
    if message is None:
        assert text.startswith(f"hypnogram {name} is not a readable annotation file: ")
    else:
        assert text == message.format(d=tmp_path)


def test_device_is_not_read(tmp_path):
    with pytest.raises(ToolError, match=r"^hypnogram is not a regular file: /dev/zero$"):
        read_hypnogram(Path("/dev/zero"), FS, N)


# --- epochs that overlap, start before the recording, or cover another length --------------

OVERLAPPING = [
    pytest.param(
        "same.csv",
        "onset_s,duration_s,stage\n0,120,N3\n0,120,N2\n",
        "hypnogram same.csv: the epochs of line 2 (0.0-120.0 s) and line 3 (0.0-120.0 s) overlap; "
        "onsets and durations are in seconds",
        id="two-stages-over-the-same-time",
    ),
    pytest.param(
        "numbers.csv",
        "onset_s,duration_s,stage\n1,30,W\n2,30,N2\n3,30,N3\n",
        "hypnogram numbers.csv: the epochs of line 2 (1.0-31.0 s) and line 3 (2.0-32.0 s) overlap; "
        "onsets and durations are in seconds",
        id="epoch-numbers-as-onsets",
    ),
    pytest.param(
        "unsorted.csv",
        "onset_s,duration_s,stage\n60,60,N3\n0,90,N2\n",
        "hypnogram unsorted.csv: the epochs of line 3 (0.0-90.0 s) and line 2 (60.0-120.0 s) overlap; "
        "onsets and durations are in seconds",
        id="out-of-order",
    ),
    pytest.param(
        "neg.csv",
        "onset_s,duration_s,stage\n-30,30,W\n0,120,N3\n",
        "hypnogram neg.csv, line 2: onset_s must not be negative, got -30",
        id="negative-onset",
    ),
    pytest.param(
        "inf.csv",
        "onset_s,duration_s,stage\n0,30,W\ninf,30,N3\n",
        "hypnogram inf.csv, line 3: onset_s is not a finite number: 'inf'",
        id="infinite-onset",
    ),
    pytest.param(
        "overlap.edf",
        [(0, 60, "Sleep stage 3"), (30, 60, "Sleep stage 2")],
        "hypnogram overlap.edf: the epochs of 'Sleep stage 3' at 0 s (0.0-60.0 s) and 'Sleep stage 2' at "
        "30 s (30.0-90.0 s) overlap; onsets and durations are in seconds",
        id="edf-annotations",
    ),
]


@pytest.mark.parametrize(("name", "content", "message"), OVERLAPPING)
def test_epochs_that_overlap_or_start_before_the_recording_are_refused(tmp_path, name, content, message):
    path = tmp_path / name
    write_hypnogram(path, content)
    with pytest.raises(ToolError) as e:
        read_hypnogram(path, FS, N)
    assert str(e.value) == message


# The recording lasts 120 s; a hypnogram may end anywhere within one epoch of its end.
COVERAGE = [
    pytest.param("0,30,N3\n", "covers 30.0 s (0.0-30.0 s) but the recording lasts 120.0 s", id="a-quarter"),
    pytest.param(
        "".join(f"{30 * k},30,N3\n" for k in range(960)),
        "covers 28800.0 s (0.0-28800.0 s) but the recording lasts 120.0 s",
        id="eight-hours",
    ),
    pytest.param("60,60,N3\n", "covers 60.0 s (60.0-120.0 s) but the recording lasts 120.0 s", id="starts-late"),
    pytest.param(
        "0,30,N3\n1e308,30,W\n", "covers 1e+308 s (0.0-1e+308 s) but the recording lasts 120.0 s", id="huge-onset"
    ),
    pytest.param("0,60,N3\n60,60,N2\n", None, id="exact"),
    pytest.param("0,30,N3\n30,30,N2\n60,30,N3\n90,30,W\n120,30,W\n", None, id="one-epoch-more"),
    pytest.param("0,30,N3\n30,30,N2\n60,30,N3\n", None, id="one-epoch-less"),
]


@pytest.mark.parametrize(("rows", "warning"), COVERAGE)
def test_coverage_far_from_the_recording_is_one_warning_with_both_durations(tmp_path, capsys, rows, warning):
    path = tmp_path / "h.csv"
    path.write_text("onset_s,duration_s,stage\n" + rows)
    read_hypnogram(path, FS, N)
    err = capsys.readouterr().err
    if warning is None:
        assert err == ""
    else:
        assert err.endswith(f": warning: hypnogram h.csv {warning}; only the samples it scores are scored\n")
        assert err.count("\n") == 1
