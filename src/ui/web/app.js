"use strict";
// The settings page: one status poll every 5 s, redrawing only the parts whose
// data changed and never a field the user is editing. Every text from the
// program goes in as text, never as markup.
(() => {
const $ = (id) => document.getElementById(id);
const REFRESH_MS = 5000, SCAN_POLL_MS = 400, SCAN_SECONDS = 25, MESSAGE_MS = 6000;
const TABS = ["printers", "scales", "settings"];
const SILENT = "Мостин не отвечает: проверьте, что программа запущена";

let state = null;
let tab = "";
let words = {};           // this system's words, from the status answer
const openPanels = new Set();
let showOrdinary = false;
const printerCards = new Map(), ordinaryCards = new Map(), scaleCards = new Map(), scanRows = new Map();
const previews = new Map();          // printer key -> its preview image element
const langHintShown = new Set();
const streams = new Map();           // scale key -> EventSource
const lastEvent = new Map();         // scale key -> last scale event
const sigs = {};
const cardLines = new Map();         // a card's message line outlives a redraw of the card
const kept = (map, key) => map.get(key) || map.set(key, h("p", { class: "msg" })).get(key);
let releasesFor = "";


// An element with properties, listeners and children (strings as text).
const h = (tag, props, ...kids) => add(make(tag, props), ...kids);
// Appends children, skipping empty ones (`cond && child`).
function add(e, ...kids) {
  for (const c of kids.flat()) if (c != null && c !== false && c !== "") e.append(c);
  return e;
}
function make(tag, props) {
  const e = document.createElement(tag);
  for (const k in props || {}) {
    const v = props[k];
    if (v == null || v === false) continue;
    if (k === "class") e.className = v;
    else if (k === "text") e.textContent = v;
    else if (k.startsWith("on")) e.addEventListener(k.slice(2), v);
    else if (k === "checked" || k === "disabled" || k === "value") e[k] = v;
    else e.setAttribute(k, v === true ? "" : v);
  }
  return e;
}
// With a line the click is an action: busy meanwhile, its failure told there.
const button = (text, cls, fn, line) => h("button", { class: "btn" + (cls ? " " + cls : ""), type: "button", text,
  onclick: line ? (e) => act(e.currentTarget, line, fn) : fn });
const on = (id, fn, ev = "click") => $(id).addEventListener(ev, fn);
const onAct = (id, line, fn) => on(id, (e) => act(e.currentTarget, $(line), fn));
const tag = (cls, text) => h("span", { class: cls, text });
const show = (el, on) => { if (el.hidden === on) el.hidden = !on; };
// Writes only what differs, so an unchanged refresh touches nothing.
const txt = (el, t) => { if (el.textContent !== t) el.textContent = t; };
const put = (id, t) => txt($(id), t);
// Text shown only while there is some.
const showText = (el, t) => { txt(el, t); show(el, !!t); };
const focused = (el) => document.activeElement === el;
const num = (v) => String(v).replace(".", ",").replace("-", "−");
const capital = (t) => (t ? t[0].toUpperCase() + t.slice(1) : t);
const sig = (v) => JSON.stringify(v);

function isEditing(root) {
  const a = document.activeElement;
  return !!a && root.contains(a) && a.matches("input, select, textarea");
}

const msgTimers = new WeakMap();
// One message line per area: success fades after 6 s, a failure stays.
function say(el, text, ok = true) {
  clearTimeout(msgTimers.get(el));
  el.textContent = text || "";
  el.classList.toggle("ok", !!text && ok);
  el.classList.toggle("bad", !!text && !ok);
  if (text && ok) msgTimers.set(el, setTimeout(() => say(el, ""), MESSAGE_MS));
}

// Every action: POST with a JSON body; fails with the answer's error text.
async function call(path, body) {
  let r;
  try {
    r = await fetch(path, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body || {}) });
  } catch {
    throw new Error(SILENT);
  }
  let data = {};
  try { data = await r.json(); } catch { /* not JSON */ }
  if (!r.ok || !data || data.ok === false) throw new Error((data && data.error) || "ошибка " + r.status);
  return data;
}

// A button busy during its action; errors go to the message line.
async function act(button, line, fn) {
  if (button) button.disabled = true;
  try {
    await fn();
  } catch (e) {
    if (line) say(line, e.message, false);
  } finally {
    if (button) button.disabled = false;
  }
}

function fmtTime(t) {
  if (!t || t.startsWith("0001")) return "—";
  const d = new Date(t);
  return isNaN(d) ? "—" : d.toLocaleTimeString("ru-RU");
}
const two = (n) => String(n).padStart(2, "0");
// "31.10 в 09:15"; a time with a zone (RFC 3339) in the browser's own.
function fmtRevokedAt(t) {
  let m = /^\d{4}-(\d\d)-(\d\d)[ T](\d\d):(\d\d)(:\d\d(\.\d+)?)?(Z|[+-]\d\d:\d\d)?$/i.exec(t);
  const d = m && m[7] && new Date(t.toUpperCase().replace(" ", "T"));
  if (d) m = isNaN(d) ? null : [, d.getMonth() + 1, d.getDate(), d.getHours(), d.getMinutes()].map(two);
  return m ? `${m[2]}.${m[1]} в ${m[3]}:${m[4]}` : t;
}
function plural(n, one, few, many) {
  const t = n % 100, u = n % 10;
  if (u === 1 && t !== 11) return one;
  if (u >= 2 && u <= 4 && (t < 12 || t > 14)) return few;
  return many;
}
const bytes = (n) => n + " " + plural(n, "байт", "байта", "байт");

// Keeps one element per item: rebuilt only when the item's signature changed,
// left alone while the user edits a field inside it, reordered only if needed.
function syncList(box, cache, items, keyOf, build) {
  const els = [], seen = new Set();
  for (const it of items) {
    const k = keyOf(it), s = sig(it);
    seen.add(k);
    let c = cache.get(k);
    if (!c || (c.sig !== s && !isEditing(c.el))) {
      c = { el: build(it), sig: s, item: it };
      cache.set(k, c);
    }
    els.push(c.el);
  }
  for (const [k, c] of cache) if (!seen.has(k)) { cache.delete(k); c.el.remove(); }
  // Moves only what is out of place; a moved field loses its focus, so the
  // others move around the card being edited.
  let ref = box.firstChild;
  for (const e of els) {
    if (isEditing(e)) while (ref && ref !== e) { const n = ref.nextSibling; box.append(ref); ref = n; }
    if (e === ref) ref = ref.nextSibling; else box.insertBefore(e, ref);
  }
}


let first = true, refreshing = false, again = false;
async function refresh() {
  // One at a time; asked meanwhile, it runs once more.
  if (refreshing) { again = true; return; }
  refreshing = true;
  try {
    // The first answer is the page's preload.
    const r = await fetch("/api/status");
    if (r.status === 403) throw new Error("Страница устарела: откройте страницу настроек из меню значка «Зенвир Мостин» в трее.");
    if (!r.ok) throw new Error("Мостин ответил ошибкой " + r.status);
    const text = await r.text();
    performance.mark("zm-refresh-start");
    render(JSON.parse(text));
    performance.measure("zm-refresh", "zm-refresh-start");
    show($("banner"), false);
  } catch (e) {
    const b = $("banner");
    b.textContent = e instanceof TypeError ? SILENT : e.message;
    show(b, true);
  } finally {
    refreshing = false;
    if (again) { again = false; refresh(); }
  }
}

