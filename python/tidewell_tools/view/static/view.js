// The page keeps the last 30 s it was sent, as the server sends it: a minimum and a maximum of
// each column per pixel column of the plot, appended as the bins complete. It redraws at most
// ten times a second and only when something changed; the rose plot only when a pulse's phase did.
// The page may share the machine with the live loop, so every redraw it skips is CPU the loop keeps.
"use strict";

const WINDOW_S = 30;
const COLUMNS = ["raw", "filtered", "phase", "envelope", "gate"];
const STATUS_STYLE = {
  sent: { color: "#2a9d55", symbol: "triangle-down", name: "sent" },
  sham: { color: "#7b2cbf", symbol: "diamond", name: "sham" },
  missed: { color: "#e76f51", symbol: "x", name: "missed" },
  withheld: { color: "#8d99ae", symbol: "circle-open", name: "withheld" },
};
const PLOT_CONFIG = { displayModeBar: false, responsive: true };
// The signal plot's left and right margins: what is left of its width is pixel columns.
const MARGIN = { l: 55, r: 55 };
const SIGNAL_MARGIN = { ...MARGIN, t: 30, b: 40 };

const token = new URLSearchParams(location.search).get("token") || "";
const $ = (id) => document.getElementById(id);
let meta = null;
let start = 0; // global index of the first sample of the first bin
let step = 1; // samples per bin
let bins = {}; // column -> {lo: [], hi: []}, one entry per bin
const pulses = new Map();
let counters = null;
let dirty = false;
let roseDirty = true;
let socket = null;
let columns = plotColumns();

// A bin per two pixels of the plot's width: its minimum and maximum make one point per pixel,
// as many as the plot can show and half the plotting library's work of a bin per pixel.
function plotColumns() {
  return Math.max(100, Math.round(($("signal").clientWidth - MARGIN.l - MARGIN.r) / 2));
}

function connect() {
  const proto = location.protocol === "https:" ? "wss" : "ws";
  const query = `columns=${columns}` + (token ? "&token=" + encodeURIComponent(token) : "");
  const ws = new WebSocket(`${proto}://${location.host}/ws?${query}`);
  ws.onmessage = (ev) => { apply(JSON.parse(ev.data)); };
  ws.onclose = () => {
    setState(counters && counters.stopped ? "stopped" : "disconnected");
    setTimeout(connect, 1000);
  };
  socket = window.tidewellSocket = ws;
}

// A wider or narrower plot asks for bins of its new width (the server sends the window again).
let resizeTimer = null;
window.addEventListener("resize", () => {
  clearTimeout(resizeTimer);
  resizeTimer = setTimeout(() => {
    const n = plotColumns();
    if (n === columns) return;
    columns = n;
    if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify({ columns }));
  }, 300);
});

function binCount() {
  return bins.raw ? bins.raw.lo.length : 0;
}

function apply(m) {
  if (m.meta) setup(m.meta);
  if (m.reset) { bins = {}; start = m.start; step = m.step; }
  const had = binCount(), n = m.bins.raw[0].length;
  for (const k of COLUMNS) {
    const b = m.bins[k];
    if (!b && !bins[k]) continue;
    if (!bins[k]) bins[k] = { lo: new Array(had).fill(null), hi: new Array(had).fill(null) };
    const col = bins[k];
    if (b) { col.lo.push(...b[0]); col.hi.push(...b[1]); } else for (let i = 0; i < n; i++) { col.lo.push(null); col.hi.push(null); }
  }
  const drop = binCount() - Math.ceil((WINDOW_S * meta.fs) / step);
  if (drop > 0) {
    for (const col of Object.values(bins)) { col.lo.splice(0, drop); col.hi.splice(0, drop); }
    start += drop * step;
  }
  for (const p of m.pulses) pulses.set(`${p.fire_index}|${p.trigger_id}|${p.click}`, p);
  if (m.pulses.length) roseDirty = true;
  for (const note of m.notes) addNote(note);
  counters = m.counters;
  showCounters();
  if (n || m.reset || m.pulses.length) {
    dirty = true;
    scheduleDraw();
  }
}

// Ten frames a second at most, and only in a frame the browser would paint anyway (none while
// the tab is hidden). A frame costs a few milliseconds, one that redraws the axes some tens, more
// on a loaded machine: after a frame that took t ms the next waits at least 2t, so that the page never takes
// more than a third of a core from the live loop it may share the machine with. Frames start at
// least FRAME_MS apart, 85 ms rather than 100 because the painted frame each waits for comes up
// to a sixtieth of a second later: about eleven a second where drawing is quick.
const FRAME_MS = 85;
let drawPending = false;
let nextDrawAt = 0;
function scheduleDraw() {
  if (drawPending) return;
  drawPending = true;
  setTimeout(() => requestAnimationFrame(draw), Math.max(0, nextDrawAt - performance.now()));
}

