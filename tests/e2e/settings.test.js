// The settings tab and the station section. The log, the status and the
// platform's words come from the running program. FIXTURES (marked below)
// stand in for answers this tree does not serve yet — the station, CryptoPro,
// autostart, the desktop shortcut, updates, support and release notes — in
// the shapes their endpoints define.
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { Program, browser, openPage, refreshes } = require("./lib/rig");

let program, b;

before(async () => {
  program = await Program.start({ server: "http://127.0.0.1:1", secretToken: "s", companyName: "ООО «Ромашка»", deviceName: "КАССА-1" });
  b = await browser();
});
after(async () => {
  await b?.close();
  await program?.stop();
});

// FIXTURE (status): CryptoPro installed, the shortcut offered, release notes.
function richStatus(page, change) {
  return page.route("**/api/status", async (route) => {
    const r = await route.fetch();
    const s = await r.json();
    s.cryptoPro = { supported: true, installed: true, trusted: false, added: false, declined: false };
    s.shortcut = { supported: true, exists: false, offer: true };
    s.releases = [
      { version: "1.4.0", date: "01.09.2026", notes: ["Старое."] },
      { version: s.version, date: "21.11.2026", notes: ["Страница настроек целиком.", "<b>не жирный</b>"] },
    ];
    if (change) change(s);
    await route.fulfill({ response: r, json: s });
  });
}

// FIXTURE (actions): the endpoints of other parts, answered as defined.
async function fakeActions(page, calls) {
  const answers = {
    "/api/autostart": { ok: true },
    "/api/shortcut": { ok: true },
    "/api/update": { ok: true, message: "Установлена последняя версия" },
    "/api/support": { ok: true, message: "Журнал отправлен, номер обращения 42" },
    "/api/cryptopro/trust": { supported: true, installed: true, trusted: true, added: true, declined: false },
  };
  for (const [path, json] of Object.entries(answers))
    await page.route("**" + path, (route) => { calls.push([path, route.request().postDataJSON()]); return route.fulfill({ json }); });
}