const PANELS = {
  printers: (s) => { renderPrinters(s); renderJobs(s); },
  scales: (s) => { renderScales(s); renderScaleForm(s); },
  settings: (s) => renderSettings(s),
};

function render(s) {
  state = s;
  words = s.texts || {};
  renderHeader(s);
  renderCounters(s);
  renderOffer(s);
  if (first) {
    // The tab in view first, the hidden ones after the first paint.
    first = false;
    chooseTab(s);
    PANELS[tab](s);
    performance.mark("zm-first-render");
    const shown = tab;
    setTimeout(() => {
      for (const t of TABS) if (t !== shown) PANELS[t](state);
      syncStreams();
      if (station) put("station-state", stationLine(station));
      document.documentElement.dataset.ready = "1";
    });
    return;
  }
  for (const t of TABS) PANELS[t](s);
  syncStreams();
  // The station may have answered before this system's words came.
  if (station) put("station-state", stationLine(station));
  if (tab === "settings") loadLog();
  // Linking, the network and the cabinet change the station's state too.
  if (tab === "scales") loadStation();
}

function renderHeader(s) {
  put("version", "версия " + s.version);
  const a = s.agent || {};
  let dot = "", text = "подключение…", title = "";
  if (!s.connected) text = "не подключён к кабинету";
  else if (a.connected) { dot = "on"; text = "в сети · напечатано " + (a.printed || 0); }
  else if (a.lastError) { dot = "off"; text = "нет связи с кабинетом"; title = a.lastError; }
  const pill = $("pill");
  const cls = "dot " + dot;
  if (pill.firstElementChild.className !== cls) pill.firstElementChild.className = cls;
  put("pill-text", text);
  if (pill.title !== title) pill.title = title;
}


function chooseTab(s) {
  const frag = location.hash.slice(1);
  let t;
  if (frag === "printers" || frag === "scales") {
    t = frag;
    history.replaceState(null, "", location.pathname + location.search);
  } else if (!s.connected) t = "settings";
  else {
    let kept = null;
    try { kept = localStorage.getItem("tab"); } catch { /* storage off */ }
    t = TABS.includes(kept) ? kept : "printers";
  }
  showTab(t, true);
}

function showTab(t, still) {
  tab = t;
  for (const b of $("tabs").querySelectorAll("button")) b.setAttribute("aria-selected", String(b.dataset.tab === t));
  for (const name of TABS) show($("panel-" + name), name === t);
  try { localStorage.setItem("tab", t); } catch { /* storage off */ }
  // Measured after the frame's layout, not forced mid-drawing.
  requestAnimationFrame(() => placeIndicator(still));
  if (t === "settings" && state) loadLog();
  if (t === "scales" && !still) loadStation();
  syncStreams();
}

function placeIndicator(still) {
  const b = $("tabs").querySelector(`[data-tab="${tab}"]`), ind = $("tab-ind");
  if (!b) return;
  ind.classList.toggle("still", !!still);
  ind.style.width = b.offsetWidth + "px";
  ind.style.transform = `translateX(${b.offsetLeft}px)`;
  if (still) requestAnimationFrame(() => ind.classList.remove("still"));
}

function renderCounters(s) {
  const reported = (s.printers || []).filter((p) => p.reported).length, scales = (s.scales || []).length;
  for (const [id, n] of [["count-printers", reported], ["count-scales", scales]]) {
    txt($(id), String(n));
    show($(id), n > 0);
  }
}

function renderOffer(s) {
  show($("shortcut-offer"), !!(s.shortcut && s.shortcut.offer));
}


function isVirtual(p) {
  const port = (p.Port || "").toLowerCase();
  if (["portprompt:", "nul:", "shrfax:", "file:"].some((x) => port.startsWith(x))) return true;
  return /print to pdf|xps|onenote|\bfax\b/i.test((p.Driver || "") + " " + (p.Name || ""));
}
const isLabelPrinter = (p) => p.IsLabel || p.Kind === "tcp" || p.reported;

function renderPrinters(s) {
  const a = s.agent || {};
  const sync = s.connected && a.syncError;
  showText($("sync-error"), sync ? "Сервер не принял список принтеров: " + a.syncError + ". Проверьте настройки принтера." : "");
  show($("not-linked"), !s.connected);

  const all = (s.printers || []).filter((p) => !isVirtual(p));
  const labels = all.filter(isLabelPrinter), ordinary = all.filter((p) => !isLabelPrinter(p));
  showText($("printers-empty"), !all.length ? words.noPrinters
    : !labels.length ? "Принтеров этикеток не найдено. Если ваш принтер ниже в списке обычных, включите его переключателем." : "");

  const ctx = { connected: !!s.connected };
  syncList($("printer-list"), printerCards, labels.map((p) => ({ p, ctx })), (x) => x.p.Key, printerCard);
  const toggle = $("toggle-ordinary");
  const alwaysOrdinary = !labels.length;
  show(toggle, ordinary.length > 0 && !alwaysOrdinary);
  txt(toggle, showOrdinary ? "Скрыть обычные принтеры"
    : "Ещё " + ordinary.length + " " + plural(ordinary.length, "обычный принтер", "обычных принтера", "обычных принтеров"));
  const visible = alwaysOrdinary || showOrdinary ? ordinary : [];
  syncList($("ordinary-list"), ordinaryCards, visible.map((p) => ({ p, ctx })), (x) => x.p.Key, printerCard);
}

function printerSummary(p) {
  const f = p.profile || {};
  let t = (p.reported ? "используется" : "не используется") + " · " + String(f.language || "").toUpperCase() + " · " + f.dpi + " dpi · " +
    num(f.labelWidthMm) + "×" + num(f.labelHeightMm) + " мм · темнота " + f.darkness;
  if (f.offsetXMm || f.offsetYMm) t += " · сдвиг " + num(f.offsetXMm || 0) + "/" + num(f.offsetYMm || 0) + " мм";
  if (f.language === "zpl" && f.compressLarge) t += " · сжатие больших этикеток";
  return t;
}

