"""The shared recording reader: one table of tiny files per format, channels, units, bad files."""

from __future__ import annotations

import sys
from pathlib import Path

import numpy as np
import pytest

REPO = Path(__file__).resolve().parents[2]
if not any((Path(p) / "tidewell_tools").is_dir() for p in sys.path if p):
    sys.path.insert(0, str(REPO / "python"))

from tidewell_tools import ToolError  # noqa: E402
from tidewell_tools.recording import read_recording  # noqa: E402

FS = 100.0
N = 300
# Two channels in µV: what every writer below stores, each in its own way.
CZ = 60.0 * np.cos(np.arange(N) / 10.0)
PZ = 30.0 * np.sin(np.arange(N) / 7.0)


def write_edf(path: Path) -> None:
    import edfio

    edfio.Edf(
        [
            edfio.EdfSignal(CZ, FS, label="Cz", physical_dimension="uV"),
            edfio.EdfSignal(PZ / 1000.0, FS, label="Pz", physical_dimension="mV"),
        ]
    ).write(path)


def write_bdf(path: Path) -> None:
    import edfio

    edfio.Bdf(
        [
            edfio.BdfSignal(CZ, FS, label="Cz", physical_dimension="uV"),
            edfio.BdfSignal(PZ, FS, label="Pz", physical_dimension="uV"),
        ]
    ).write(path)


def write_brainvision(path: Path) -> None:
    # Written by hand from the format's description: a header, and the samples as
    # multiplexed 32-bit floats in the unit each channel names.
    np.vstack([CZ, PZ / 1000.0]).T.astype("<f4").tofile(path.with_suffix(".eeg"))
    path.write_text(
        "Brain Vision Data Exchange Header File Version 1.0\n"
        "[Common Infos]\nCodepage=UTF-8\n"
        f"DataFile={path.with_suffix('.eeg').name}\nDataFormat=BINARY\nDataOrientation=MULTIPLEXED\n"
        f"NumberOfChannels=2\nSamplingInterval={1e6 / FS:g}\n"
        "[Binary Infos]\nBinaryFormat=IEEE_FLOAT_32\n"
        "[Channel Infos]\nCh1=Cz,,1,µV\nCh2=Pz,,1,mV\n"
    )


def write_fif(path: Path) -> None:
    import mne

    info = mne.create_info(["Cz", "Pz"], FS, "eeg")
    mne.io.RawArray(np.vstack([CZ, PZ]) * 1e-6, info, verbose="error").save(path, verbose="error")


def write_eeglab(path: Path) -> None:
    # EEGLAB keeps its data in µV in a MATLAB structure.
    from scipy.io import savemat

    chanlocs = np.array([("Cz",), ("Pz",)], dtype=[("labels", "O")])
    eeg = {
        "setname": "test",
        "nbchan": 2.0,
        "trials": 1.0,
        "pnts": float(N),
        "srate": FS,
        "xmin": 0.0,
        "xmax": (N - 1) / FS,
        "data": np.vstack([CZ, PZ]).astype(np.float32),
        "chanlocs": chanlocs,
        "event": np.array([]),
        "epoch": np.array([]),
        "icawinv": np.array([]),
        "icasphere": np.array([]),
        "icaweights": np.array([]),
        "times": np.arange(N) / FS * 1000.0,
        "ref": "common",
    }
    savemat(path, {"EEG": eeg}, appendmat=False)


def write_text(path: Path) -> None:
    path.write_text("uV\n" + "\n".join(repr(float(v)) for v in CZ) + "\n")


def write_npy(path: Path) -> None:
    np.save(path, CZ.astype(np.float32))


# Each writer's precision: 16-bit EDF over the signal's range, 24-bit BDF, 32-bit floats.
FORMATS = [
    pytest.param("rec.edf", write_edf, 120.0 / 65535, id="edf"),
    pytest.param("rec.bdf", write_bdf, 120.0 / 2**24, id="bdf"),
    pytest.param("rec.vhdr", write_brainvision, 1e-4, id="brainvision"),
    pytest.param("rec_raw.fif", write_fif, 1e-4, id="fif"),
    pytest.param("rec.set", write_eeglab, 1e-4, id="eeglab"),
]