function setup(m) {
  meta = m;
  frame = null;
  $("stream").textContent = `${m.stream}, channel ${m.channel}, ${m.fs} Hz`;
  $("legend-phase").hidden = !m.phase_id;
  $("legend-gate").hidden = !m.gate_id;
  if (m.finished) {
    $("controls").hidden = true;
    $("seek-bar").hidden = false;
  }
}

const fmt = (v, digits) => (v === null || v === undefined ? "–" : v.toFixed(digits));
const pair = (s) => `${fmt(s.median, 2)} / ${fmt(s.p99, 2)}`;

// Only a text that changed is written: an unchanged page lays nothing out again.
function show(id, text) {
  const el = $(id);
  if (el.textContent !== text) el.textContent = text;
}

function showCounters() {
  const c = counters;
  show("pulses", String(c.pulses));
  show("rate", fmt(c.rate, 1));
  show("missed", String(c.missed));
  show("withheld", String(c.withheld));
  show("sham", String(c.sham));
  show("lost", String(c.lost));
  show("r", fmt(c.r, 3));
  show("mean-error", c.mean_error === null ? "–" : (c.mean_error >= 0 ? "+" : "") + c.mean_error.toFixed(1));
  show("within-45", c.within_45 === null ? "–" : Math.round(c.within_45 * 100) + " %");
  show("within-90", c.within_90 === null ? "–" : Math.round(c.within_90 * 100) + " %");
  show("delay", pair(c.delay));
  show("lateness", pair(c.lateness));
  show("run-time", clock(c.run_s));
  setState(meta.finished ? "finished" : c.stopped ? "stopped" : c.paused ? "paused" : "running");
  if (meta.finished) {
    const last = String(Math.floor(c.run_s));
    if ($("seek").max !== last) $("seek").max = last;
    if (!seeking) $("seek").value = Math.floor((start + binCount() * step) / meta.fs);
    show("seek-label", `${$("seek").value} s`);
  }
}

function clock(seconds) {
  const s = Math.floor(seconds);
  return `${Math.floor(s / 3600)}:${String(Math.floor(s / 60) % 60).padStart(2, "0")}:${String(s % 60).padStart(2, "0")}`;
}

function setState(s) {
  const el = $("state");
  if (el.textContent === s) return;
  el.textContent = s;
  el.className = "state " + s;
}

function statusOf(p) {
  return p.status === "sent" && p.condition === "sham" ? "sham" : p.status;
}

// The signal figure is drawn in two layers. The plotting library draws the frame (titles,
// axes, grid) and redraws it only when an axis's range must change, which is rare: time runs
// on a fixed axis of seconds before the window's end, and the value axes keep their range until
// the signal leaves it or shrinks well inside it. The traces, which change every frame, are
// drawn on a canvas over the frame. A redraw of the whole figure by the library cost a hundred
// milliseconds of CPU and more on a busy two-core host (defaults, calculation, axes, labels and
// SVG paths, then rasterising all of it again); a canvas of a few thousand line segments costs
// a few, so the page keeps ten frames a second without taking the loop's core.
const SIGNAL_DOMAIN = [0.44, 1];
const PHASE_DOMAIN = [0, 0.34];
const PHASE_RANGE = [-180, 180];
const GATE_FILL = "rgba(244, 162, 97, 0.18)";
const MARK_SIZE = 11;
let frame = null; // the ranges the frame was last drawn with
let marks = []; // pulse marks on the canvas, {x, y, text}, for the tooltip

// The range of the bins' minima and maxima over the given columns, or null when none has a value.
function spanOf(names) {
  let lo = Infinity, hi = -Infinity;
  for (const k of names) {
    const col = bins[k];
    if (!col) continue;
    for (let i = 0; i < col.lo.length; i++) {
      const a = col.lo[i], b = col.hi[i];
      if (a !== null && a < lo) lo = a;
      if (b !== null && b > hi) hi = b;
    }
  }
  return lo <= hi ? [lo, hi] : null;
}