function printerCard({ p, ctx }) {
  const key = p.Key, net = p.Kind === "tcp", label = isLabelPrinter(p);
  const line = kept(cardLines, key);
  const summary = h("p", { class: "summary", text: printerSummary(p) });
  const hintBox = h("div");
  const conn = net ? "сеть " + p.Host + ":" + p.TCP : [p.Port, p.Driver].filter(Boolean).join(" · ");
  const sw = h("input", { type: "checkbox", role: "switch", checked: !!p.reported, disabled: !ctx.connected, onchange: () => act(sw, line, async () => {
    try { await call("/api/reported", { key, reported: sw.checked }); } catch (e) { sw.checked = !sw.checked; throw e; }
    await refresh();
  }) });
  const card = h("div", { class: "card printer" + (p.offline ? " off" : ""), "data-key": key });
  const panel = h("div", { class: "acc" });
  const ui = { card, p, line, summary, hintBox, panel };
  const gear = button("Настройки", "", () => togglePanel(ui, gear));
  gear.setAttribute("aria-expanded", "false");
  const test = button("Пробная этикетка", "", () => testLabel(ui), line);
  add(card,
    h("div", { class: "item-head" }, h("h3", { text: p.Name }),
      label && tag("badge", "этикетки"),
      net && tag("badge", "сеть"),
      p.offline && tag("chip bad", "нет связи")),
    p.offline && p.reason && h("p", { class: "reason", text: capital(p.reason) }),
    conn && h("p", { class: "conn", text: conn }),
    summary,
    h("div", { class: "actions" },
      h("label", { class: "switch" }, sw, h("span", { class: "knob" }), "в кабинете"),
      test, gear,
      net && removeButton("Удалить сетевой принтер «" + p.Name + "»?", "Этикетки из кабинета и с ТСД на него больше не пойдут.", line,
        "/api/network", key, "printers-msg", "Сетевой принтер «" + p.Name + "» удалён")),
    !ctx.connected && h("p", { class: "hint", text: "Переключатель заработает после подключения к кабинету." }),
    line, hintBox, panel);
  if (langHintShown.has(key)) showLangHint(ui);
  if (openPanels.has(key)) { fillPanel(ui); panel.classList.add("open"); gear.setAttribute("aria-expanded", "true"); }
  return card;
}

function togglePanel(ui, gear) {
  const key = ui.p.Key, panel = ui.panel, open = !openPanels.has(key);
  gear.setAttribute("aria-expanded", String(open));
  if (open) {
    openPanels.add(key);
    if (!panel.firstChild) fillPanel(ui);
    panel.classList.remove("open");
    panel.style.height = panel.scrollHeight + "px";
    // Also when no transition ends (a hidden tab).
    const settle = () => { if (openPanels.has(key)) { panel.classList.add("open"); panel.style.height = ""; } };
    panel.addEventListener("transitionend", settle, { once: true });
    setTimeout(settle, 400);
  } else {
    openPanels.delete(key);
    panel.style.height = panel.scrollHeight + "px";
    panel.classList.remove("open");
    requestAnimationFrame(() => { panel.style.height = "0px"; });
  }
}

const LANGS = [["tspl", "TSPL"], ["zpl", "ZPL"], ["ezpl", "EZPL (Godex)"]];
const options = (list) => list.map(([v, t]) => h("option", { value: v, text: t }));

const FIELDS = {
  darkness: { name: "Темнота", min: 0, max: 15, step: 1, int: true },
  speed: { name: "Скорость", min: 1, max: 15, step: 1, int: true },
  gapMm: { name: "Зазор", min: 0, max: 25, step: 0.5 },
  offsetXMm: { name: "Сдвиг по X", min: -10, max: 10, step: 0.1 },
  offsetYMm: { name: "Сдвиг по Y", min: -10, max: 10, step: 0.1 },
  labelWidthMm: { name: "Ширина этикетки", min: 5, max: 300, step: 0.5 },
  labelHeightMm: { name: "Высота этикетки", min: 5, max: 300, step: 0.5 },
};

function numberField(ui, name, label) {
  const input = h("input", { name, inputmode: FIELDS[name].int ? "numeric" : "decimal", autocomplete: "off", onchange: () => saveProfile(ui) });
  return h("label", null, label, ui.inputs[name] = input);
}

function selectField(ui, name, label, list) {
  return h("label", null, label, ui.inputs[name] = h("select", { name, onchange: () => saveProfile(ui, name === "dpi") }, options(list)));
}

function switchField(ui, name, label) {
  const input = ui.inputs[name] = h("input", { type: "checkbox", role: "switch", name, onchange: () => saveProfile(ui) });
  return h("label", { class: "switch" }, input, h("span", { class: "knob" }), label);
}

function fillPanel(ui) {
  ui.inputs = {};
  ui.img = previews.get(ui.p.Key) || h("img", { alt: "Пробная этикетка" });
  previews.set(ui.p.Key, ui.img);
  ui.caption = h("figcaption");
  const arrow = (cls, text, dx, dy) => button(text, cls, (e) => nudge(ui, dx, dy, e.shiftKey));
  ui.zplGroup = h("fieldset", null, h("legend", { text: "Большие этикетки" }), switchField(ui, "compressLarge", "сжимать"));
  ui.panel.append(h("div", { class: "acc-in" },
    h("div", { class: "settings" },
      h("figure", { class: "preview" }, ui.img, ui.caption),
      h("div", null,
        h("div", { class: "groups" },
          h("fieldset", null, h("legend", { text: "Принтер" }),
            h("div", { class: "pair" },
              selectField(ui, "language", "Язык", LANGS),
              selectField(ui, "dpi", "dpi", [["203", "203"], ["300", "300"], ["600", "600"]])),
            h("div", { class: "pair" }, numberField(ui, "labelWidthMm", "Ширина, мм"), numberField(ui, "labelHeightMm", "Высота, мм"))),
          h("fieldset", null, h("legend", { text: "Печать" }),
            h("div", { class: "pair" }, numberField(ui, "darkness", "Темнота"), numberField(ui, "speed", "Скорость")),
            numberField(ui, "gapMm", "Зазор, мм"),
            switchField(ui, "flip", "перевернуть")),
          ui.zplGroup,
          h("fieldset", null, h("legend", { text: "Сдвиг" }),
            h("div", { class: "pair" }, numberField(ui, "offsetXMm", "X, мм"), numberField(ui, "offsetYMm", "Y, мм")),
            h("div", { class: "pad", title: "Шаг 0,1 мм, с Shift — 1 мм" },
              arrow("up", "↑", 0, -1), arrow("left", "←", -1, 0),
              button("●", "mid", () => nudge(ui, 0, 0, false, true)),
              arrow("right", "→", 1, 0), arrow("down", "↓", 0, 1)))),
        ui.notes = h("p", { class: "msg notes" })))));
  setFields(ui, ui.p.profile || {}, true);
}

// Puts the stored profile into the fields, except the one being edited.
function setFields(ui, f, all) {
  const set = (name, v) => {
    const el = ui.inputs[name];
    if (!el || (!all && focused(el))) return;
    if (el.type === "checkbox") el.checked = !!v; else el.value = el.tagName === "SELECT" ? String(v) : num(v);
  };
  for (const k of ["language", "dpi", ...Object.keys(FIELDS), "compressLarge"]) set(k, f[k] ?? 0);
  set("flip", f.direction === 0);
  show(ui.zplGroup, f.language === "zpl");
  setPreview(ui, f);
}

function setPreview(ui, f) {
  if (!ui.img) return;
  ui.caption.textContent = "Этикетка " + num(f.labelWidthMm) + " × " + num(f.labelHeightMm) + " мм";
  const url = "/api/preview?key=" + encodeURIComponent(ui.p.Key) + "&v=" + encodeURIComponent(sig(f));
  if (ui.img.dataset.src === url) return;
  ui.img.dataset.src = url;
  if (!ui.img.getAttribute("src")) { ui.img.src = url; return; }
  // The old picture stays until the new one is ready.
  const next = new Image();
  next.onload = () => { if (ui.img.dataset.src === url) ui.img.src = url; };
  next.src = url;
}

const parseNum = (t) => { const v = parseFloat(String(t).trim().replace(",", ".").replace("−", "-")); return isFinite(v) ? v : 0; };

