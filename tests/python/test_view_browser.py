"""The browser view in Debian's headless Chromium, on a played recording, end to end.

Everything here opens sockets (LSL, the view's web server, the browser's driver), so the
module runs only inside the loopback-only network namespace of tests/run-isolated. The
screenshots are kept in TIDEWELL_ARTIFACTS (default: build/test-artifacts).
"""

from __future__ import annotations

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path

import pytest

from conftest import REPO, network_isolation_problem, tool_env

_problem = network_isolation_problem()
if _problem:
    pytest.skip(_problem, allow_module_level=True)
CHROMIUM, DRIVER = shutil.which("chromium"), shutil.which("chromedriver")
if not (CHROMIUM and DRIVER):
    pytest.skip("needs Debian's chromium and chromium-driver", allow_module_level=True)
webdriver = pytest.importorskip("selenium.webdriver")

import pylsl  # noqa: E402
from live_support import MarkerListener, listening, playing, start, tool  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from test_live import LATENESS_BOUND_MS, read_csv  # noqa: E402

from tidewell_tools.view.feed import START_TIMEOUT_S  # noqa: E402

ARTIFACTS = Path(os.environ.get("TIDEWELL_ARTIFACTS", REPO / "build" / "test-artifacts"))
CHUNK_S = 0.02  # tidewell-play's chunks
RUN_S = 600.0  # longer than the test takes: it stops the run itself


class Tool:
    """A tool process whose standard error is read as it comes, so that its view's address can be picked up."""

    def __init__(self, cmd: list[str]):
        self.proc = start(cmd)
        self.err: list[str] = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stderr:
            self.err.append(line)

    def view_url(self, timeout: float = START_TIMEOUT_S + 30.0) -> str:
        # Longer than the tool waits for its view's process, so a slow start ends in the tool's own message.
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            for line in self.err:
                found = re.search(r"view on (http://\S+)", line)
                if found:
                    return found.group(1)
            assert self.proc.poll() is None, "".join(self.err)
            time.sleep(0.1)
        raise AssertionError("no view address printed: " + "".join(self.err))

    def finish(self, timeout: float) -> tuple[int, str, str]:
        # The reader thread has standard error; what comes on standard output is a summary, far
        # less than a pipe holds.
        self.proc.wait(timeout=timeout)
        out = self.proc.stdout.read()
        self._reader.join(5)
        return self.proc.returncode, out, "".join(self.err)


def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in (
        "--headless=new",
        "--no-sandbox",
        "--disable-dev-shm-usage",
        "--disable-gpu",
        "--window-size=1400,1000",
    ):
        options.add_argument(arg)
    return webdriver.Chrome(service=webdriver.ChromeService(executable_path=DRIVER), options=options)


def wait_for(condition, timeout: float, what: str):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def text(driver, element_id: str) -> str:
    return driver.find_element(By.ID, element_id).text


def number(driver, element_id: str) -> float | None:
    t = text(driver, element_id).replace("%", "").strip()
    try:
        return float(t)
    except ValueError:
        return None


def post(url: str, body: dict, token: str | None) -> int:
    headers = {"Content-Type": "application/json", **({"X-Tidewell-Token": token} if token else {})}
    req = urllib.request.Request(url, data=json.dumps(body).encode(), headers=headers, method="POST")
    try:
        with urllib.request.urlopen(req, timeout=5) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code


@pytest.fixture(scope="module")
def played_night(tmp_path_factory):
    out = tmp_path_factory.mktemp("view") / "out"
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    with listening(MarkerListener("test-view-pulses")) as listener, playing("test-view-eeg", "--loop"):
        live = Tool(
            tool(
                "live",
                "--stream",
                "test-view-eeg",
                "--markers",
                "test-view-pulses",
                "--view",
                "0",
                "--duration",
                RUN_S,
                "--out",
                out,
            )
        )
        driver = None
        try:
            driver = browser()
            yield live, live.view_url(), driver, listener, out
        finally:
            if driver is not None:
                driver.quit()
            if live.proc.poll() is None:
                live.proc.send_signal(signal.SIGINT)