// An axis range that holds [lo, hi] with some room: kept while the data stay inside it and fill
// at least half of it, so that the frame is redrawn seldom rather than at every frame.
function keepOrWiden(current, span, fromZero) {
  if (!span) return current || (fromZero ? [0, 1] : [-1, 1]);
  let [lo, hi] = span;
  if (fromZero) lo = Math.min(0, lo);
  if (hi - lo < 1e-9) { lo -= 1; hi += 1; }
  if (current && lo >= current[0] && hi <= current[1] && hi - lo >= 0.5 * (current[1] - current[0])) return current;
  const pad = 0.15 * (hi - lo);
  return [fromZero && lo >= 0 ? 0 : roundOut(lo - pad, -1), roundOut(hi + pad, 1)];
}

// A value rounded away from zero, in the given direction, to two significant digits: the
// axis's ends and ticks then read as round numbers.
function roundOut(v, direction) {
  if (v === 0) return 0;
  const unit = 10 ** (Math.floor(Math.log10(Math.abs(v))) - 1);
  return (direction > 0 ? Math.ceil(v / unit) : Math.floor(v / unit)) * unit;
}

function wantedFrame() {
  return {
    y: keepOrWiden(frame && frame.y, spanOf(["raw", "filtered"]), false),
    y4: meta.phase_id ? keepOrWiden(frame && frame.y4, spanOf(["envelope"]), true) : null,
    width: $("signal").clientWidth,
  };
}

function sameFrame(a, b) {
  const same = (p, q) => p === q || (p && q && p[0] === q[0] && p[1] === q[1]);
  return a && b && same(a.y, b.y) && same(a.y4, b.y4) && a.width === b.width;
}

// The frame: one empty trace per value axis, so that the library draws each of them.
function drawFrame(f) {
  const axisTitle = meta.finished ? "s before the window's end" : "s before the latest sample";
  const traces = [{ x: [], y: [], type: "scatter", mode: "lines" }];
  const layout = {
    height: signalHeight(), margin: SIGNAL_MARGIN, showlegend: false,
    title: { text: "Signal, last 30 s" + (meta.gate_id ? " (shaded: stimulation gated off)" : ""), font: { size: 13 } },
    xaxis: { range: [-WINDOW_S, 0], zeroline: false, title: { text: axisTitle } },
    yaxis: { title: { text: "µV" }, range: f.y },
  };
  if (meta.phase_id) {
    traces.push({ x: [], y: [], type: "scatter", mode: "lines", yaxis: "y3" },
      { x: [], y: [], type: "scatter", mode: "lines", yaxis: "y4" });
    Object.assign(layout, {
      xaxis: { ...layout.xaxis, anchor: "y3" },
      yaxis: { ...layout.yaxis, domain: SIGNAL_DOMAIN },
      yaxis3: { title: { text: "phase °" }, domain: PHASE_DOMAIN, range: PHASE_RANGE, dtick: 90 },
      yaxis4: { title: { text: "envelope" }, overlaying: "y3", side: "right", range: f.y4 },
      annotations: [{ text: `Phase detector ${meta.phase_id}: tracked phase and envelope`, xref: "paper", yref: "paper",
        x: 0.5, y: 0.36, yanchor: "bottom", showarrow: false, font: { size: 13 } }],
    });
  }
  // A static plot: no hover, zoom or pan to set up or to keep the canvas in step with.
  Plotly.react("signal", traces, layout, { ...PLOT_CONFIG, staticPlot: true });
  frame = f;
}

function signalHeight() {
  return meta.phase_id ? 500 : 300;
}

// Where a subplot lies on the canvas, and its value-to-pixel maps. The figure's size and
// margins are the ones the frame was drawn with (no automatic margins), so its plotting area
// is known without asking the library.
function area(domain, range) {
  const left = SIGNAL_MARGIN.l, plotWidth = frame.width - SIGNAL_MARGIN.l - SIGNAL_MARGIN.r;
  const plotHeight = signalHeight() - SIGNAL_MARGIN.t - SIGNAL_MARGIN.b;
  const top = SIGNAL_MARGIN.t + (1 - domain[1]) * plotHeight, height = (domain[1] - domain[0]) * plotHeight;
  return {
    left, width: plotWidth, top, height,
    x: (t) => left + ((t + WINDOW_S) / WINDOW_S) * plotWidth,
    y: (v) => top + ((range[1] - v) / (range[1] - range[0])) * height,
  };
}

