// The page keeps the last 30 s it was sent and redraws whenever the server's message of the
// tick has arrived; the server sends only what changed, so a page never builds a backlog.
"use strict";

const WINDOW_S = 30;
const MAX_POINTS = 800; // per trace: about a point per pixel, few enough to draw ten times a second
const COLUMNS = ["raw", "filtered", "phase", "envelope", "gate"];
const STATUS_STYLE = {
  sent: { color: "#2a9d55", symbol: "triangle-down", name: "sent" },
  sham: { color: "#7b2cbf", symbol: "diamond", name: "sham" },
  missed: { color: "#e76f51", symbol: "x", name: "missed" },
  withheld: { color: "#8d99ae", symbol: "circle-open", name: "withheld" },
};

const token = new URLSearchParams(location.search).get("token") || "";
const $ = (id) => document.getElementById(id);
let meta = null;
let base = 0; // global index of cols.raw[0]
let cols = freshColumns();
const pulses = new Map();
let counters = null;
let dirty = false;
let roseDirty = true;

function freshColumns() {
  const c = {};
  for (const k of COLUMNS) c[k] = [];
  return c;
}

function connect() {
  const proto = location.protocol === "https:" ? "wss" : "ws";
  const ws = new WebSocket(`${proto}://${location.host}/ws${token ? "?token=" + encodeURIComponent(token) : ""}`);
  ws.onmessage = (ev) => { apply(JSON.parse(ev.data)); };
  ws.onclose = () => {
    setState(counters && counters.stopped ? "stopped" : "disconnected");
    setTimeout(connect, 1000);
  };
  window.tidewellSocket = ws;
}

function apply(m) {
  if (m.meta) setup(m.meta);
  const n = m.samples.raw.length;
  if (m.reset) { cols = freshColumns(); base = m.start; }
  for (const k of COLUMNS) {
    const v = m.samples[k];
    if (v) cols[k].push(...v); else for (let i = 0; i < n; i++) cols[k].push(null);
  }
  const keep = Math.round(WINDOW_S * meta.fs);
  const drop = cols.raw.length - keep;
  if (drop > 0) { for (const k of COLUMNS) cols[k].splice(0, drop); base += drop; }
  for (const p of m.pulses) pulses.set(`${p.fire_index}|${p.trigger_id}`, p);
  if (m.pulses.length) roseDirty = true;
  for (const note of m.notes) addNote(note);
  counters = m.counters;
  showCounters();
  dirty = true;
  scheduleDraw();
}

// The page spends at most half its time drawing: after a draw that took t ms the next one
// waits t ms. On a fast machine that is every message; on a loaded one the browser, which may
// share the machine with the loop, backs off instead of taking a whole core.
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
  $("phase").hidden = !m.phase_id;
  if (m.finished) {
    $("controls").hidden = true;
    $("seek-bar").hidden = false;
  }
}

const fmt = (v, digits) => (v === null || v === undefined ? "–" : v.toFixed(digits));
const pair = (s) => `${fmt(s.median, 2)} / ${fmt(s.p99, 2)}`;

function showCounters() {
  const c = counters;
  $("pulses").textContent = c.pulses;
  $("rate").textContent = fmt(c.rate, 1);
  $("missed").textContent = c.missed;
  $("withheld").textContent = c.withheld;
  $("sham").textContent = c.sham;
  $("lost").textContent = c.lost;
  $("r").textContent = fmt(c.r, 3);
  $("mean-error").textContent = c.mean_error === null ? "–" : (c.mean_error >= 0 ? "+" : "") + c.mean_error.toFixed(1);
  $("within-45").textContent = c.within_45 === null ? "–" : Math.round(c.within_45 * 100) + " %";
  $("within-90").textContent = c.within_90 === null ? "–" : Math.round(c.within_90 * 100) + " %";
  $("delay").textContent = pair(c.delay);
  $("lateness").textContent = pair(c.lateness);
  $("run-time").textContent = clock(c.run_s);
  setState(meta.finished ? "finished" : c.stopped ? "stopped" : c.paused ? "paused" : "running");
  if (meta.finished) {
    $("seek").max = Math.floor(c.run_s);
    if (!seeking) $("seek").value = Math.floor((base + cols.raw.length) / meta.fs);
    $("seek-label").textContent = `${$("seek").value} s`;
  }
}

function clock(seconds) {
  const s = Math.floor(seconds);
  return `${Math.floor(s / 3600)}:${String(Math.floor(s / 60) % 60).padStart(2, "0")}:${String(s % 60).padStart(2, "0")}`;
}

function setState(s) {
  const el = $("state");
  el.textContent = s;
  el.className = "state " + s;
}

