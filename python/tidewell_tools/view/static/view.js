// The page keeps the last 30 s it was sent, as the server sends it: a minimum and a maximum of
// each column per pixel column of the plot, appended as the bins complete. It redraws at most
// ten times a second at most and only when something changed; the rose plot only when a pulse did.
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
  for (const p of m.pulses) pulses.set(`${p.fire_index}|${p.trigger_id}`, p);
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
// the tab is hidden). A redraw costs the plotting library tens of milliseconds, more on a loaded
// machine: after a frame that took t ms the next waits at least 2t, so that the page never takes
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

// A line through each bin's minimum and maximum, both at the bin's middle: every pixel column
// spans what its samples spanned, so a spike or a pulse artefact stays visible.
function minMaxLine(col) {
  const n = col.lo.length, x = new Array(2 * n), y = new Array(2 * n);
  for (let i = 0; i < n; i++) {
    const t = (start + (i + 0.5) * step) / meta.fs;
    x[2 * i] = x[2 * i + 1] = t;
    y[2 * i] = col.lo[i];
    y[2 * i + 1] = col.hi[i];
  }
  return { x, y };
}

function statusOf(p) {
  return p.status === "sent" && p.condition === "sham" ? "sham" : p.status;
}

// One trace for every pulse in the window, styled by status point by point.
function pulseTrace(x0) {
  const x = [], y = [], text = [], color = [], symbol = [];
  for (const p of pulses.values()) {
    const style = STATUS_STYLE[statusOf(p)];
    const at = (p.trigger_index ?? p.fire_index) / meta.fs;
    if (!style || at < x0) continue;
    x.push(at);
    y.push(1);
    color.push(style.color);
    symbol.push(style.symbol);
    text.push(`${p.trigger_id} ${p.status}${p.reason ? " (" + p.reason + ")" : ""}` +
      (p.phase_deg === null ? "" : `, landed at ${p.phase_deg.toFixed(0)}°`));
  }
  return { x, y, text, yaxis: "y2", mode: "markers", type: "scatter", hoverinfo: "text+x", cliponaxis: false,
    marker: { color, symbol, size: 11 } };
}

// The gate's state as a filled step on the hidden second axis: a bin is shaded when the gate
// held stimulation off for any of its samples.
function gateTrace() {
  const g = bins.gate, n = g.hi.length, x = new Array(n + 1), y = new Array(n + 1);
  for (let i = 0; i < n; i++) {
    x[i] = (start + i * step) / meta.fs;
    y[i] = g.hi[i] !== null && g.hi[i] > 0 ? 1.05 : 0;
  }
  x[n] = (start + n * step) / meta.fs;
  y[n] = n ? y[n - 1] : 0;
  return { x, y, yaxis: "y2", type: "scatter", mode: "lines", line: { width: 0, shape: "hv" }, fill: "tozeroy",
    fillcolor: "rgba(244, 162, 97, 0.18)", hoverinfo: "skip" };
}

const noData = { lo: [], hi: [] };

window.tidewellFrames = 0; // counted for the benchmark of what drawing costs
window.tidewellDrawMs = 0;
function draw() {
  drawPending = false;
  if (!dirty || !meta) return;
  dirty = false;
  const began = performance.now();
  const end = (start + binCount() * step) / meta.fs;
  const x0 = Math.max(0, end - WINDOW_S);
  const range = [x0, Math.max(end, WINDOW_S)];
  // One figure for the signal and the phase detector, sharing the time axis: each redraw of a
  // figure costs the plotting library its defaults and axes again, whatever it holds.
  const traces = [
    { ...minMaxLine(bins.raw), type: "scatter", mode: "lines", hoverinfo: "skip", line: { color: "#adb5bd", width: 1 } },
    { ...minMaxLine(bins.filtered || noData), type: "scatter", mode: "lines", hoverinfo: "skip",
      line: { color: "#1d4e89", width: 1.5 } },
    pulseTrace(x0),
  ];
  if (meta.gate_id && bins.gate) traces.unshift(gateTrace());
  const layout = {
    uirevision: "signal", height: 300, margin: { ...MARGIN, t: 30, b: 40 }, showlegend: false,
    title: { text: "Signal, last 30 s" + (meta.gate_id ? " (shaded: stimulation gated off)" : ""), font: { size: 13 } },
    xaxis: { range, title: { text: "s since the first sample" } },
    yaxis: { title: { text: "µV" } },
    yaxis2: { overlaying: "y", range: [0, 1.05], visible: false, fixedrange: true },
  };
  if (meta.phase_id) {
    traces.push(
      { ...minMaxLine(bins.phase || noData), type: "scatter", mode: "lines", hoverinfo: "skip", yaxis: "y3",
        line: { color: "#457b9d", width: 1 } },
      { ...minMaxLine(bins.envelope || noData), type: "scatter", mode: "lines", hoverinfo: "skip", yaxis: "y4",
        line: { color: "#e63946", width: 1.5 } },
    );
    Object.assign(layout, {
      height: 500,
      xaxis: { ...layout.xaxis, anchor: "y3" },
      yaxis: { ...layout.yaxis, domain: [0.44, 1] },
      yaxis3: { title: { text: "phase °" }, domain: [0, 0.34], range: [-180, 180], dtick: 90 },
      yaxis4: { title: { text: "envelope" }, overlaying: "y3", side: "right", rangemode: "tozero" },
      annotations: [{ text: `Phase detector ${meta.phase_id}: tracked phase and envelope`, xref: "paper", yref: "paper",
        x: 0.5, y: 0.36, yanchor: "bottom", showarrow: false, font: { size: 13 } }],
    });
  }
  Plotly.react("signal", traces, layout, PLOT_CONFIG);
  if (roseDirty) drawRose();
  const took = performance.now() - began;
  nextDrawAt = began + Math.max(FRAME_MS, 3 * took);
  window.tidewellFrames += 1;
  window.tidewellDrawMs += took;
}

function drawRose() {
  roseDirty = false;
  const phases = [...pulses.values()].filter((p) => p.status === "sent" && p.phase_deg !== null).map((p) => p.phase_deg);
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