// A line through each bin's minimum and maximum, both at the bin's middle: every pixel column
// spans what its samples spanned, so a spike or a pulse artefact stays visible. A bin without
// a value breaks the line.
function strokeMinMax(ctx, col, a, end, color, width) {
  if (!col) return;
  ctx.beginPath();
  let open = false;
  for (let i = 0; i < col.lo.length; i++) {
    const lo = col.lo[i], hi = col.hi[i];
    if (lo === null || hi === null) { open = false; continue; }
    const x = a.x((start + (i + 0.5) * step) / meta.fs - end);
    if (open) ctx.lineTo(x, a.y(lo)); else ctx.moveTo(x, a.y(lo));
    ctx.lineTo(x, a.y(hi));
    open = true;
  }
  ctx.strokeStyle = color;
  ctx.lineWidth = width;
  ctx.stroke();
}

// The gate's state as shaded stretches: a bin is shaded when the gate held stimulation off for
// any of its samples.
function shadeGate(ctx, a, end) {
  const g = bins.gate;
  if (!g) return;
  ctx.fillStyle = GATE_FILL;
  const edge = (i) => Math.max(a.left, a.x((start + i * step) / meta.fs - end));
  for (let i = 0; i < g.hi.length; i++) {
    if (!(g.hi[i] !== null && g.hi[i] > 0)) continue;
    let j = i;
    while (j + 1 < g.hi.length && g.hi[j + 1] !== null && g.hi[j + 1] > 0) j++;
    ctx.fillRect(edge(i), a.top, edge(j + 1) - edge(i), a.height);
    i = j;
  }
}

function mark(ctx, symbol, x, y, color) {
  const r = MARK_SIZE / 2;
  ctx.beginPath();
  if (symbol === "triangle-down") {
    ctx.moveTo(x - r, y - r * 0.8); ctx.lineTo(x + r, y - r * 0.8); ctx.lineTo(x, y + r * 0.9); ctx.closePath();
  } else if (symbol === "diamond") {
    ctx.moveTo(x, y - r); ctx.lineTo(x + r, y); ctx.lineTo(x, y + r); ctx.lineTo(x - r, y); ctx.closePath();
  } else if (symbol === "x") {
    const d = r * 0.75;
    ctx.moveTo(x - d, y - d); ctx.lineTo(x + d, y + d); ctx.moveTo(x + d, y - d); ctx.lineTo(x - d, y + d);
    ctx.strokeStyle = color; ctx.lineWidth = 2.5; ctx.stroke();
    return;
  } else {
    ctx.arc(x, y, r * 0.8, 0, 2 * Math.PI);
    ctx.strokeStyle = color; ctx.lineWidth = 1.5; ctx.stroke();
    return;
  }
  ctx.fillStyle = color;
  ctx.fill();
}

// Every pulse in the window, marked by status near the top of the signal's subplot.
function markPulses(ctx, a, end) {
  marks = [];
  const y = a.top + a.height * (0.05 / 1.05);
  for (const p of pulses.values()) {
    const style = STATUS_STYLE[statusOf(p)];
    const t = (p.trigger_index ?? p.fire_index) / meta.fs - end;
    if (!style || t < -WINDOW_S || t > 0) continue;
    const x = a.x(t);
    mark(ctx, style.symbol, x, y, style.color);
    marks.push({ x, y, text: `${(t + end).toFixed(2)} s: ${p.trigger_id} ${p.status}${p.reason ? " (" + p.reason + ")" : ""}` +
      (p.phase_deg === null ? "" : `, landed at ${p.phase_deg.toFixed(0)}°`) });
  }
}

function paintTraces(end) {
  const canvas = $("signal-traces");
  const width = frame.width, height = signalHeight(), dpr = window.devicePixelRatio || 1;
  if (canvas.width !== Math.round(width * dpr) || canvas.height !== Math.round(height * dpr)) {
    canvas.width = Math.round(width * dpr);
    canvas.height = Math.round(height * dpr);
    canvas.style.width = `${width}px`;
    canvas.style.height = `${height}px`;
  }
  const ctx = canvas.getContext("2d");
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  ctx.clearRect(0, 0, width, height);
  ctx.lineJoin = "round";
  const sig = area(meta.phase_id ? SIGNAL_DOMAIN : [0, 1], frame.y);
  ctx.save();
  ctx.beginPath();
  ctx.rect(sig.left, sig.top, sig.width, sig.height);
  ctx.clip();
  if (meta.gate_id) shadeGate(ctx, sig, end);
  strokeMinMax(ctx, bins.raw, sig, end, "#adb5bd", 1);
  strokeMinMax(ctx, bins.filtered, sig, end, "#1d4e89", 1.5);
  ctx.restore();
  markPulses(ctx, sig, end);
  if (meta.phase_id) {
    ctx.save();
    const ph = area(PHASE_DOMAIN, PHASE_RANGE);
    ctx.beginPath();
    ctx.rect(ph.left, ph.top, ph.width, ph.height);
    ctx.clip();
    strokeMinMax(ctx, bins.phase, ph, end, "#457b9d", 1);
    strokeMinMax(ctx, bins.envelope, area(PHASE_DOMAIN, frame.y4), end, "#e63946", 1.5);
    ctx.restore();
  }
}