// Reads the fields, clamping numbers in place; notes say what was clamped.
function readProfile(ui) {
  const notes = [], f = Object.assign({}, ui.p.profile);
  for (const [name, d] of Object.entries(FIELDS)) {
    let v = parseNum(ui.inputs[name].value);
    if (d.int) v = Math.round(v);
    if (v < d.min || v > d.max) {
      v = Math.min(d.max, Math.max(d.min, v));
      notes.push(d.name + " бывает от " + num(d.min) + " до " + num(d.max) + ", сохранено " + num(v));
    }
    ui.inputs[name].value = num(v);
    f[name] = v;
  }
  f.language = ui.inputs.language.value;
  f.dpi = +ui.inputs.dpi.value;
  f.direction = ui.inputs.flip.checked ? 0 : 1;
  // Only ZPL shows the switch; otherwise the stored value stays.
  if (f.language === "zpl") f.compressLarge = ui.inputs.compressLarge.checked;
  return { f, notes };
}

async function saveProfile(ui, dpiChanged, after) {
  const { f, notes } = readProfile(ui);
  try {
    const r = await call("/api/profile", { key: ui.p.Key, profile: f });
    profileStored(ui, r.profile);
    say(ui.notes, notes.length ? notes.join(". ") : "Параметры сохранены и отправлены в кабинет", !notes.length);
    if (dpiChanged) {
      await call("/api/test", { key: ui.p.Key });
      say(ui.line, "Разрешение " + r.profile.dpi + " dpi сохранено, пробная этикетка отправлена на " + ui.p.Name);
    }
    if (after) await after();
  } catch (e) {
    say(ui.notes, e.message, false);
  }
}

// The stored profile drawn into the card, which then counts as up to date.
function profileStored(ui, profile) {
  ui.p.profile = profile;
  const c = printerCards.get(ui.p.Key) || ordinaryCards.get(ui.p.Key);
  if (c && c.item.p === ui.p) c.sig = sig(c.item);
  if (ui.inputs) setFields(ui, profile, false);
  ui.summary.textContent = printerSummary(ui.p);
}

function nudge(ui, dx, dy, big, reset) {
  if (!ui.inputs) return;
  const step = big ? 1 : 0.1, x = ui.inputs.offsetXMm, y = ui.inputs.offsetYMm;
  const move = (el, d) => { el.value = num(Math.round((parseNum(el.value) + d * step) * 10) / 10); };
  if (reset) { x.value = "0"; y.value = "0"; } else { move(x, dx); move(y, dy); }
  saveProfile(ui);
}

async function testLabel(ui) {
  await call("/api/test", { key: ui.p.Key });
  say(ui.line, "Пробная этикетка отправлена на " + ui.p.Name);
  if (ui.p.OneLanguage) { langHintShown.add(ui.p.Key); showLangHint(ui); }
  refreshSoon();
}

function showLangHint(ui) {
  const zpl = (ui.p.profile || {}).language === "zpl", other = zpl ? "tspl" : "zpl";
  const btn = button("Попробовать " + (zpl ? "TSPL" : "ZPL"), "", async () => {
    const f = Object.assign({}, ui.p.profile, { language: other });
    const r = await call("/api/profile", { key: ui.p.Key, profile: f });
    profileStored(ui, r.profile);
    showLangHint(ui);
    await testLabel(ui);
  }, ui.line);
  ui.hintBox.replaceChildren(h("div", { class: "lang-hint" },
    h("span", { text: "Этикетка не вышла? Этот принтер печатает только на языке, выбранном в нём." }), btn));
}

let soon = 0;
function refreshSoon() { clearTimeout(soon); soon = setTimeout(refresh, 300); }

function renderJobs(s) {
  const jobs = (s.agent && s.agent.recentJobs) || [];
  if (sigs.jobs === sig(jobs)) return;
  sigs.jobs = sig(jobs);
  const box = $("jobs");
  if (!jobs.length) {
    box.replaceChildren(h("p", { class: "empty", text: "Заданий ещё не было. Отсканируйте код на терминале или напечатайте из кабинета." }));
    return;
  }
  box.replaceChildren(...jobs.map((j) => {
    const done = j.status === "done";
    const name = (j.name || "#" + j.id) + (j.id && j.name ? " · #" + j.id : "");
    return h("div", { class: "job" },
      tag("t", fmtTime(j.at)),
      h("span", { class: "n", text: name + " · " + bytes(j.bytes || 0), title: name }),
      tag("k", String(j.printerKey || "").replace(/^(spooler|tcp):/, "")),
      done ? tag("chip ok", "напечатано") : tag("chip bad err", j.message || "ошибка"));
  }));
}


function renderScales(s) {
  const list = s.scales || [], links = s.scaleLinks || {};
  show($("com-hint"), list.some((x) => x.kind === "serial"));
  show($("scales-empty"), !list.length);
  syncList($("scale-list"), scaleCards, list.map((x) => ({ x, link: links[x.key] || null })), (i) => i.x.key, scaleCard);
}

function scaleCard({ x, link }) {
  const line = kept(cardLines, x.key);
  const conn = h("p", { class: "conn" });
  const base = x.kind === "tcp" ? "сеть " + x.host + ":" + x.port : x.serial;
  const card = h("div", { class: "card scale", "data-key": x.key },
    h("div", { class: "item-head" }, h("h3", { text: x.name }),
      x.model && tag("badge", x.model),
      tag("badge", x.kind === "tcp" ? "сеть" : "COM")),
    conn);
  let check;
  if (x.driver) {
    const w = { kg: h("span", { class: "kg dim" }), chip: h("span", { class: "chip wait" }), err: h("p", { class: "reason" }), conn, base };
    card.append(h("div", { class: "weight" }, w.kg, w.chip), w.err);
    card.weight = w;
    drawWeight(x.key, w);
  } else if (x.link) {
    conn.textContent = base + (link && link.protocol ? " · " + link.protocol : "");
    const st = (link && link.state) || "idle";
    add(card, h("div", { class: "weight" }, tag("by-cabinet", "вес читает кабинет"),
      h("span", { class: "chip " + (st === "active" ? "ok" : st === "offline" ? "bad" : "wait"),
        text: st === "active" ? "у кабинета" : st === "offline" ? "нет связи" : "ждут кабинет" })),
      st === "offline" && link.error && h("p", { class: "reason", text: link.error }));
  } else {
    conn.textContent = base;
    check = button("Проверить связь", "", async () => {
      await call("/api/scales", { action: "check", key: x.key });
      say(line, "Порт весов «" + x.name + "» отвечает");
    }, line);
    card.append(h("p", { class: "reason", text: "Вес с этих весов не читается: добавьте их заново и выберите модель." }));
  }
  return add(card, h("div", { class: "actions" }, check, removeButton("Удалить весы «" + x.name + "»?",
    "Кабинет и ТСД больше не получат с них вес.", line, "/api/scales", x.key, "scales-msg", "Весы «" + x.name + "» удалены")), line);
}

// «Удалить» on a card asks first; the tab's line tells it is done.
const removeButton = (title, text, line, path, key, msg, done) => button("Удалить", "danger", () => ask(title, text, "Удалить", line, async () => {
  await call(path, { action: "remove", key });
  say($(msg), done);
  await refresh();
}));

