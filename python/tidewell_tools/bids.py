"""The clicks of a run in the layout of the Brain Imaging Data Structure (BIDS).

``events.tsv`` holds one row per click, ``events.json`` describes each of its columns,
and ``closed_loop.json`` holds what decided the clicks: the processor configuration, the
protocol, the derivation of the channel and the library version. A lab renames the
first two to its recording's name (``sub-01_ses-1_task-sleep_events.tsv``) and puts them
beside the recording in its archive; the onsets and samples count from the recording's
first sample, which for tidewell-live is the first sample it received.
"""

from __future__ import annotations

import csv
import json
import math
from pathlib import Path

from tidewell_tools import ToolError, __version__
from tidewell_tools.protocol import COLUMNS as PROTOCOL_COLUMNS, REASONS, STATUSES, Click, Protocol
from tidewell_tools.rundir import write_text_whole, write_whole

EVENTS_TSV, EVENTS_JSON, PARAMETERS_JSON = "events.tsv", "events.json", "closed_loop.json"
COLUMNS = ["onset", "duration", "trial_type", "sample", "value", *PROTOCOL_COLUMNS]
# Blank cells of a BIDS table.
NA = "n/a"

SIDECAR = {
    "onset": {"Description": "Time at which the click is due, from the first sample of the recording", "Units": "s"},
    "duration": {"Description": "Clicks are brief sounds, recorded as events without duration", "Units": "s"},
    "trial_type": {
        "Description": "The condition of the night",
        "Levels": {
            "stim": "stimulation: the markers went to the stimulus program",
            "sham": "sham: identical detection, the markers never reached the stimulus program",
        },
    },
    "sample": {"Description": "Index of the sample at or before the onset, 0 for the first sample of the recording"},
    "value": {"Description": "Id of the tidewell pulse trigger that fired; the text of the marker sent"},
    "condition": {"Description": "Same as trial_type", "Levels": {"stim": "stimulation", "sham": "sham"}},
    "train": {
        "Description": "Number of the detection whose train the click belongs to: 1, 2, ... in order, "
        "withheld ones included"
    },
    "click": {"Description": "Number of the click within its train, 1 for the click on the detection's due time"},
    "block": {
        "Description": "Block of alternating ON/OFF stimulation in which the train's first click is due; "
        "n/a without blocks",
        "Levels": {"on": "ON block", "off": "OFF block: the train is withheld"},
    },
    "status": {"Description": "What became of the click", "Levels": dict(STATUSES)},
    "reason": {"Description": "Why the click was withheld; n/a for the others", "Levels": dict(REASONS)},
}


def event_row(protocol: Protocol, click: Click, trigger_id: str, fs: float) -> dict:
    def cell(v):
        return v if v != "" else NA

    return {
        "onset": round(click.position / fs, 6),
        "duration": 0,
        "trial_type": protocol.condition,
        "sample": math.floor(click.position),
        "value": trigger_id,
        "condition": protocol.condition,
        "train": click.train,
        "click": click.click,
        "block": cell(click.block),
        "status": click.status,
        "reason": cell(click.reason),
    }


def write_events(out_dir: Path, protocol: Protocol, clicks: list[tuple[str, Click]], fs: float) -> list[Path]:
    """Writes events.tsv (the clicks given with their trigger ids, in order) and events.json.

    A click without a due time has no onset, which a BIDS table does not allow; it stays
    in events.csv only.
    """
    tsv, sidecar = out_dir / EVENTS_TSV, out_dir / EVENTS_JSON
    rows = [event_row(protocol, c, tid, fs) for tid, c in clicks if math.isfinite(c.position)]

    def write_table(partial: Path) -> None:
        with partial.open("w", newline="", encoding="utf-8") as f:
            w = csv.DictWriter(f, fieldnames=COLUMNS, delimiter="\t", lineterminator="\n")
            w.writeheader()
            w.writerows(rows)

    try:
        write_whole(tsv, write_table)
        write_text_whole(sidecar, json.dumps(SIDECAR, indent=2) + "\n")
    except OSError as e:
        raise ToolError(f"cannot write to {out_dir}: {e.strerror or e}")
    return [tsv, sidecar]


def write_parameters(out_dir: Path, tool: str, config_path: Path, protocol: Protocol, derivation: str, **more) -> Path:
    """Writes closed_loop.json: everything that decided where the clicks went."""
    import yaml

    path = out_dir / PARAMETERS_JSON
    try:
        config = yaml.safe_load(config_path.read_text(encoding="utf-8"))
    except (OSError, UnicodeDecodeError, yaml.YAMLError):
        config = None  # the engine has read it already; a copy it cannot parse again is kept as the file
    parameters = {
        "tool": tool,
        "library_version": __version__,
        "configuration": config,
        "configuration_file": config_path.name,
        "protocol": protocol.as_dict(),
        "derivation": derivation,
        **more,
    }
    try:
        write_text_whole(path, json.dumps(parameters, indent=2, ensure_ascii=False, default=str) + "\n")
    except OSError as e:
        raise ToolError(f"cannot write to {out_dir}: {e.strerror or e}")
    return path