// A pulse's mark says what it was when the pointer rests on it.
$("signal-box").addEventListener("mousemove", (ev) => {
  const box = $("signal-traces").getBoundingClientRect();
  const x = ev.clientX - box.left, y = ev.clientY - box.top;
  const near = marks.find((m) => Math.abs(m.x - x) <= MARK_SIZE / 2 + 2 && Math.abs(m.y - y) <= MARK_SIZE / 2 + 2);
  const title = near ? near.text : "";
  if ($("signal-box").title !== title) $("signal-box").title = title;
});

window.tidewellFrames = 0; // counted for the benchmark of what drawing costs
window.tidewellDrawMs = 0;
function draw() {
  drawPending = false;
  if (!dirty || !meta) return;
  dirty = false;
  const began = performance.now();
  const end = (start + binCount() * step) / meta.fs;
  const wanted = wantedFrame();
  if (!sameFrame(frame, wanted)) drawFrame(wanted);
  paintTraces(end);
  if (roseDirty) drawRose();
  const took = performance.now() - began;
  nextDrawAt = began + Math.max(FRAME_MS, 3 * took);
  window.tidewellFrames += 1;
  window.tidewellDrawMs += took;
}

// The rose plot changes only when a pulse's phase is scored: the library redraws it then only.
let roseShown = null;
function drawRose() {
  roseDirty = false;
  const phases = [...pulses.values()].filter((p) => p.status === "sent" && p.phase_deg !== null).map((p) => p.phase_deg);
  const c0 = counters || {};
  const key = `${phases.join(",")}|${c0.r}|${c0.mean_error}`;
  if (key === roseShown) return;
  roseShown = key;
  const bins = new Array(24).fill(0);
  for (const d of phases) bins[Math.floor((((d + 7.5) % 360) + 360) % 360 / 15) % 24] += 1;
  const theta = bins.map((_, i) => i * 15);
  const c = counters || {};
  const traces = [{ type: "barpolar", r: bins, theta, width: 14, name: "pulses", marker: { color: "#2a9d55" } }];
  if (c.r !== null && c.r !== undefined) {
    const top = Math.max(...bins, 1);
    traces.push({ type: "scatterpolar", mode: "lines", r: [0, c.r * top], theta: [0, meta.target_deg + c.mean_error],
      name: "mean", line: { color: "#1d3557", width: 3 } });
  }
  Plotly.react("rose", traces, {
    uirevision: "rose", height: 380, margin: { l: 30, r: 30, t: 60, b: 30 }, showlegend: false,
    title: { text: `Phase at the pulses (${phases.length}), 0° = up-state`, font: { size: 13 } },
    polar: { angularaxis: { rotation: 90, direction: "counterclockwise", dtick: 45 }, radialaxis: { showticklabels: false } },
  }, PLOT_CONFIG);
}

function addNote(note) {
  const li = document.createElement("li");
  li.textContent = `${clock(note.at_s)}  ${note.text}`;
  $("notes").appendChild(li);
}

async function control(action, text) {
  const status = $("control-status");
  status.textContent = "";
  try {
    const r = await fetch("control", {
      method: "POST", headers: { "Content-Type": "application/json", "X-Tidewell-Token": token },
      body: JSON.stringify({ action, text: text || "" }),
    });
    if (!r.ok) status.textContent = `refused: ${(await r.text()).trim()}`;
    return r.ok;
  } catch (e) {
    status.textContent = `refused: ${e}`;
    return false;
  }
}

let seeking = false;
$("pause").onclick = () => control("pause");
$("resume").onclick = () => control("resume");
$("note").onclick = async () => {
  const box = $("note-text");
  if (box.value.trim() && (await control("note", box.value))) box.value = "";
};
$("seek").oninput = () => { seeking = true; $("seek-label").textContent = `${$("seek").value} s`; };
$("seek").onchange = () => {
  seeking = false;
  window.tidewellSocket.send(JSON.stringify({ seek: Number($("seek").value) }));
};
connect();