function kilograms(g) {
  const t = (Math.abs(g) / 1000).toFixed(3).replace(".", ",");
  return (g < 0 ? "−" : "") + t;
}

// The scale's last event; "connecting" while the stream reconnects.
function drawWeight(key, w) {
  const es = streams.get(key), e = lastEvent.get(key);
  const reconnecting = es && es.readyState === EventSource.CONNECTING && es.seen;
  const r = e && e.reading;
  let chip = "подключение…", cls = "wait";
  if (!reconnecting && e) {
    if (e.state === "offline") { chip = "нет связи"; cls = "bad"; }
    else if (e.state === "online" && r) {
      if (r.overload) { chip = "перегруз"; cls = "bad"; }
      else if (r.stable) { chip = "стабильно"; cls = "ok"; }
      else chip = "взвешивание";
    }
  }
  w.kg.replaceChildren(r ? kilograms(r.weight) : "—", h("small", { text: "кг" }));
  w.kg.className = "kg" + (!r || reconnecting || !e || e.state !== "online" || r.overload ? " dim" : "");
  w.chip.textContent = chip;
  w.chip.className = "chip " + cls;
  showText(w.err, !reconnecting && e && e.state === "offline" ? e.error || "" : "");
  w.conn.textContent = w.base + (e && e.about ? " · " + e.about : "");
}

function redrawWeight(key) {
  const c = scaleCards.get(key);
  if (c && c.el.weight) drawWeight(key, c.el.weight);
}

function closeStream(key) {
  const es = streams.get(key);
  if (es) { es.close(); streams.delete(key); }
  lastEvent.delete(key);
}

// Streams open only while the scales tab shows in a visible tab.
function syncStreams() {
  const want = new Set();
  if (state && tab === "scales" && document.visibilityState === "visible")
    for (const x of state.scales || []) if (x.driver) want.add(x.key);
  for (const key of [...streams.keys()]) if (!want.has(key)) closeStream(key);
  for (const key of want) if (!streams.has(key)) openStream(key);
}

function openStream(key) {
  const es = new EventSource("/api/scales/stream?key=" + encodeURIComponent(key));
  streams.set(key, es);
  es.onmessage = (m) => {
    es.seen = true;
    try { lastEvent.set(key, JSON.parse(m.data)); } catch { return; }
    redrawWeight(key);
  };
  es.onerror = () => {
    // Closed for good: the server refused; a later refresh may retry.
    if (es.readyState === EventSource.CLOSED && streams.get(key) === es) streams.delete(key);
    redrawWeight(key);
  };
}

// The add form follows "scaleModels": each kind where the model has it.
function renderScaleForm(s) {
  const models = s.scaleModels || [], ports = s.serialPorts || [];
  const sel = $("scale-model"), ser = $("scale-serial");
  if (refill(sel, "models", models.map((m) => [m.id, m.title]))) modelChanged(true);
  if (refill(ser, "ports", ports.map((p) => [p, p])) && !ports.length)
    ser.replaceChildren(h("option", { value: "", text: "нет COM-портов", disabled: true }));
}

// Refills a list not in use when its items changed; the choice stays where it can.
function refill(sel, name, items) {
  if (sigs[name] === sig(items) || focused(sel)) return false;
  sigs[name] = sig(items);
  const keep = sel.value;
  sel.replaceChildren(...options(items));
  if (items.some(([v]) => v === keep)) sel.value = keep;
  return true;
}

let scaleKind = "tcp";
function currentModel() { return ((state && state.scaleModels) || []).find((m) => m.id === $("scale-model").value); }

function modelChanged(keepPort) {
  const m = currentModel();
  showText($("scale-hint"), (m && m.hint) || "");
  if (!m) return;
  const port = $("scale-form").elements.port;
  if (!keepPort || !port.value) port.value = m.tcpPort || "";
  setScaleKind(scaleKind === "tcp" ? (m.network ? "tcp" : "serial") : (m.serial ? "serial" : "tcp"));
}

function setScaleKind(kind) {
  const m = currentModel() || { network: true, serial: true };
  scaleKind = kind;
  for (const b of $("scale-kind").querySelectorAll("button")) {
    const k = b.dataset.kind;
    b.disabled = k === "tcp" ? !m.network : !m.serial;
    b.setAttribute("aria-checked", String(k === kind));
  }
  show($("scale-net"), kind === "tcp");
  show($("scale-com"), kind === "serial");
}


let station = null, stationTimer = 0, stationAsked = 0, stationBusy = 0;
// A read waits for the answer in flight; only the latest answer is drawn.
async function loadStation(body) {
  if (!body && stationBusy) return;
  const n = ++stationAsked;
  stationBusy++;
  try {
    const st = await call("/api/station-lan", body || {});
    if (n === stationAsked) { station = st; renderStation(); }
  } catch (e) {
    if (!body) { if (n === stationAsked) show($("station"), false); return; }
    if (station) renderStation();
    say($("station-msg"), e.message, false);
  } finally {
    stationBusy--;
  }
}

function stationLine(st) {
  const open = st.enabled && st.port;
  const addrs = st.addresses || [];
  if (open && !addrs.length) return "У компьютера нет адреса в локальной сети, и ТСД его не найдёт. Подключите компьютер к той же сети, что и ТСД.";
  if (open && !st.linked) return "Сначала подключите этот компьютер к кабинету на вкладке «Настройки»: ТСД находит компьютер через кабинет.";
  if (open && !st.reported) return "Мостин сообщает кабинету адрес этого компьютера. Пока кабинет его не знает, ТСД компьютер не найдёт." + (st.firewall ? "" : words.firewallAsk);
  if (open) return "ТСД найдёт этот компьютер в списке мест: адрес " + addrs[0] + ", порт " + st.port + ". " +
    (st.firewall ? words.firewallPasses : words.firewallAsk.trim() +
      (st.firewallSupported ? " Если ТСД всё равно не подключается, нажмите «Разрешить в брандмауэре»." : ""));
  if (st.enabled && !st.port && !st.error) return "Включится при следующем запуске Мостина.";
  if (!st.enabled && st.port) return "Новые ТСД не подключатся. Уже подключённые доработают до перезапуска Мостина.";
  return "";
}

function renderStation() {
  const st = station;
  show($("station"), true);
  const sw = $("station-switch");
  if (!focused(sw)) sw.checked = !!st.enabled;
  put("station-state", stationLine(st));
  const fw = $("station-fw");
  // Where the program cannot set the rule, the line above says what to do.
  show(fw, !!(st.firewallSupported && st.enabled && st.port && !st.firewall));
  if (st.error) say($("station-msg"), st.error, false);
  clearTimeout(stationTimer);
  if (st.enabled && st.port && st.linked && !st.reported) stationTimer = setTimeout(() => loadStation(), 3000);
}


const scan = { kind: "", view: null, timer: 0, el: null, added: new Set() };