@pytest.mark.parametrize(("name", "write", "tolerance"), FORMATS)
@pytest.mark.parametrize(("channel", "label", "expected"), [(None, "Cz", CZ), ("pz", "Pz", PZ), (1, "Pz", PZ)])
def test_every_format_reads_one_channel_in_microvolts(tmp_path, name, write, tolerance, channel, label, expected):
    path = tmp_path / name
    write(path)
    rec = read_recording(path, channel=channel)
    assert (rec.fs, rec.channel, rec.source, rec.unit) == (FS, label, name, "uV")
    np.testing.assert_allclose(rec.samples, expected, atol=tolerance)
    if channel is None:
        assert rec.notes == ["channel 'Cz' is the first of 2; choose another with --channel"]
    # A rate given on the command line must agree with the file's own.
    assert read_recording(path, fs=FS, channel=channel).fs == FS


@pytest.mark.parametrize(("name", "write"), [("rec.csv", write_text), ("rec.npy", write_npy)])
def test_single_column_forms(tmp_path, name, write):
    path = tmp_path / name
    write(path)
    rec = read_recording(path, fs=FS)
    assert (rec.fs, rec.channel, rec.unit, len(rec.samples)) == (FS, "", "µV", N)
    np.testing.assert_allclose(rec.samples, CZ, atol=1e-5)


def test_edf_channel_keeps_its_own_rate_beside_faster_ones(tmp_path):
    # MNE resamples every channel to the fastest when a file mixes rates; the EEG must
    # reach the replay at the rate the amplifier recorded it.
    import edfio

    path = tmp_path / "mixed.edf"
    edfio.Edf(
        [
            edfio.EdfSignal(CZ, FS, label="Cz", physical_dimension="uV"),
            edfio.EdfSignal(np.zeros(N * 5), FS * 5, label="EMG", physical_dimension="uV"),
            edfio.EdfSignal(np.arange(3.0), 1.0, label="Temp", physical_dimension="degC"),
        ]
    ).write(path)
    rec = read_recording(path, channel="Cz")
    assert (rec.fs, len(rec.samples)) == (FS, N)
    np.testing.assert_allclose(rec.samples, CZ, atol=120.0 / 65535)
    temp = read_recording(path, channel="Temp")
    assert (temp.fs, temp.unit) == (1.0, "degC")
    np.testing.assert_allclose(temp.samples, [0.0, 1.0, 2.0], atol=1e-3)


@pytest.mark.parametrize(
    ("dimension", "unit", "scale"),
    [
        ("uV", "uV", 1.0),
        ("mV", "uV", 1e3),
        ("V", "uV", 1e6),
        # MNE converts none of these, and the reader leaves their values as stored.
        ("uv", "uv", 1.0),
        ("UV", "UV", 1.0),
        ("nV", "nV", 1.0),
        ("K", "K", 1.0),
        ("", "(no unit)", 1.0),
    ],
)
def test_edf_signal_is_in_microvolts_only_when_its_dimension_is_a_voltage_mne_converts(
    tmp_path, dimension, unit, scale
):
    import edfio

    path = tmp_path / "rec.edf"
    edfio.Edf(
        [
            edfio.EdfSignal(CZ, FS, label="Cz", physical_dimension="uV"),
            edfio.EdfSignal(PZ, FS, label="X", physical_dimension=dimension),
        ]
    ).write(path)
    rec = read_recording(path, channel="X")
    assert rec.unit == unit
    np.testing.assert_allclose(rec.samples, PZ * scale, atol=60.0 / 65535 * scale)


def test_channel_that_is_no_voltage_keeps_its_values_and_unit(tmp_path):
    path = tmp_path / "rec.vhdr"
    write_brainvision(path)
    path.write_text(path.read_text().replace("Ch2=Pz,,1,mV", "Ch2=Temp,,1,°C"))
    rec = read_recording(path, channel="Temp")
    assert rec.unit == "°C"
    np.testing.assert_allclose(rec.samples, PZ / 1000.0, atol=1e-6)


@pytest.mark.parametrize(
    ("channel", "message"),
    [
        pytest.param("Fz", "channel 'Fz' not found in rec.edf; channels: Cz, Pz", id="unknown-label"),
        pytest.param(2, "channel 2 not found in rec.edf; channels: Cz, Pz", id="index-past-the-end"),
        pytest.param("-1", "channel '-1' not found in rec.edf; channels: Cz, Pz", id="negative-index"),
    ],
)
def test_unknown_channel(tmp_path, channel, message):
    write_edf(tmp_path / "rec.edf")
    with pytest.raises(ToolError) as e:
        read_recording(tmp_path / "rec.edf", channel=channel)
    assert str(e.value) == message


