"""The web server of the view: the page, its plotting library from the installed plotly
package, a WebSocket per browser that gets what changed ten times a second, and the
controls, which need the run's token.

The signal goes out already reduced to what the plot can show: a minimum and a maximum per
pixel column (the page says how many columns it has), and only the columns completed since
the last message, so the page neither decimates nor redraws more than it must.
"""

from __future__ import annotations

import asyncio
import hmac
import json
import math
import os
from collections.abc import Awaitable, Callable
from importlib import resources

import numpy as np
from aiohttp import WSMsgType, web

from tidewell_tools import ToolError
from tidewell_tools.view.state import WINDOW_S, ViewState

# A little faster than ten messages a second, so that the page redraws at least that often.
TICK_S = 0.08
# Pixel columns of a page that has not said how many it has, and the bounds of what it may ask.
COLUMNS = 1000
MIN_COLUMNS, MAX_COLUMNS = 100, 4000
# A note is a line for the events file, not a document.
MAX_NOTE_CHARS = 500
TOKEN_HEADER = "X-Tidewell-Token"
COOKIE = "tidewell_view"

Control = Callable[[str, str], Awaitable[str | None]]


def _plotly_js() -> bytes:
    from plotly.offline import get_plotlyjs

    return get_plotlyjs().encode("utf-8")


def _static(name: str) -> bytes:
    return resources.files("tidewell_tools.view").joinpath("static", name).read_bytes()


