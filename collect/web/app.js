// The collector's web view: one client of the JSON API under /api/
// (docs/collect-web.md). Live values come as server-sent events from
// /api/events; trends as columns already reduced by the server (each
// column's min and max, so a spike always shows).
"use strict";

const COLORS = ["#0b57d0", "#c2410c", "#15803d", "#9333ea", "#b91c1c", "#0e7490", "#a16207", "#4b5563"];
const MOST_SERIES = COLORS.length;

const state = {
  info: null,
  tags: [],            // from /api/tags, index as in /api/events
  rows: [],            // per tag: its table row's cells
  values: [],          // per tag: {value, quality, time}
  plcs: new Map(),     // name -> {status, since, error, errorTime, element}
  clockOffset: 0,      // server time minus ours, ms
  span: 600,           // seconds of the trend
  end: null,           // recorded file: the trend's end (us)
  series: [],          // [{plc, tag, unit}]
  history: new Map(),  // "plc\0tag" -> history answer
};

function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === "class") e.className = v;
    else if (k.startsWith("on")) e.addEventListener(k.slice(2), v);
    else e.setAttribute(k, v);
  }
  for (const c of children) e.append(c);
  return e;
}

// Set through the style object: the page's policy allows no inline style
// attributes.
function swatch(color) {
  const e = el("span", {class: "swatch"});
  e.style.background = color;
  return e;
}

function svg(tag, attrs) {
  const e = document.createElementNS("http://www.w3.org/2000/svg", tag);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
  return e;
}

async function getJson(path) {
  const r = await fetch(path, {cache: "no-store"});
  const body = await r.json();
  if (!r.ok) throw new Error(body.error || r.statusText);
  return body;
}

function key(plc, tag) { return plc + "\u0000" + tag; }

function serverNow() { return Date.now() + state.clockOffset; }

function formatValue(v) {
  if (v === null || v === undefined) return "\u2014";
  if (typeof v === "number") return Number.isInteger(v) ? String(v) : String(+v.toPrecision(7));
  return String(v);
}

function formatTime(us) {
  if (us === null || us === undefined) return "";
  return new Date(us / 1000).toLocaleString();
}

function formatAge(us) {
  if (!us) return "";
  const s = Math.max(0, (serverNow() - us / 1000) / 1000);
  if (s < 10) return s.toFixed(1) + " s";
  if (s < 120) return Math.round(s) + " s";
  if (s < 7200) return Math.round(s / 60) + " min";
  if (s < 172800) return Math.round(s / 3600) + " h";
  return Math.round(s / 86400) + " d";
}

// --- PLCs and tags -------------------------------------------------------

function buildTables(plcs, tags) {
  const box = document.getElementById("plcs");
  box.replaceChildren();
  const bodies = new Map();
  for (const p of plcs) {
    const status = el("span", {class: "status unknown", "data-role": "status"}, "not heard yet");
    const since = el("span", {"data-role": "since"});
    const error = el("span", {class: "error", "data-role": "error"});
    const trendAll = el("button", {type: "button", onclick: () => trendPlc(p.name)}, "Trend all");
    const head = el("div", {class: "head"}, el("h3", {}, p.name),
                    p.host ? el("span", {}, p.host + ":" + p.port) : "", status, since, error, trendAll);
    const tbody = el("tbody");
    const table = el("table", {},
      el("thead", {}, el("tr", {},
        el("th", {scope: "col"}, "Tag"), el("th", {scope: "col"}, "Value"),
        el("th", {scope: "col", class: "unit-col"}, "Unit"), el("th", {scope: "col"}, "Quality"),
        el("th", {scope: "col"}, "Age"), el("th", {scope: "col"}, "Trend"))),
      tbody);
    const section = el("section", {class: "plc", "data-plc": p.name, "aria-label": "PLC " + p.name},
                       head, el("div", {class: "table-wrap"}, table));
    box.append(section);
    bodies.set(p.name, tbody);
    state.plcs.set(p.name, {element: section, status, since, error});
    showPlc(p.name, p);
  }
  state.rows = tags.map((t, i) => {
    const value = el("td", {class: "value"}), quality = el("td", {class: "quality"});
    const age = el("td", {class: "age"});
    const toggle = el("button", {type: "button", "aria-pressed": "false",
                                 "aria-label": "Trend " + t.plc + " " + t.tag,
                                 onclick: () => toggleSeries(t)}, "Trend");
    const row = el("tr", {"data-plc": t.plc, "data-tag": t.tag},
                   el("th", {scope: "row"}, t.tag), value,
                   el("td", {class: "unit-col"}, t.unit || ""), quality, age, el("td", {}, toggle));
    const body = bodies.get(t.plc);
    if (body) body.append(row);
    state.values[i] = {value: null, quality: null, time: null};
    return {row, value, quality, age, toggle, text: (t.plc + " " + t.tag).toLowerCase()};
  });
}