@pytest.mark.parametrize(("second_record_onset", "gap"), [(b"+1", False), (b"+4", True)])
def test_edf_plus_d_is_refused_only_with_a_gap(tmp_path, second_record_onset, gap):
    # edfio writes EDF+C with one-second records; declaring it EDF+D and moving the
    # time of the second record makes a gap that MNE alone would read straight through.
    import edfio

    path = tmp_path / "rec.edf"
    edfio.Edf(
        [edfio.EdfSignal(CZ, FS, label="Cz", physical_dimension="uV")],
        annotations=[edfio.EdfAnnotation(0.5, None, "Lights off")],  # makes it EDF+
    ).write(path)
    data = bytearray(path.read_bytes())
    assert data[192:197] == b"EDF+C"
    data[192:197] = b"EDF+D"
    at = data.index(b"+1\x14\x14")
    data[at : at + 2] = second_record_onset
    path.write_bytes(bytes(data))
    if gap:
        with pytest.raises(ToolError) as e:
            read_recording(path)
        assert (
            str(e.value)
            == "rec.edf is a discontinuous EDF+D recording; export its continuous segments as separate files"
        )
    else:
        assert len(read_recording(path).samples) == N


def write_brainvision_with_nan(path: Path) -> None:
    write_brainvision(path)
    data = np.fromfile(path.with_suffix(".eeg"), dtype="<f4")
    data[2 * 7] = np.nan  # channel Cz, sample 7
    data.tofile(path.with_suffix(".eeg"))


def write_brainvision_without_data(path: Path) -> None:
    write_brainvision(path)
    path.with_suffix(".eeg").unlink()


@pytest.mark.parametrize(
    ("name", "write", "message"),
    [
        pytest.param(
            "rec.vhdr",
            write_brainvision_with_nan,
            "rec.vhdr: sample 7 of channel 'Cz' is not a finite number (nan)",
            id="brainvision-nan",
        ),
        pytest.param(
            "rec.vhdr",
            write_brainvision_without_data,
            "rec.vhdr is not a readable BrainVision file: ",
            id="brainvision-data-missing",
        ),
        pytest.param(
            "rec_raw.fif",
            lambda p: p.write_bytes(b"\x00" * 64),
            "rec_raw.fif is not a readable FIF file: ",
            id="fif-garbage",
        ),
        pytest.param(
            "rec.set",
            lambda p: p.write_bytes(b"MATLAB"),
            "rec.set is not a readable EEGLAB file: ",
            id="eeglab-garbage",
        ),
        pytest.param("rec.edf", lambda p: p.write_bytes(b""), "rec.edf is not a readable EDF file: ", id="edf-empty"),
    ],
)
def test_bad_files_are_one_line(tmp_path, name, write, message):
    path = tmp_path / name
    write(path)
    with pytest.raises(ToolError) as e:
        read_recording(path)
    text = str(e.value)
    assert "\n" not in text and len(text) < 400
    assert text.startswith(message) if message.endswith(": ") else text == message


# --- data that disagree with their header ---------------------------------------------------


def _records_field(path: Path, value: int) -> None:
    data = bytearray(path.read_bytes())
    data[236:244] = f"{value:<8d}".encode("ascii")
    path.write_bytes(bytes(data))


def _cut_edf(path: Path) -> None:
    write_edf(path)
    path.write_bytes(path.read_bytes()[:-200])  # half a second of the two channels' 2-byte samples


def _grown_edf(path: Path) -> None:
    write_edf(path)
    path.write_bytes(path.read_bytes() + b"\x00" * (4 * int(FS)))  # one more second-long record


def _bdf_claiming_a_century(path: Path) -> None:
    write_bdf(path)
    _records_field(path, 99_999_999)


def _edf_of_unknown_length(path: Path) -> None:
    # A recorder that stopped before it wrote the record count leaves -1 there.
    write_edf(path)
    _records_field(path, -1)


# edfio writes one-second records: 3 of them for the 3 s of CZ and PZ.
DAMAGED = [
    pytest.param(
        "rec.edf",
        _cut_edf,
        "rec.edf: its header says 3 s of data (3 records) but the file holds 2.5 s; it was cut short or is damaged",
        id="edf-cut-short",
    ),
    pytest.param(
        "rec.edf",
        _grown_edf,
        "rec.edf: its header says 3 s of data (3 records) but the file holds 4 s; it is damaged or its header is wrong",
        id="edf-longer",
    ),
    pytest.param(
        "rec.bdf",
        _bdf_claiming_a_century,
        "rec.bdf: its header says 1e+08 s of data (99,999,999 records) but the file holds 3 s; "
        "it was cut short or is damaged",
        id="bdf-header-claims-more",
    ),
]