function scanPanel() {
  if (scan.el) return scan.el;
  const el = h("div", { class: "card scan", id: "scan" });
  el.head = h("h3");
  el.button = button("", "", () => {
    if (scan.view && scan.view.running) act(el.button, el.msg, async () => setScanView(await call("/api/scan", { action: "stop" })));
    else startScan(scan.kind);
  });
  el.bar = h("i");
  el.barBox = h("div", { class: "bar" }, el.bar);
  for (const k of ["warn", "hints", "rows", "more"]) el[k] = h("div");
  el.foot = h("p", { class: "scan-foot" });
  el.msg = h("p", { class: "msg" });
  const close = button("✕", "icon", closeScan);
  close.title = "Закрыть";
  el.append(h("div", { class: "scan-head" }, el.head, h("div", { class: "row" }, el.button, close)), el.barBox, el.warn, el.hints, el.rows, el.more, el.foot, el.msg);
  scan.el = el;
  return el;
}

function closeScan() {
  clearTimeout(scan.timer);
  if (scan.el) scan.el.remove();
  scan.kind = "";
  scan.view = null;
}

function placeScan(kind) {
  const el = scanPanel();
  if (scan.kind !== kind) {
    scan.kind = kind;
    scan.view = null;
    scanRows.clear();
    el.rows.replaceChildren();
  }
  $("slot-" + kind).append(el);
  return el;
}

const scanTitle = (kind) => kind === "scales" ? "Поиск весов в сети" : "Поиск принтеров в сети";

// "Найти в сети": printers warn first; the rest start at once.
function findInNetwork(kind) {
  const running = scan.view && scan.view.running;
  const shown = scan.el && scan.el.isConnected && scan.kind === kind && scan.view && scan.view.result;
  if (kind === "scales" || running || shown) { startScan(kind); return; }
  const el = placeScan(kind);
  el.head.textContent = scanTitle(kind);
  show(el.button, false);
  show(el.barBox, false);
  for (const k of ["hints", "more", "rows", "foot"]) el[k].replaceChildren();
  const go = button("Искать", "primary", () => startScan(kind));
  const manual = button("Добавить вручную", "", () => { closeScan(); openNetForm(); });
  el.warn.replaceChildren(h("p", { class: "warn", text: "Поиск может напечатать лишнюю этикетку" }), h("div", { class: "row" }, go, manual));
}

async function startScan(kind) {
  const el = placeScan(kind);
  el.warn.replaceChildren();
  try {
    const v = await call("/api/scan", { action: "start", kind });
    scan.added.clear();
    setScanView(v);
  } catch (e) {
    if (!scan.view) { el.head.textContent = scanTitle(kind); show(el.button, true); el.button.textContent = "Искать снова"; }
    say(el.msg, e.message, false);
  }
}

function pollScan() {
  clearTimeout(scan.timer);
  scan.timer = setTimeout(async () => {
    if (!scan.view || !scan.view.running) return;
    try {
      const r = await fetch("/api/scan", { cache: "no-store" });
      if (r.ok) setScanView(await r.json());
      else pollScan();
    } catch { pollScan(); }
  }, SCAN_POLL_MS);
}

function setScanView(v) {
  if (!scan.el || !scan.kind) return;
  scan.view = v;
  if (v.running) pollScan();
  if (sigs.scan === sig([v, [...scan.added]])) return;
  sigs.scan = sig([v, [...scan.added]]);
  drawScan(v);
}

function drawScan(v) {
  const el = scan.el, kind = scan.kind, res = v.result || { networks: [], devices: [], silent: [] };
  const nets = res.networks || [], devs = res.devices || [], silent = kind === "printers" ? res.silent || [] : [];
  const found = devs.length + silent.length;
  el.head.textContent = v.running ? "Ищем в сети " + nets.map((n) => n.range).join(", ") + "…"
    : res.intercepted ? "Поиск не сработал" : !nets.length ? "Сеть не найдена"
    : found ? "Найдено: " + found : "В сети ничего не нашли";
  show(el.button, true);
  el.button.textContent = v.running ? "Остановить" : "Искать снова";
  show(el.barBox, !!v.running);
  el.bar.style.width = Math.round(((SCAN_SECONDS - (v.remaining || 0)) / SCAN_SECONDS) * 100) + "%";
  el.hints.replaceChildren(...scanHints(v, res, nets, found));
  el.more.replaceChildren(...(!v.running && v.result ? [manualLink()] : []));
  const items = devs.map((d) => ({ d, kind }))
    .concat(silent.map((host) => ({ d: { host, port: 9100, model: "", possible: true }, kind })));
  for (const it of items) it.added = scan.added.has(it.d.host + ":" + it.d.port);
  syncList(el.rows, scanRows, items, (it) => it.d.host + ":" + it.d.port, deviceRow);
  const foot = [v.running ? "Осталось около " + (v.remaining || 0) + " с."
    : nets.length ? "Проверили: " + nets.map((n) => (n.name ? n.name + " " : "") + n.range).join(", ") + "." : ""];
  if (kind === "scales") foot.push("Весы только спросили о версии и состоянии, настройки весов не менялись.");
  if (!v.running && v.result && !res.complete) foot.push("Проверено не всё: поиск остановлен или не успел за " + SCAN_SECONDS + " секунд.");
  el.foot.textContent = foot.filter(Boolean).join(" ");
}

function scanHints(v, res, nets, found) {
  const out = [], scales = scan.kind === "scales", done = !v.running && v.result;
  const note = (text, cls = "note") => out.push(h("p", { class: cls, text }));
  if (res.intercepted) note("Похоже, VPN перехватывает локальную сеть: на проверочный адрес, где устройства нет, пришёл ответ. Выключите VPN или режим TUN и повторите поиск.", "note bad");
  if (done && !nets.length) note("Компьютер не подключён к локальной сети: подключите его к сети, где " + (scales ? "весы." : "принтер."));
  if (done && nets.length && !found && !res.intercepted) note(scales
    ? "Проверьте, что весы включены и в той же сети. У MERTECH включите обмен по Ethernet, у Масса-К проверьте адрес и порт в сетевых настройках весов."
    : "Проверьте, что принтер включён и в той же сети, что и компьютер.");
  for (const n of nets) if (n.whole) note("Сеть этого компьютера большая: " + n.whole + ". Проверили только соседние адреса " + n.range + ". Нет нужного — добавьте его вручную.");
  return out;
}

function manualLink() {
  return h("p", { class: "hint" }, "Нет в списке? ", h("button", { class: "linkbtn", type: "button", text: "Добавить вручную",
    onclick: () => { const k = scan.kind; closeScan(); if (k === "scales") openScaleForm(); else openNetForm(); } }));
}

const guessDpi = (model) => { const m = /(?:^|\D)(203|300|600)(?:\D|$)/.exec(model || ""); return m ? +m[1] : 0; };

// A system queue is known by its address alone (port 0: any port).
const place = (d) => d.port ? d.host + ":" + d.port : d.host;

