// The Kestrune console page. Everything from the engine (table, column,
// indicator, strategy and symbol names) goes into the page as text
// (textContent), never as HTML. The page talks only to the engine that
// served it: GET /api/slots for the list, a WebSocket at /api/live for the
// chosen slot's updates (at most 10 a second).
"use strict";

const kKeptPoints = 2000;  // per chart line; older points are dropped
const kColours = ["#0969da", "#bf8700", "#8250df", "#1a7f37", "#cf222e", "#57606a", "#e16f24", "#1b7c83"];

let chosen = null;      // the slot shown
let socket = null;
let tickChart = null;
let depthChart = null;
let lineOf = {};        // dataset index of each column and indicator line
let lastValues = null;  // newest row of the slot, for placing markers

function cell(row, text, numeric) {
  const td = document.createElement("td");
  td.textContent = text;
  if (numeric) td.className = "number";
  row.appendChild(td);
  return td;
}

function headerCell(row, text) {
  const th = document.createElement("th");
  th.textContent = text;
  row.appendChild(th);
}

function fillPairs(table, pairs, key) {
  const body = table.tBodies[0];
  body.replaceChildren();
  for (const [name, value] of pairs) {
    const tr = document.createElement("tr");
    tr.dataset[key] = name;
    headerCell(tr, name);
    cell(tr, String(value), true);
    body.appendChild(tr);
  }
}

function slotFromHash() {
  const m = /^#slot=(\d{1,2})$/.exec(location.hash);
  return m ? Number(m[1]) : null;
}

async function loadSlots() {
  let answer;
  try {
    const r = await fetch("/api/slots", {cache: "no-store"});
    answer = await r.json();
  } catch (e) {
    return;
  }
  const body = document.querySelector("#slots tbody");
  body.replaceChildren();
  for (const s of answer.slots) {
    const tr = document.createElement("tr");
    tr.dataset.slot = String(s.slot);
    if (s.slot === chosen) tr.className = "chosen";
    cell(tr, String(s.slot), true);
    cell(tr, s.database);
    cell(tr, s.table);
    cell(tr, s.columns.join(", "));
    cell(tr, s.indicators.join(", "));
    cell(tr, s.strategies.join(", "));
    cell(tr, s.book === null ? "" : s.book);
    tr.addEventListener("click", () => { location.hash = "#slot=" + s.slot; });
    body.appendChild(tr);
  }
  if (chosen === null && answer.slots.length > 0) choose(slotFromHash() ?? answer.slots[0].slot);
}

function newTickChart() {
  if (tickChart) tickChart.destroy();
  tickChart = new Chart(document.getElementById("tick-chart"), {
    type: "line",
    data: {datasets: []},
    options: {
      animation: false, parsing: false, normalized: true, maintainAspectRatio: false,
      elements: {point: {radius: 0}, line: {borderWidth: 1.5}},
      scales: {x: {type: "linear", title: {display: true, text: "packet"}}},
      plugins: {legend: {position: "bottom"}},
    },
  });
  lineOf = {};
}

function lineFor(key, label, kind) {
  if (key in lineOf) return tickChart.data.datasets[lineOf[key]];
  const colour = kColours[tickChart.data.datasets.length % kColours.length];
  const set = {label: label, data: [], borderColor: colour, backgroundColor: colour};
  if (kind === "indicator") set.borderDash = [6, 3];
  if (kind === "marks") {
    set.type = "scatter";
    set.showLine = false;
    set.pointRadius = 6;
    set.pointStyle = "triangle";
  }
  lineOf[key] = tickChart.data.datasets.length;
  tickChart.data.datasets.push(set);
  return set;
}

function keep(data) {
  if (data.length > kKeptPoints) data.splice(0, data.length - kKeptPoints);
}

function showChartLast() {
  const pairs = [];
  for (const set of tickChart.data.datasets) {
    const last = set.data[set.data.length - 1];
    if (last) pairs.push([set.label, last.x + ": " + last.y]);
  }
  fillPairs(document.getElementById("chart-last"), pairs, "line");
}

function choose(slot) {
  chosen = slot;
  document.getElementById("chosen-slot").textContent = String(slot);
  for (const tr of document.querySelectorAll("#slots tbody tr"))
    tr.className = tr.dataset.slot === String(slot) ? "chosen" : "";
  document.querySelector("#last-tick tbody").replaceChildren();
  document.getElementById("last-tick").dataset.applied = "0";
  document.querySelector("#values tbody").replaceChildren();
  document.getElementById("marks").replaceChildren();
  lastValues = null;
  newTickChart();
  connect();
}

function connect() {
  if (socket) socket.close();
  const status = document.getElementById("status");
  status.dataset.state = "connecting";
  status.textContent = "connecting";
  const here = new WebSocket("ws://" + location.host + "/api/live?slot=" + chosen);
  socket = here;
  here.onopen = () => { status.dataset.state = "live"; status.textContent = "live"; };
  here.onclose = () => {
    if (socket !== here) return;
    status.dataset.state = "closed";
    status.textContent = "closed: reconnecting";
    setTimeout(() => { if (socket === here) connect(); }, 1000);
  };
  here.onmessage = (event) => update(JSON.parse(event.data));
}