@pytest.mark.parametrize(("name", "write", "message"), DAMAGED)
def test_data_that_disagree_with_the_header_are_refused(tmp_path, name, write, message):
    path = tmp_path / name
    write(path)
    with pytest.raises(ToolError) as e:
        read_recording(path)
    assert str(e.value) == message


def test_record_count_left_unknown_is_read_from_the_file_size(tmp_path):
    path = tmp_path / "rec.edf"
    _edf_of_unknown_length(path)
    np.testing.assert_allclose(read_recording(path).samples, CZ, atol=120.0 / 65535)


# --- re-referencing -----------------------------------------------------------------------

# A third channel, so that a reference can be the mean of two.
M2 = 20.0 * np.cos(np.arange(N) / 3.0) + 5.0


def write_three_channel_edf(path: Path) -> None:
    import edfio

    edfio.Edf(
        [
            edfio.EdfSignal(CZ, FS, label="C3", physical_dimension="uV"),
            edfio.EdfSignal(PZ / 1000.0, FS, label="M1", physical_dimension="mV"),
            edfio.EdfSignal(M2, FS, label="M2", physical_dimension="uV"),
            edfio.EdfSignal(np.zeros(N * 2), FS * 2, label="EMG", physical_dimension="uV"),
            edfio.EdfSignal(np.arange(N) / 10.0, FS, label="Temp", physical_dimension="degC"),
        ]
    ).write(path)


@pytest.mark.parametrize(("name", "write", "tolerance"), FORMATS)
def test_reference_subtracts_the_other_channel(tmp_path, name, write, tolerance):
    path = tmp_path / name
    write(path)
    rec = read_recording(path, channel="Cz", reference=["Pz"])
    # NumPy's difference of the two channels as the reader gives them one by one.
    expected = read_recording(path, channel="Cz").samples - read_recording(path, channel="Pz").samples
    np.testing.assert_array_equal(rec.samples, expected)
    np.testing.assert_allclose(rec.samples, CZ - PZ, atol=2 * tolerance)
    assert (rec.channel, rec.reference, rec.derivation, rec.unit) == ("Cz", ["Pz"], "Cz - Pz", "uV")


def test_reference_is_the_mean_of_several_channels(tmp_path):
    path = tmp_path / "rec.edf"
    write_three_channel_edf(path)
    rec = read_recording(path, channel="c3", reference=["M1", "2"])
    one = {c: read_recording(path, channel=c).samples for c in ("C3", "M1", "M2")}
    np.testing.assert_allclose(rec.samples, one["C3"] - (one["M1"] + one["M2"]) / 2.0, rtol=0, atol=1e-12)
    assert (rec.fs, rec.derivation, len(rec.samples)) == (FS, "C3 - mean(M1, M2)", N)


@pytest.mark.parametrize(
    ("channel", "reference", "message"),
    [
        pytest.param("C3", ["c3"], "--reference 'C3' is the --channel itself in rec.edf", id="itself"),
        pytest.param("C3", ["M1", "1"], "--reference names one channel twice in rec.edf", id="twice"),
        pytest.param("C3", ["A2"], "channel 'A2' not found in rec.edf; channels: C3, M1, M2, EMG, Temp", id="unknown"),
        pytest.param(
            "C3",
            ["EMG"],
            "reference channel 'EMG' of rec.edf is sampled at 200 Hz, channel 'C3' at 100 Hz",
            id="other-rate",
        ),
        pytest.param(
            "C3",
            ["Temp"],
            "cannot subtract channels stored in different units in rec.edf: 'C3' in uV, 'Temp' in degC",
            id="other-unit",
        ),
    ],
)
def test_bad_reference(tmp_path, channel, reference, message):
    write_three_channel_edf(tmp_path / "rec.edf")
    with pytest.raises(ToolError) as e:
        read_recording(tmp_path / "rec.edf", channel=channel, reference=reference)
    assert str(e.value) == message


def test_reference_needs_several_channels(tmp_path):
    write_npy(tmp_path / "rec.npy")
    with pytest.raises(ToolError) as e:
        read_recording(tmp_path / "rec.npy", fs=FS, reference=["M1"])
    assert (
        str(e.value) == "--reference applies to files with several channels (such as EDF); rec.npy has a single column"
    )