def test_the_view_follows_the_night_and_pauses_it(played_night):
    live, url, driver, listener, out = played_night
    driver.get(url)
    wait_for(lambda: text(driver, "state") == "running", 30, "the page to connect")
    # The counters rise with the markers the listener receives, and agree with it.
    wait_for(lambda: (number(driver, "pulses") or 0) >= 3, 90, "three pulses on the page")
    wait_for(lambda: number(driver, "pulses") == len(listener.markers), 5, "the page to agree with the listener")
    assert number(driver, "missed") == 0 and number(driver, "lost") == 0
    assert number(driver, "rate") > 0
    wait_for(
        lambda: number(driver, "r") is not None and number(driver, "mean-error") is not None,
        30,
        "the phase of the first pulses",
    )

    # A page without the token shows the night but cannot pause it.
    bare = url.split("?")[0]
    driver.switch_to.new_window("tab")
    driver.get(bare)
    wait_for(lambda: text(driver, "state") == "running", 30, "the tokenless page to connect")
    driver.find_element(By.ID, "pause").click()
    wait_for(lambda: text(driver, "control-status").startswith("refused"), 5, "the refusal")
    assert text(driver, "control-status") == "refused: controls need the token printed when the run started"
    assert post(bare + "control", {"action": "pause"}, None) == 403
    assert post(bare + "control", {"action": "pause"}, "not-the-token") == 403
    time.sleep(0.5)
    assert text(driver, "state") == "running"
    driver.close()
    driver.switch_to.window(driver.window_handles[0])

    # Pause: no marker leaves once the page shows it (one chunk of slack for a push under way).
    # The pulses withheld before (while the host measured the arrival delay) count too.
    withheld_before = number(driver, "withheld") or 0
    driver.find_element(By.ID, "pause").click()
    wait_for(lambda: text(driver, "state") == "paused", 5, "the pause")
    paused_at = pylsl.local_clock()
    heard = len(listener.markers)
    wait_for(lambda: (number(driver, "withheld") or 0) >= withheld_before + 2, 90, "two pulses withheld")
    late = [m for m in listener.markers[heard:] if m[2] > paused_at + CHUNK_S]
    assert late == [], late
    driver.find_element(By.ID, "note-text").send_keys("arousal, electrode Fpz checked")
    driver.find_element(By.ID, "note").click()
    wait_for(lambda: "arousal" in text(driver, "notes"), 5, "the note on the page")
    driver.find_element(By.ID, "resume").click()
    wait_for(lambda: text(driver, "state") == "running", 5, "the resume")
    resumed = len(listener.markers)
    wait_for(lambda: len(listener.markers) > resumed, 60, "a marker after resuming")
    wait_for(lambda: number(driver, "pulses") == len(listener.markers), 5, "the page to agree with the listener")
    driver.save_screenshot(str(ARTIFACTS / "view-live.png"))

    live.proc.send_signal(signal.SIGINT)
    code, stdout, stderr = live.finish(60)
    assert code == 0, stderr
    assert "Traceback" not in stderr
    events = read_csv(out / "events.csv")
    withheld = [e for e in events if e["status"] == "withheld"]
    assert sum(e["reason"] == "paused" for e in withheld) >= 2
    assert all(e["reason"] in ("paused", "measuring_delay") for e in withheld)
    assert sum(e["status"] == "sent" for e in events) == len(listener.markers)
    notes = [e for e in events if e["status"] == "note"]
    assert [e["reason"] for e in notes] == ["arousal, electrode Fpz checked"]

    # The finished run in the same page.
    view = Tool(tool("live", "--evaluate", out, "--view", "0"))
    try:
        driver.get(view.view_url())
        wait_for(lambda: text(driver, "state") == "finished", 60, "the finished run's page")
        sent = sum(e["status"] == "sent" for e in events)
        wait_for(lambda: number(driver, "pulses") == sent, 10, "the finished run's pulses")
        assert number(driver, "withheld") == len(withheld)
        assert number(driver, "r") is not None
        driver.save_screenshot(str(ARTIFACTS / "view-finished.png"))
    finally:
        view.proc.send_signal(signal.SIGINT)
        code, _, err = view.finish(30)
    assert code == 0, err
    # A port already taken is one line, not a traceback.
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        busy = subprocess.run(
            tool("live", "--evaluate", out, "--view", port), capture_output=True, text=True, env=tool_env(), timeout=120
        )
    assert busy.returncode == 1
    assert busy.stderr == f"tidewell-live: error: cannot serve the view on 127.0.0.1:{port}: Address already in use\n"