function deviceRow(it) {
  const d = it.d, printers = it.kind === "printers";
  const title = d.possible ? "Устройство с портом 9100, возможно, принтер" : d.model || (printers ? "Принтер, модель не определена" : "Весы");
  const detail = d.windows ? words.inSystem : d.possible ? "модель не определена" : d.detail || "";
  const row = h("div", { class: "dev" },
    h("div", null, h("strong", { text: title }), h("div", { class: "place", text: place(d) + (detail ? " · " + detail : "") })));
  const done = d.windows ? words.alreadyInSystem : d.known || it.added ? (printers ? "Уже добавлен" : "Уже добавлены") : "";
  const action = button(done || "Добавить", done ? "" : "primary", () => addFound(it, lang, res), scan.el.msg);
  action.disabled = !!done;
  row.append(action);
  const dpi = guessDpi(d.model);
  const choose = printers && !d.known && !d.windows && !it.added && (!d.model || d.possible || (d.language && !dpi));
  let lang, res;
  if (choose) {
    lang = h("select", null, options(LANGS));
    lang.value = d.language || "tspl";
    res = h("select", null, options(["203", "300", "600"].map((v) => [v, v + " dpi"])));
    res.value = String(dpi || 203);
    row.append(h("div", { class: "choice" },
      h("p", { text: "Модель не определилась: выберите язык и разрешение, как на наклейке принтера." }),
      h("label", null, "Язык", lang), h("label", null, "Разрешение", res)));
  }
  return row;
}

async function addFound(it, lang, res) {
  const d = it.d;
  if (it.kind === "scales") {
    await call("/api/scales", { action: "add", name: d.model, driver: d.driver, kind: "tcp", host: d.host, port: d.port });
    say(scan.el.msg, "Весы добавлены");
  } else {
    await call("/api/network", { action: "add", ask: true, name: d.possible ? "" : d.model || "", host: d.host, port: d.port });
    if (lang) {
      await call("/api/profile", { key: "tcp:" + d.host + ":" + d.port, profile: {
        language: lang.value, dpi: +res.value, darkness: 8, speed: 4, gapMm: 2, direction: 1,
        offsetXMm: 0, offsetYMm: 0, labelWidthMm: 58, labelHeightMm: 30 } });
    }
    say(scan.el.msg, "Сетевой принтер добавлен");
  }
  scan.added.add(d.host + ":" + d.port);
  sigs.scan = "";
  setScanView(scan.view);
  await refresh();
}


function toggleForm(form, toggle, open, field) {
  show($(form), open);
  $(toggle).setAttribute("aria-expanded", String(open));
  if (open) $(form).elements[field].focus();
}
const openNetForm = () => toggleForm("net-form", "toggle-net", true, "host");
const openScaleForm = () => toggleForm("scale-form", "toggle-scale-form", true, "name");

async function addNetworkPrinter(ev) {
  ev.preventDefault();
  const f = ev.target, b = f.querySelector("[type=submit]");
  await act(b, $("net-msg"), async () => {
    await call("/api/network", { action: "add", ask: true, name: f.elements.name.value.trim(), host: f.elements.host.value.trim(),
      port: parseInt(f.elements.port.value, 10) || 0 });
    f.reset();
    toggleForm("net-form", "toggle-net", false);
    say($("printers-msg"), "Сетевой принтер добавлен");
    await refresh();
  });
}

async function addScale(ev) {
  ev.preventDefault();
  const f = ev.target, b = f.querySelector("[type=submit]");
  await act(b, $("scale-form-msg"), async () => {
    await call("/api/scales", { action: "add", name: f.elements.name.value.trim(), driver: f.elements.driver.value, kind: scaleKind,
      host: scaleKind === "tcp" ? f.elements.host.value.trim() : "", port: scaleKind === "tcp" ? parseInt(f.elements.port.value, 10) || 0 : 0,
      serial: scaleKind === "serial" ? f.elements.serial.value : "" });
    f.elements.name.value = "";
    f.elements.host.value = "";
    toggleForm("scale-form", "toggle-scale-form", false);
    say($("scales-msg"), "Весы добавлены");
    await refresh();
  });
}


function renderSettings(s) {
  renderCabinet(s);
  renderCryptoPro(s.cryptoPro || {});
  renderProgram(s);
}

function renderCabinet(s) {
  const a = s.agent || {};
  const view = [s.connected, s.companyName, s.companyInn, s.server, s.linkedBy, a.lastPollAt, a.lastError, s.revoked, s.cabinetPage];
  if (sigs.cabinet === sig(view)) return;
  sigs.cabinet = sig(view);
  show($("cab-linked"), !!s.connected);
  show($("cab-unlinked"), !s.connected);
  if (s.connected) {
    put("cab-company", (s.companyName || "Кабинет подключён") + (s.companyInn ? ", ИНН " + s.companyInn : ""));
    put("cab-line", s.server + " · опрос " + fmtTime(a.lastPollAt) + (s.linkedBy ? " · подключил " + s.linkedBy : ""));
    showText($("cab-error"), a.lastError || "");
  } else {
    const r = s.revoked;
    const note = r ? "Этот компьютер отключили в кабинете" + (r.companyName ? ": " + r.companyName : "") + (r.at ? ", " + fmtRevokedAt(r.at) : "") + ". Мостин не подключится сам." : "";
    showText($("cab-revoked"), note);
    if (s.cabinetPage) $("cab-open").href = s.cabinetPage;
  }
}

let codePreviewed = "";
async function checkCode(ev) {
  ev.preventDefault();
  const code = $("code").value.trim();
  await act($("code-check"), $("cab-msg"), async () => {
    show($("code-preview"), false);
    if (!code) throw new Error("Введите код подключения из кабинета");
    const p = await call("/api/connect/preview", { code });
    codePreviewed = code;
    put("pv-company", p.companyName || "—");
    put("pv-inn", p.companyInn || "—");
    showText($("pv-email"), p.userEmail || "");
    show($("pv-email-t"), !!p.userEmail);
    put("pv-server", (p.environment === "production" ? "" : "Тестовый сервер · ") + p.server);
    say($("cab-msg"), "");
    show($("code-preview"), true);
  });
}

async function connectByCode() {
  const r = await call("/api/connect", { code: codePreviewed });
  resetCode();
  say($("cab-msg"), "Подключено к кабинету " + (r.companyName || ""));
  await refresh();
}

function resetCode() {
  codePreviewed = "";
  $("code").value = "";
  show($("code-preview"), false);
  show($("code-form"), false);
  $("cab-code-toggle").setAttribute("aria-expanded", "false");
}

let asked = null;
// Asks in the page's dialog; on yes runs fn, its failure told on line.
function ask(title, text, yes, line, fn) {
  put("ask-title", title);
  put("ask-text", text);
  put("ask-yes", yes);
  asked = { line, fn };
  $("ask").showModal();
}

function askDisconnect() {
  ask("Отключить Мостин от " + ((state || {}).companyName || "кабинета") + "?",
    "Мостин перестанет печатать этикетки из кабинета. Запись этого компьютера на сервере будет отозвана.", "Отключить", $("cab-msg"), async () => {
      const r = await call("/api/disconnect");
      if (r.revokedOnServer) say($("cab-msg"), "Мостин отключён от кабинета");
      else say($("cab-msg"), "Нет связи с сервером: Мостин отключён здесь, а компьютер остался в кабинете. Удалите его в «Устройствах».", false);
      await refresh();
    });
}

function renderCryptoPro(c) {
  const on = !!(c.supported && c.installed);
  show($("cryptopro"), on);
  if (!on) return;
  $("cp-dot").className = "dot " + (c.trusted ? "on" : "");
  put("cp-text", c.trusted ? "Сайт и кабинет Зенвира в доверенных узлах КриптоПро" : "Сайта и кабинета Зенвира нет в доверенных узлах КриптоПро");
  show($("cp-trust"), !c.trusted);
  show($("cp-untrust"), !!(c.trusted && c.added));
}