// Min and max of each bucket: a spike or a pulse artefact stays visible however many samples share a pixel.
function decimate(ys) {
  const n = ys.length;
  const step = Math.max(1, Math.ceil((2 * n) / MAX_POINTS));
  const x = [], y = [];
  for (let i = 0; i < n; i += step) {
    if (step === 1) { x.push((base + i) / meta.fs); y.push(ys[i]); continue; }
    let lo = null, hi = null, ilo = i, ihi = i;
    for (let j = i; j < Math.min(i + step, n); j++) {
      const v = ys[j];
      if (v === null) continue;
      if (lo === null || v < lo) { lo = v; ilo = j; }
      if (hi === null || v > hi) { hi = v; ihi = j; }
    }
    const [a, b] = ilo <= ihi ? [ilo, ihi] : [ihi, ilo];
    x.push((base + a) / meta.fs, (base + b) / meta.fs);
    y.push(ys[a], ys[b]);
  }
  return { x, y };
}

function statusOf(p) {
  return p.status === "sent" && p.condition === "sham" ? "sham" : p.status;
}

function pulseTraces(x0) {
  const traces = [];
  for (const [status, style] of Object.entries(STATUS_STYLE)) {
    const xs = [], text = [];
    for (const p of pulses.values()) {
      if (statusOf(p) !== status) continue;
      const at = (p.trigger_index ?? p.fire_index) / meta.fs;
      if (at < x0) continue;
      xs.push(at);
      text.push(`${p.trigger_id} ${p.status}${p.reason ? " (" + p.reason + ")" : ""}` +
        (p.phase_deg === null ? "" : `, landed at ${p.phase_deg.toFixed(0)}°`));
    }
    traces.push({
      x: xs, y: xs.map(() => 1), yaxis: "y2", mode: "markers", type: "scatter", name: style.name, text,
      hoverinfo: "text+x", marker: { color: style.color, symbol: style.symbol, size: 11 }, cliponaxis: false,
    });
  }
  return traces;
}

function gateShapes() {
  const g = cols.gate, shapes = [];
  let from = -1;
  for (let i = 0; i <= g.length; i++) {
    const on = i < g.length && g[i] !== null && g[i] > 0;
    if (on && from < 0) from = i;
    if (!on && from >= 0) {
      shapes.push({ type: "rect", xref: "x", yref: "paper", x0: (base + from) / meta.fs, x1: (base + i) / meta.fs,
        y0: 0, y1: 1, fillcolor: "#f4a261", opacity: 0.18, line: { width: 0 }, layer: "below" });
      from = -1;
    }
  }
  return shapes;
}

window.tidewellFrames = 0; // counted for the benchmark of what drawing costs
function draw() {
  drawPending = false;
  if (!dirty || !meta) return;
  dirty = false;
  window.tidewellFrames += 1;
  const began = performance.now();
  const end = (base + cols.raw.length) / meta.fs;
  const x0 = Math.max(0, end - WINDOW_S);
  const range = [x0, Math.max(end, WINDOW_S)];
  const raw = decimate(cols.raw), filtered = decimate(cols.filtered);
  const signal = [
    { ...raw, type: "scatter", mode: "lines", name: "raw", line: { color: "#adb5bd", width: 1 } },
    { ...filtered, type: "scatter", mode: "lines", name: meta.filter_id ? `filtered (${meta.filter_id})` : "filtered",
      line: { color: "#1d4e89", width: 1.5 } },
    ...pulseTraces(x0),
  ];
  const gated = meta.gate_id ? gateShapes() : [];
  Plotly.react("signal", signal, {
    uirevision: "signal", height: 330, margin: { l: 55, r: 20, t: 30, b: 40 },
    title: { text: "Signal, last 30 s" + (meta.gate_id ? " (shaded: stimulation gated off)" : ""), font: { size: 13 } },
    xaxis: { range, title: { text: "s since the first sample" } },
    yaxis: { title: { text: "µV" } },
    yaxis2: { overlaying: "y", range: [0, 1.05], visible: false, fixedrange: true },
    legend: { orientation: "h", y: -0.25 }, shapes: gated,
  }, { displayModeBar: false, responsive: true });
  if (meta.phase_id) {
    const ph = decimate(cols.phase), env = decimate(cols.envelope);
    Plotly.react("phase", [
      { ...ph, type: "scatter", mode: "lines", name: "tracked phase", line: { color: "#457b9d", width: 1 } },
      { ...env, type: "scatter", mode: "lines", name: "envelope", yaxis: "y2", line: { color: "#e63946", width: 1.5 } },
    ], {
      uirevision: "phase", height: 230, margin: { l: 55, r: 55, t: 30, b: 40 },
      title: { text: `Phase detector ${meta.phase_id}`, font: { size: 13 } },
      xaxis: { range }, yaxis: { title: { text: "phase °" }, range: [-180, 180], dtick: 90 },
      yaxis2: { title: { text: "envelope" }, overlaying: "y", side: "right", rangemode: "tozero" },
      legend: { orientation: "h", y: -0.3 },
    }, { displayModeBar: false, responsive: true });
  }
  if (roseDirty) drawRose();
  const now = performance.now();
  nextDrawAt = now + (now - began);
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
  }, { displayModeBar: false, responsive: true });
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