def view_process(live_pid: int) -> int:
    """The view's own process: the child of the live tool that multiprocessing spawned."""
    for child in Path(f"/proc/{live_pid}/task/{live_pid}/children").read_text().split():
        if b"spawn_main" in Path(f"/proc/{child}/cmdline").read_bytes():
            return int(child)
    raise AssertionError("the view's process was not found")


def test_a_frozen_view_and_a_browser_that_never_reads_cost_the_markers_nothing(tmp_path):
    """The view's process stopped dead and a WebSocket client that never reads: the markers
    go out on time all the same, and the run ends and writes its files as ever."""
    out = tmp_path / "out"
    with listening(MarkerListener("test-frozen-pulses")) as listener, playing("test-frozen-eeg"):
        live = Tool(
            tool(
                "live",
                "--stream",
                "test-frozen-eeg",
                "--markers",
                "test-frozen-pulses",
                "--view",
                "0",
                "--duration",
                45,
                "--out",
                out,
            )
        )
        host, port = re.match(r"http://([^:/]+):(\d+)/", live.view_url()).groups()
        stuck = socket.create_connection((host, int(port)))
        stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stuck.sendall(
            b"GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
        )
        time.sleep(15)
        view = view_process(live.proc.pid)
        os.kill(view, signal.SIGSTOP)
        code, stdout, stderr = live.finish(120)
    assert code == 0, stderr
    assert "Traceback" not in stderr
    sent = [e for e in read_csv(out / "events.csv") if e["status"] == "sent"]
    assert len(sent) >= 5 and len(listener.markers) == len(sent)
    assert max(float(e["lateness_ms"]) for e in sent) <= LATENESS_BOUND_MS
    assert not Path(f"/proc/{view}").exists() or "zombie" in Path(f"/proc/{view}/status").read_text()
    stuck.close()

    # Served on every address of the machine, even looking at the run needs the token (whose
    # address is said even with --quiet).
    shown = Tool(tool("live", "--evaluate", out, "--view", "0", "--view-host", "0.0.0.0", "--quiet"))
    try:
        address = shown.view_url()
        bare = address.split("?")[0]
        for path in ("", "plotly.js", "static/view.js"):
            with pytest.raises(urllib.error.HTTPError) as refused:
                urllib.request.urlopen(bare + path, timeout=10)
            assert refused.value.code == 403
        # The page opened with the token brings its own files along (by the cookie it set).
        browser_like = urllib.request.build_opener(urllib.request.HTTPCookieProcessor())
        with browser_like.open(address, timeout=10) as page:
            assert page.status == 200 and b'id="pulses"' in page.read()
        with browser_like.open(bare + "static/view.js", timeout=10) as script:
            assert script.status == 200
        # ...but the controls take the token itself, never the cookie.
        with pytest.raises(urllib.error.HTTPError) as refused:
            browser_like.open(
                urllib.request.Request(
                    bare + "control", data=b'{"action": "pause"}', headers={"Content-Type": "application/json"}
                ),
                timeout=10,
            )
        assert refused.value.code == 403
    finally:
        shown.proc.send_signal(signal.SIGINT)
        code, _, err = shown.finish(30)
    assert code == 0, err