class ViewServer:
    """Serves one ViewState. ``control(action, text)`` carries out pause, resume and note and
    returns None, or a reason why it could not."""

    def __init__(self, state: ViewState, token: str, token_for_all: bool, control: Control):
        self.state, self._token, self._token_for_all, self._control = state, token, token_for_all, control
        self._plotly: bytes | None = None
        self.app = web.Application(client_max_size=64 * 1024)
        self.app.add_routes(
            [
                web.get("/", self._page),
                web.get("/static/{name}", self._asset),
                web.get("/plotly.js", self._plotly_route),
                web.get("/ws", self._ws),
                web.post("/control", self._control_route),
            ]
        )

    def _has_token(self, request: web.Request, cookie_ok: bool = False) -> bool:
        given = request.headers.get(TOKEN_HEADER) or request.query.get("token") or ""
        if not given and cookie_ok:
            given = request.cookies.get(COOKIE, "")
        return hmac.compare_digest(given.encode("utf-8"), self._token.encode("utf-8"))

    def _guard(self, request: web.Request) -> None:
        # Bound to an address others can reach, even looking needs the token. The page's own
        # files and its WebSocket come with the cookie its address set; the controls never
        # take the cookie, so that only a page opened with the token can use them.
        if self._token_for_all and not self._has_token(request, cookie_ok=True):
            raise web.HTTPForbidden(text="this view needs the token printed when the run started\n")

    async def _page(self, request):
        self._guard(request)
        response = web.Response(body=_static("index.html"), content_type="text/html", charset="utf-8")
        if self._has_token(request):
            response.set_cookie(COOKIE, self._token, httponly=True, samesite="Strict")
        return response

    async def _asset(self, request):
        self._guard(request)
        name = request.match_info["name"]
        types = {"view.js": "application/javascript", "view.css": "text/css"}
        if name not in types:
            raise web.HTTPNotFound()
        return web.Response(body=_static(name), content_type=types[name], charset="utf-8")

    async def _plotly_route(self, request):
        self._guard(request)
        if self._plotly is None:
            self._plotly = _plotly_js()
        return web.Response(
            body=self._plotly,
            content_type="application/javascript",
            charset="utf-8",
            headers={"Cache-Control": "max-age=86400"},
        )

    async def _control_route(self, request):
        if not self._has_token(request):
            raise web.HTTPForbidden(text="controls need the token printed when the run started\n")
        try:
            body = await request.json()
        except (ValueError, UnicodeDecodeError):
            raise web.HTTPBadRequest(text="expected a JSON object\n")
        action = body.get("action") if isinstance(body, dict) else None
        text = body.get("text", "") if isinstance(body, dict) else ""
        if action not in ("pause", "resume", "note") or not isinstance(text, str):
            raise web.HTTPBadRequest(text="action must be pause, resume or note\n")
        text = " ".join(text.split())
        if action == "note" and not text:
            raise web.HTTPBadRequest(text="an empty note\n")
        if len(text) > MAX_NOTE_CHARS:
            raise web.HTTPBadRequest(text=f"a note has at most {MAX_NOTE_CHARS} characters\n")
        refused = await self._control(action, text)
        if refused:
            raise web.HTTPConflict(text=refused + "\n")
        return web.json_response({"ok": True, "paused": self.state.paused})

    async def _ws(self, request):
        self._guard(request)
        ws = web.WebSocketResponse(heartbeat=10.0)
        await ws.prepare(request)
        client = {"cursor": None, "until": None, "columns": _columns(request.query.get("columns"))}
        sender = asyncio.create_task(self._send_loop(ws, client))
        try:
            # The page says when its plot changed width; a page of a finished run asks for the
            # window ending at another time. Nothing else comes in.
            async for msg in ws:
                if msg.type == WSMsgType.ERROR:
                    break
                if msg.type != WSMsgType.TEXT:
                    continue
                try:
                    asked = json.loads(msg.data)
                except ValueError:
                    continue
                if not isinstance(asked, dict):
                    continue
                if "columns" in asked:
                    client["columns"] = _columns(asked["columns"])
                if "seek" in asked and self.state.meta.finished:
                    try:
                        seek = float(asked["seek"])
                    except (ValueError, TypeError):
                        continue
                    if math.isfinite(seek):
                        client["until"] = int(round(seek * self.state.meta.fs))
                        client["cursor"] = (-1, *client["cursor"][1:]) if client["cursor"] else None
        finally:
            sender.cancel()
        return ws

    async def _send_loop(self, ws: web.WebSocketResponse, client: dict) -> None:
        """What changed since the last message, each tick. A browser that reads slowly holds
        up only its own loop, and its next message starts from the window as it is then."""
        try:
            while not ws.closed:
                message, client["cursor"] = self.delta(client["cursor"], client["until"], client["columns"])
                await ws.send_str(message)
                await asyncio.sleep(TICK_S)
        except (ConnectionError, RuntimeError):
            pass

    def step(self, columns: int) -> int:
        """Samples per bin for a plot of ``columns`` pixel columns across the window."""
        return max(1, math.ceil(WINDOW_S * self.state.meta.fs / columns))

    def delta(self, cursor: tuple | None, until: int | None = None, columns: int = COLUMNS) -> tuple[str, tuple]:
        """The message for a browser that has seen up to ``cursor`` (None: nothing yet; an index
        of -1: its window moved), and its next cursor."""
        state = self.state
        first = cursor is None
        index, version, notes, step = cursor or (0, 0, 0, 0)
        state.measure()
        # A page whose plot changed width gets its window again in bins of the new width.
        resized = step != self.step(columns)
        if resized:
            index, step = 0, self.step(columns)
        start, bins = state.bins_since(max(index, 0), step, until)
        pulses = state.pulses_since(version)
        message = {
            "counters": state.counters(),
            "start": start,
            "step": step,
            "reset": first or resized or start != index,
            "bins": {c: [_json_floats(lo), _json_floats(hi)] for c, (lo, hi) in bins.items()},
            "pulses": [_pulse_json(p) for p in pulses],
            "notes": state.notes[notes:],
        }
        if first:
            message["meta"] = state.meta.to_json()
        end = start + len(bins["raw"][0]) * step
        return json.dumps(message, allow_nan=False), (end, state.version, len(state.notes), step)


def _columns(value) -> int:
    try:
        n = int(value)
    except (TypeError, ValueError, OverflowError):
        return COLUMNS
    return min(max(n, MIN_COLUMNS), MAX_COLUMNS)


def _json_floats(a: np.ndarray) -> list:
    out = np.round(a, 4).astype(object)
    out[~np.isfinite(a)] = None
    return out.tolist()


def _pulse_json(p: dict) -> dict:
    keep = ("fire_index", "trigger_id", "click", "trigger_index", "status", "reason", "condition", "phase_deg")
    out = {k: p.get(k) for k in keep}
    for k in ("trigger_index", "phase_deg"):
        if isinstance(out[k], float) and not math.isfinite(out[k]):
            out[k] = None
    return out


async def serve(server: ViewServer, host: str, port: int) -> web.AppRunner:
    """Listens on host:port; a ToolError of one line if it cannot."""
    runner = web.AppRunner(server.app, access_log=None, handle_signals=False)
    await runner.setup()
    try:
        await web.TCPSite(runner, host, port).start()
    except OSError as e:
        await runner.cleanup()
        # The event loop words a failed bind its own way; the system's words are plainer.
        reason = os.strerror(e.errno) if e.errno and e.errno > 0 else (e.strerror or str(e))
        raise ToolError(f"cannot serve the view on {host}:{port}: {reason}")
    return runner