function showPlc(name, p) {
  const s = state.plcs.get(name);
  if (!s) return;
  const status = p.online === true ? "online" : p.online === false ? "offline" : "unknown";
  s.status.className = "status " + status;
  // A recorded file says how each PLC was at its end, not how it is now.
  const recorded = state.info && state.info.mode === "recorded";
  s.status.textContent = status === "unknown" ? (recorded ? "no samples" : "not heard yet")
                                              : status + (recorded ? " at the last sample" : "");
  s.element.dataset.status = status;
  s.since.textContent = p.since ? "since " + formatTime(p.since) : "";
  s.error.textContent = p.error ? "last error: " + p.error +
      (p.error_time ? " (" + formatTime(p.error_time) + ")" : "") : "";
}

function showValue(i, value, quality, time) {
  state.values[i] = {value, quality, time};
  const r = state.rows[i];
  if (!r) return;
  r.value.textContent = formatValue(value);
  r.quality.textContent = quality || "";
  r.quality.classList.toggle("bad", !!quality && quality !== "good");
  r.age.textContent = formatAge(time);
}

function refreshAges() {
  state.rows.forEach((r, i) => { r.age.textContent = formatAge(state.values[i].time); });
}

function applyFilter() {
  const words = document.getElementById("filter").value.toLowerCase().split(/\s+/).filter(Boolean);
  for (const r of state.rows) r.row.hidden = !words.every(w => r.text.includes(w));
}

// --- live events ---------------------------------------------------------

// While the server refuses a stream: how often the values are polled, and
// after how long a stream is asked for again.
const POLL_MS = 1000;
const STREAM_RETRY_MS = 10000;

function listen() {
  const source = new EventSource("api/events");
  const apply = e => {
    const d = JSON.parse(e.data);
    for (const [i, value, quality, time] of d.values) showValue(i, value, quality, time);
    const names = [...state.plcs.keys()];
    for (const [i, p] of d.plcs) showPlc(names[i], p);
    document.getElementById("mode").textContent =
        "Live: " + state.plcs.size + " PLCs, " + state.tags.length + " tags";
  };
  source.addEventListener("snapshot", apply);
  source.addEventListener("update", apply);
  source.onerror = () => {
    if (source.readyState !== EventSource.CLOSED) {
      document.getElementById("mode").textContent = "Live: connection lost, retrying\u2026";
      return;
    }
    // Refused: the server's streams are all taken (each holds a thread of
    // it). The latest values are polled instead, and a stream asked for
    // again after a while (the server ends each stream after a time).
    source.close();
    document.getElementById("mode").textContent = "Live (polled): " + state.plcs.size + " PLCs, " +
        state.tags.length + " tags";
    let polls = 0;
    const poll = async () => {
      try {
        const [values, plcs] = await Promise.all([getJson("api/values"), getJson("api/plcs")]);
        values.forEach((v, i) => showValue(i, v.value, v.quality, v.time));
        for (const p of plcs) showPlc(p.name, p);
      } catch (e) {
        document.getElementById("mode").textContent = "Live: connection lost, retrying\u2026";
      }
      if (++polls * POLL_MS >= STREAM_RETRY_MS) listen();
      else setTimeout(poll, POLL_MS);
    };
    poll();
  };
}

// --- trend -----------------------------------------------------------------