async function cryptoPro(path, done) {
  renderCryptoPro(await call(path));
  say($("cp-msg"), done);
}

const pending = { autostart: false, shortcut: false };
function renderProgram(s) {
  put("autostart-label", words.autostartSwitch);
  if (!pending.autostart) $("autostart").checked = !!s.autostart;
  const sc = s.shortcut || {};
  show($("shortcut-row"), !!sc.supported);
  if (!pending.shortcut) $("shortcut").checked = !!sc.exists;
  const dev = $("device-line");
  if (sigs.device !== s.deviceName + "\n" + s.deviceId) {
    sigs.device = s.deviceName + "\n" + s.deviceId;
    dev.replaceChildren("Компьютер ", h("b", { text: s.deviceName }), ", идентификатор ", h("b", { text: s.deviceId }),
      "; под этим именем принтеры и весы видны в кабинете.");
  }
  put("config-path", "Настройки: " + s.configPath);
  renderReleases(s);
}

function releaseBlock(r, title) {
  return h("div", { class: "release" }, h("h4", { text: title }), h("ul", null, (r.notes || []).map((n) => h("li", { text: n }))));
}

// Drawn once per version.
function renderReleases(s) {
  const list = s.releases || [];
  if (releasesFor === s.version + ":" + list.length) return;
  releasesFor = s.version + ":" + list.length;
  const box = $("releases");
  box.replaceChildren();
  if (!list.length) return;
  const cur = list.find((r) => r.version === s.version) || list[0];
  const older = list.filter((r) => r !== cur);
  add(box, h("h3", { class: "sub", text: "Что нового" }),
    releaseBlock(cur, "Что нового в версии " + cur.version + " от " + cur.date),
    older.length > 0 && h("details", null, h("summary", { text: "Предыдущие версии" }),
      older.map((r) => releaseBlock(r, "Версия " + r.version + " от " + r.date))));
}

async function toggleAutostart() {
  const sw = $("autostart"), on = sw.checked;
  pending.autostart = true;
  await act(sw, $("program-msg"), async () => {
    try {
      await call("/api/autostart", { enabled: on });
      say($("program-msg"), on ? words.autostartOn : "Автозапуск выключен");
    } catch (e) { sw.checked = !on; throw e; }
  });
  pending.autostart = false;
}

async function shortcutAction(action, sw, line) {
  pending.shortcut = true;
  await act(sw, line, async () => {
    try {
      await call("/api/shortcut", { action });
      if (action === "create") say(line, "Ярлык на рабочем столе создан");
      else if (action === "remove") say(line, "Ярлык убран");
      show($("shortcut-offer"), false);
    } catch (e) { if (sw && sw.type === "checkbox") sw.checked = !sw.checked; throw e; }
  });
  pending.shortcut = false;
  refreshSoon();
}

let logLoading = false;
async function loadLog() {
  if (logLoading) return;
  logLoading = true;
  try {
    const r = await fetch("/api/log", { cache: "no-store" });
    if (!r.ok) return;
    const text = await r.text(), pre = $("log");
    if (pre.textContent !== text) {
      pre.textContent = text;
      pre.scrollTop = pre.scrollHeight;
    }
  } catch { /* the banner tells */ } finally {
    logLoading = false;
  }
}


function wire() {
  on("tabs", (e) => { const b = e.target.closest("button[data-tab]"); if (b) showTab(b.dataset.tab); });
  document.addEventListener("click", (e) => {
    const a = e.target.closest("[data-goto]");
    if (a) { e.preventDefault(); showTab(a.dataset.goto); }
  });
  window.addEventListener("resize", () => placeIndicator(true));
  document.addEventListener("visibilitychange", syncStreams);

  on("sc-create", (e) => shortcutAction("create", e.currentTarget, $("sc-msg")));
  on("sc-dismiss", (e) => shortcutAction("dismiss", e.currentTarget, $("sc-msg")));

  onAct("refresh-printers", "printers-msg", async () => {
    await call("/api/refresh");
    await refresh();
    say($("printers-msg"), "Список принтеров обновлён");
  });
  for (const [form, toggle, field, submit] of [["net-form", "toggle-net", "host", addNetworkPrinter], ["scale-form", "toggle-scale-form", "name", addScale]]) {
    on(toggle, () => toggleForm(form, toggle, $(form).hidden, field));
    on(form, submit, "submit");
    $(form).querySelector("[data-cancel]").addEventListener("click", () => toggleForm(form, toggle, false));
  }
  on("scan-printers", () => findInNetwork("printers"));
  on("toggle-ordinary", () => { showOrdinary = !showOrdinary; if (state) renderPrinters(state); });

  on("scale-model", () => modelChanged(false), "change");
  on("scale-kind", (e) => { const b = e.target.closest("button[data-kind]"); if (b && !b.disabled) setScaleKind(b.dataset.kind); });
  on("scan-scales", () => findInNetwork("scales"));

  on("station-switch", (e) => loadStation({ enabled: e.currentTarget.checked }), "change");
  on("station-fw", (e) => {
    const b = e.currentTarget, label = b.textContent;
    b.textContent = words.firewallWait;
    act(b, $("station-msg"), async () => {
      station = await call("/api/station-lan/firewall");
      renderStation();
      say($("station-msg"), "Правило брандмауэра поставлено: ТСД из локальной сети могут подключаться.");
    }).finally(() => { b.textContent = label; });
  });

  on("cab-code-toggle", () => toggleForm("code-form", "cab-code-toggle", $("code-form").hidden, "code"));
  // Enter only checks the code; connecting needs the button.
  on("code-form", checkCode, "submit");
  on("code", () => { if (codePreviewed) { codePreviewed = ""; show($("code-preview"), false); } }, "input");
  on("code-cancel", resetCode);
  onAct("code-connect", "cab-msg", connectByCode);
  on("cab-disconnect", askDisconnect);
  on("ask-no", () => $("ask").close());
  on("ask-yes", (e) => act(e.currentTarget, asked.line, async () => {
    try { await asked.fn(); } finally { $("ask").close(); }
  }));

  onAct("cp-trust", "cp-msg", () => cryptoPro("/api/cryptopro/trust",
    "Сайт и кабинет Зенвира добавлены в доверенные узлы. Если при подписи окно плагина всё же появится, перезапустите браузер."));
  onAct("cp-untrust", "cp-msg", () => cryptoPro("/api/cryptopro/untrust",
    "Убрано. Сам Мостин их больше не добавит, при подписи плагин снова будет спрашивать."));

  on("autostart", toggleAutostart, "change");
  on("shortcut", (e) => shortcutAction(e.currentTarget.checked ? "create" : "remove", e.currentTarget, $("program-msg")), "change");
  onAct("update", "program-msg", async () => say($("program-msg"), (await call("/api/update")).message));
  onAct("support-send", "support-msg", async () => {
    const r = await call("/api/support", { comment: $("support-comment").value });
    $("support-comment").value = "";
    say($("support-msg"), r.message);
  });
}

wire();
refresh();
loadStation();
setInterval(refresh, REFRESH_MS);
})();