test("the settings tab: program switches, updates, support, release notes, the log", async () => {
  const calls = [];
  const page = await openPage(b, program, { before: async (p) => { await richStatus(p); await fakeActions(p, calls); } });
  await page.click('[data-tab="settings"]');
  const words = (await program.api("GET", "/api/status")).body.texts;

  assert.equal(await page.textContent("#cab-company"), "ООО «Ромашка»");
  assert.equal(await page.textContent("#device-line"), `Компьютер КАССА-1, идентификатор ${program.config().deviceId}; под этим именем принтеры и весы видны в кабинете.`);
  assert.equal(await page.textContent("#config-path"), "Настройки: " + program.settings + "/config.json");

  await page.click("label:has(#autostart)");
  await page.waitForFunction(() => document.getElementById("program-msg").textContent !== "");
  assert.equal(await page.textContent("#program-msg"), words.autostartOn);
  assert.deepEqual(calls.at(-1), ["/api/autostart", { enabled: true }]);

  await page.click("#update");
  await page.waitForFunction(() => document.getElementById("program-msg").textContent === "Установлена последняя версия");

  await page.fill("#support-comment", "не печатает");
  await page.click("#support-send");
  await page.waitForFunction(() => document.getElementById("support-msg").textContent === "Журнал отправлен, номер обращения 42");
  assert.equal(await page.inputValue("#support-comment"), "");
  assert.deepEqual(calls.at(-1), ["/api/support", { comment: "не печатает" }]);

  // The running version's notes first, the older ones folded; notes are text.
  const version = (await program.api("GET", "/api/status")).body.version;
  assert.equal(await page.textContent("#releases .release h4 >> nth=0"), `Что нового в версии ${version} от 21.11.2026`);
  assert.equal(await page.textContent("#releases summary"), "Предыдущие версии");
  assert.equal(await page.locator("#releases b").count(), 0);

  // The shortcut offer above the tabs.
  await page.click("#sc-dismiss");
  await page.waitForSelector("#shortcut-offer", { state: "hidden" });
  assert.deepEqual(calls.find((c) => c[0] === "/api/shortcut"), ["/api/shortcut", { action: "dismiss" }]);

  // CryptoPro: not trusted yet, then added.
  assert.equal(await page.textContent("#cp-text"), "Сайта и кабинета Rizozid нет в доверенных узлах КриптоПро");
  await page.click("#cp-trust");
  await page.waitForFunction(() => document.getElementById("cp-text").textContent === "Сайт и кабинет Rizozid в доверенных узлах КриптоПро");
  assert.ok(await page.isVisible("#cp-untrust"));

  // The log is the program's own, scrolled to its end.
  await page.waitForFunction(() => document.getElementById("log").textContent.includes("страница настроек"));
  assert.ok(await page.evaluate(() => { const l = document.getElementById("log"); return l.scrollTop + l.clientHeight >= l.scrollHeight - 2; }));
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("a failed switch flips back and says why", async () => {
  const page = await openPage(b, program, { before: (p) => richStatus(p, (s) => { s.shortcut = { supported: true, exists: false, offer: false }; }) });
  await page.click('[data-tab="settings"]');
  // The real program: no shortcut on this system.
  await page.click("label:has(#shortcut)");
  await page.waitForFunction(() => document.getElementById("program-msg").textContent !== "");
  assert.equal(await page.textContent("#program-msg"), "ярлык есть только в Windows");
  assert.equal(await page.isChecked("#shortcut"), false);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

// FIXTURE (station): "/api/station-lan" answers the station state.
const STATES = [
  [{ enabled: true, port: 48443, addresses: [], linked: true, reported: false, firewall: false },
    "У компьютера нет адреса в локальной сети, и ТСД его не найдёт. Подключите компьютер к той же сети, что и ТСД."],
  [{ enabled: true, port: 48443, addresses: ["192.168.1.5"], linked: false, reported: false, firewall: false },
    "Сначала подключите этот компьютер к кабинету на вкладке «Настройки»: ТСД находит компьютер через кабинет."],
  [{ enabled: true, port: 48443, addresses: ["192.168.1.5"], linked: true, reported: true, firewall: true },
    (w) => "ТСД найдёт этот компьютер в списке мест: адрес 192.168.1.5, порт 48443. " + w.firewallPasses],
  [{ enabled: true, port: 0, addresses: [], linked: true, reported: false, firewall: false }, "Включится при следующем запуске Dozoruv."],
  [{ enabled: false, port: 48443, addresses: ["192.168.1.5"], linked: true, reported: true, firewall: false },
    "Новые ТСД не подключатся. Уже подключённые доработают до перезапуска Dozoruv."],
];

test("the station section: its state lines, its switch, hidden when the station is not there", async () => {
  const words = (await program.api("GET", "/api/status")).body.texts;
  for (const [st, line] of STATES) {
    const sent = [];
    const page = await openPage(b, program, { hash: "#scales", before: (p) => p.route("**/api/station-lan", (route) => {
      sent.push(route.request().postDataJSON());
      return route.fulfill({ json: Object.assign({}, st, sent.length > 1 ? { enabled: sent.at(-1).enabled } : {}) });
    }) });
    await page.waitForSelector("#station:not([hidden])");
    assert.equal(await page.textContent("#station-state"), typeof line === "function" ? line(words) : line);
    assert.equal(await page.isVisible("#station-fw"), !!(st.enabled && st.port && !st.firewall));
    assert.deepEqual(sent[0], {});
    if (st === STATES[0][0]) {
      await page.click("label:has(#station-switch)");
      await page.waitForFunction(() => !document.getElementById("station-switch").checked);
      assert.deepEqual(sent.at(-1), { enabled: false });
    }
    await page.context().close();
  }
  // The real program has no station yet: the section stays hidden.
  const page = await openPage(b, program, { hash: "#scales" });
  await refreshes(page);
  assert.ok(await page.isHidden("#station"));
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("the firewall button waits for the system, then the rule is in place", async () => {
  const words = (await program.api("GET", "/api/status")).body.texts;
  const open = { enabled: true, port: 48443, addresses: ["192.168.1.5"], linked: true, reported: true, firewall: false };
  let release;
  const page = await openPage(b, program, { hash: "#scales", before: async (p) => {
    await p.route("**/api/station-lan", (route) => route.fulfill({ json: open }));
    // FIXTURE (station): the rule is confirmed once the test lets it.
    await p.route("**/api/station-lan/firewall", async (route) => {
      await new Promise((r) => { release = r; });
      await route.fulfill({ json: Object.assign({}, open, { firewall: true }) });
    });
  } });
  await page.waitForSelector("#station-fw:not([hidden])");
  await page.click("#station-fw");
  await page.waitForFunction((t) => document.getElementById("station-fw").textContent === t, words.firewallWait);
  assert.ok(await page.isDisabled("#station-fw"));
  release();
  await page.waitForSelector("#station-fw", { state: "hidden" });
  assert.equal(await page.textContent("#station-msg"), "Правило брандмауэра поставлено: ТСД из локальной сети могут подключаться.");
  assert.equal(await page.textContent("#station-state"), "ТСД найдёт этот компьютер в списке мест: адрес 192.168.1.5, порт 48443. " + words.firewallPasses);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});