function update(u) {
  fillPairs(document.getElementById("feed"), Object.entries(u.feed), "counter");
  fillPairs(document.getElementById("console-counters"), Object.entries(u.console), "counter");
  showStreams(u.streams.streams);
  const table = document.getElementById("chosen-table");
  if (u.slot === null) {
    table.textContent = "(no table holds this slot)";
    return;
  }
  const s = u.slot;
  for (const row of s.ticks) {
    s.columns.forEach((name, i) => {
      const set = lineFor("c:" + name, name, "column");
      set.data.push({x: row[0], y: row[i + 1]});
      keep(set.data);
    });
    lastValues = row;
  }
  if (s.last) {
    const lastTable = document.getElementById("last-tick");
    lastTable.dataset.applied = String(s.applied);
    fillPairs(lastTable, s.columns.map((name, i) => [name, s.last[i]]), "column");
  }
  const values = Object.entries(u.values);
  fillPairs(document.getElementById("values"), values, "indicator");
  if (s.applied > 0) {
    for (const [name, value] of values) {
      const set = lineFor("i:" + name, name + " (indicator)", "indicator");
      const previous = set.data[set.data.length - 1];
      if (!previous || previous.x !== s.applied) set.data.push({x: s.applied, y: Number(value)});
      keep(set.data);
    }
  }
  for (const mark of u.marks) addMark(mark);
  if (s.ticks.length || u.marks.length || values.length) {
    tickChart.update("none");
    showChartLast();
  }
  showBook(u.book);
}

// The first column's value at packet `at`, where the marker goes (the
// newest value when that packet is no longer on the chart).
function firstColumnAt(at) {
  const first = tickChart.data.datasets[0];
  if (!first) return 0;
  for (let i = first.data.length - 1; i >= 0; --i)
    if (first.data[i].x <= at) return first.data[i].y;
  return lastValues ? lastValues[1] : 0;
}

function addMark(mark) {
  const label = mark.strategy === "" ? "strategy " + mark.position : mark.strategy;
  const set = lineFor("m:" + label, label + " fired", "marks");
  set.data.push({x: mark.at, y: firstColumnAt(mark.at)});
  keep(set.data);
  const li = document.createElement("li");
  li.dataset.strategy = label;
  li.dataset.at = String(mark.at);
  li.textContent = label + " at packet " + mark.at;
  const list = document.getElementById("marks");
  list.prepend(li);
  while (list.children.length > 12) list.lastChild.remove();
}

function showStreams(streams) {
  const body = document.querySelector("#streams tbody");
  body.replaceChildren();
  for (const s of streams) {
    const tr = document.createElement("tr");
    tr.dataset.slot = String(s.slot);
    tr.dataset.kind = s.kind;
    for (const v of [s.slot, s.kind, s.symbol, s.state, s.messages, s.malformed, s.reconnects, s.gaps])
      cell(tr, String(v), typeof v === "number");
    body.appendChild(tr);
  }
}

function showBook(book) {
  const panel = document.getElementById("book-panel");
  panel.dataset.present = book === null ? "no" : "yes";
  const body = document.querySelector("#ladder tbody");
  body.replaceChildren();
  document.getElementById("book-symbol").textContent = book === null ? "(none on this slot)" : book.symbol;
  document.getElementById("book-state").textContent = book === null ? "" : book.state;
  if (book === null) return;
  // Asks above bids, the best of each side next to the other.
  const rows = [...book.asks.map((l) => ["ask", l]).reverse(), ...book.bids.map((l) => ["bid", l])];
  for (const [side, level] of rows) {
    const tr = document.createElement("tr");
    tr.dataset.side = side;
    cell(tr, side);
    cell(tr, level[0], true);
    cell(tr, level[1], true);
    cell(tr, String(level[2]), true);
    body.appendChild(tr);
  }
  drawDepth(book);
}

function cumulative(levels) {
  let total = 0;
  return levels.map((l) => { total += Number(l[1]); return {x: Number(l[0]), y: total}; });
}

function drawDepth(book) {
  const bids = cumulative(book.bids).reverse();
  const asks = cumulative(book.asks);
  if (!depthChart) {
    depthChart = new Chart(document.getElementById("depth-chart"), {
      type: "line",
      data: {datasets: [
        {label: "bids", data: [], stepped: true, fill: true, borderColor: "#1a7f37", backgroundColor: "#1a7f3733"},
        {label: "asks", data: [], stepped: true, fill: true, borderColor: "#cf222e", backgroundColor: "#cf222e33"},
      ]},
      options: {animation: false, parsing: false, maintainAspectRatio: false, elements: {point: {radius: 0}},
                scales: {x: {type: "linear", title: {display: true, text: "price"}},
                         y: {title: {display: true, text: "cumulative quantity"}}}},
    });
  }
  depthChart.data.datasets[0].data = bids;
  depthChart.data.datasets[1].data = asks;
  depthChart.update("none");
}

window.addEventListener("hashchange", () => {
  const slot = slotFromHash();
  if (slot !== null && slot !== chosen) choose(slot);
});

document.addEventListener("DOMContentLoaded", () => {
  const slot = slotFromHash();
  if (slot !== null) choose(slot);
  loadSlots();
  setInterval(loadSlots, 2000);
});
