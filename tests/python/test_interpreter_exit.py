"""An interpreter that exits while logger threads are still writing must end cleanly."""

import subprocess
import sys
import textwrap

import pytest

from conftest import EMPTY_PIPELINE

HOST = textwrap.dedent(
    """
    import math
    import sys

    import tidewell

    config_path, ending = sys.argv[1], sys.argv[2]
    processors = []
    for _ in range(3):
        processor = tidewell.PySignalProcessor.from_config_file(config_path)
        processor.add_filter("f", 1.0, 200.0, 1000.0)
        # No thresholds and no cooldown: every closed down-wave of the 50 Hz input fires.
        processor.add_wave_peak_detector("d", "f", 0.0, -1.0, False, "downwave")
        processor.add_pulse_trigger("t", "d", "", 0.0, 0.0)
        samples = [math.sin(2.0 * math.pi * 50.0 * k / 1000.0) for k in range(20_000)]
        for start in range(0, len(samples), 1000):
            processor.run_chunk(samples[start:start + 1000])
        processors.append(processor)
    if ending == "release":
        processors.clear()
    elif ending == "exit":
        sys.exit(0)
    """
)


@pytest.mark.parametrize("ending", ["keep", "release", "exit"])
def test_interpreter_exit_while_logging(tmp_path, ending):
    config = tmp_path / "logging.yaml"
    config.write_text(
        "processor:\n  verbose: false\n  fs: 1000.0\n  channel: 0\n  enable_debug_logging: true\n" + EMPTY_PIPELINE,
        encoding="utf-8",
    )
    for _ in range(5):
        run = subprocess.run(
            [sys.executable, "-c", HOST, str(config), ending],
            cwd=tmp_path,
            capture_output=True,
            text=True,
            timeout=120,
        )
        assert run.returncode == 0, run.stderr
        assert "Error" not in run.stderr
    log = (tmp_path / "logs" / "trigger_debug.log").read_text(encoding="utf-8")
    assert "Signal processor trigger logging started" in log
    assert "TRIGGER EVENT [" in log