function toggleSeries(t) {
  const i = state.series.findIndex(s => s.plc === t.plc && s.tag === t.tag);
  if (i >= 0) state.series.splice(i, 1);
  else if (state.series.length < MOST_SERIES) state.series.push(t);
  syncToggles();
  loadTrend();
}

function trendPlc(name) {
  state.series = state.tags.filter(t => t.plc === name).slice(0, MOST_SERIES);
  syncToggles();
  loadTrend();
}

function syncToggles() {
  state.rows.forEach((r, i) => {
    const t = state.tags[i];
    const on = state.series.some(s => s.plc === t.plc && s.tag === t.tag);
    r.toggle.setAttribute("aria-pressed", on ? "true" : "false");
  });
  const legend = document.getElementById("legend");
  legend.replaceChildren(...state.series.map((s, i) => el("li", {},
      swatch(COLORS[i]),
      s.plc + " " + s.tag + (s.unit ? " (" + s.unit + ")" : ""),
      el("button", {type: "button", "aria-label": "Remove " + s.plc + " " + s.tag,
                    onclick: () => toggleSeries(s)}, "\u00d7"))));
}

function chartRange() {
  const to = state.info.mode === "live" ? Math.round(serverNow() * 1000) : state.end;
  return {from: to - state.span * 1e6, to};
}

let loading = 0;
async function loadTrend() {
  const ticket = ++loading;
  const chart = document.getElementById("chart");
  const columns = Math.max(50, Math.min(4000, Math.round(chart.getBoundingClientRect().width) - 60));
  const {from, to} = chartRange();
  const answers = await Promise.all(state.series.map(s => getJson(
      "api/history?plc=" + encodeURIComponent(s.plc) + "&tag=" + encodeURIComponent(s.tag) +
      "&from=" + from + "&to=" + to + "&columns=" + columns).catch(e => ({error: e.message}))));
  if (ticket !== loading) return;  // a newer request is on its way
  draw(answers, from, to);
}

function numeric(v) { return typeof v === "number" ? v : v === "inf" ? Infinity : v === "-inf" ? -Infinity : NaN; }

function draw(answers, from, to) {
  const chart = document.getElementById("chart");
  const box = chart.getBoundingClientRect();
  const W = Math.max(100, box.width), H = Math.max(100, box.height);
  const left = 56, right = 8, top = 8, bottom = 22;
  chart.setAttribute("viewBox", "0 0 " + W + " " + H);
  chart.replaceChildren();
  let lo = Infinity, hi = -Infinity, points = 0;
  for (const a of answers) for (const c of a.filled || []) {
    const mn = numeric(c[1]), mx = numeric(c[2]);
    if (Number.isFinite(mn)) lo = Math.min(lo, mn);
    if (Number.isFinite(mx)) hi = Math.max(hi, mx);
  }
  if (!(lo <= hi)) { lo = 0; hi = 1; }
  if (lo === hi) { lo -= 1; hi += 1; }
  const pad = (hi - lo) * 0.05;
  lo -= pad; hi += pad;
  const x = t => left + (t - from) / (to - from) * (W - left - right);
  const y = v => top + (hi - Math.max(lo, Math.min(hi, v))) / (hi - lo) * (H - top - bottom);
  const ticks = W < 500 ? 2 : 4;  // time labels that fit a narrow window
  for (let k = 0; k <= 4; k++) {
    const v = lo + (hi - lo) * k / 4, yy = y(v);
    chart.append(svg("line", {class: "grid", x1: left, x2: W - right, y1: yy, y2: yy}));
    const label = svg("text", {x: left - 4, y: yy + 4, "text-anchor": "end"});
    label.textContent = String(+v.toPrecision(4));
    chart.append(label);
    if (k % (4 / ticks)) continue;
    const t = from + (to - from) * k / 4;
    const tl = svg("text", {x: x(t), y: H - 6, "text-anchor": k === 0 ? "start" : k === 4 ? "end" : "middle"});
    const d = new Date(t / 1000);
    tl.textContent = state.span > 86400 ? d.toLocaleDateString() + " " + d.toLocaleTimeString([], {hour: "2-digit", minute: "2-digit"})
                                        : d.toLocaleTimeString();
    chart.append(tl);
  }
  const said = [];
  answers.forEach((a, i) => {
    const s = state.series[i];
    if (a.error) { said.push(s.plc + " " + s.tag + ": " + a.error); return; }
    let d = "", gapBefore = true, count = 0, bad = 0;
    for (const c of a.filled) {
      const x0 = x(a.from + c[0] * a.width), x1 = x(a.from + (c[0] + 1) * a.width);
      const good = c[5], other = c[6];
      if (other > 0 && good === 0) {
        chart.append(svg("rect", {class: "gap", x: x0, y: top, width: Math.max(1, x1 - x0), height: H - top - bottom}));
        gapBefore = true;
        bad += other;
        continue;
      }
      bad += other;
      const xm = (x0 + x1) / 2;
      const [mn, mx, first, last] = [c[1], c[2], c[3], c[4]].map(numeric);
      d += (gapBefore ? "M" : "L") + xm.toFixed(1) + " " + y(first).toFixed(1) +
           "L" + xm.toFixed(1) + " " + y(mn).toFixed(1) + "L" + xm.toFixed(1) + " " + y(mx).toFixed(1) +
           "L" + xm.toFixed(1) + " " + y(last).toFixed(1);
      gapBefore = false;
      count += good;
    }
    points += a.filled.length;
    const path = svg("path", {class: "series", d, stroke: COLORS[i], "data-plc": s.plc, "data-tag": s.tag,
                              "data-columns": String(a.filled.length), "data-samples": String(count)});
    chart.append(path);
    said.push(s.plc + " " + s.tag + ": " + count + " samples in " + a.filled.length + " columns" +
              (bad ? ", " + bad + " not good" : ""));
  });
  chart.dataset.points = String(points);
  document.getElementById("chart-summary").textContent = state.series.length
      ? said.join("; ") + ". From " + formatTime(from) + " to " + formatTime(to) + "."
      : "Choose a tag below (its \u201cTrend\u201d button) to draw it.";
}

function pickSpan(button) {
  state.span = Number(button.dataset.span);
  for (const b of document.querySelectorAll("[data-span]"))
    b.setAttribute("aria-pressed", b === button ? "true" : "false");
  loadTrend();
}

// --- start ---------------------------------------------------------------

async function start() {
  const t0 = Date.now();
  state.info = await getJson("api/info");
  state.clockOffset = state.info.now / 1000 - (t0 + Date.now()) / 2;
  document.getElementById("title").textContent = state.info.title;
  document.title = "ravodur " + state.info.title;
  const [plcs, tags] = await Promise.all([getJson("api/plcs"), getJson("api/tags")]);
  state.tags = tags;
  buildTables(plcs, tags);
  for (const b of document.querySelectorAll("[data-span]")) {
    b.setAttribute("aria-pressed", Number(b.dataset.span) === state.span ? "true" : "false");
    b.addEventListener("click", () => pickSpan(b));
  }
  document.getElementById("filter").addEventListener("input", applyFilter);
  if (!state.info.history) {
    for (const b of document.querySelectorAll("#trend button")) b.disabled = true;
    document.getElementById("chart-summary").textContent = "No trends: the collector runs without a database.";
  }
  if (state.info.mode === "live") {
    listen();
    setInterval(refreshAges, 1000);
    // A live trend moves with time; the server reduces it again each time.
    setInterval(() => { if (state.series.length && !document.hidden) loadTrend(); }, 5000);
  } else {
    const values = await getJson("api/values");
    values.forEach((v, i) => showValue(i, v.value, v.quality, v.time));
    state.end = Math.max(0, ...values.map(v => v.time || 0)) + 1;
    document.getElementById("mode").textContent = "Recorded: " + tags.length + " tags, the last sample at " +
        formatTime(state.end);
    refreshAges();
  }
  for (const r of state.rows) r.toggle.disabled = !state.info.history;
  window.addEventListener("resize", () => { if (state.series.length) loadTrend(); });
  draw([], chartRange().from, chartRange().to);
}

start().catch(e => { document.getElementById("mode").textContent = "Failed: " + e.message; });
