// The settings tab and the station section against the running program: the
// cabinet simulator, the update server, the program's own autostart and
// shortcut files in the test's home, its station. Faked answers (marked
// FIXTURE) remain only for states this machine cannot give.
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { programVersion, Program, Cabinet, UpdateServer, LocalNet, browser, openPage, refreshes, until, freePort } = require("./lib/rig");

let cabinet, updates, program, b;
const version = programVersion();

before(async () => {
  cabinet = await Cabinet.start();
  updates = await UpdateServer.start(version);
  program = await Program.start({ devServer: cabinet.url + "/", deviceName: "КАССА-1 <i>у окна</i>", manifestUrl: updates.url });
  const code = await cabinet.code({ companyName: "ООО «Ромашка»", companyInn: "7701234567" });
  assert.equal((await program.api("POST", "/api/connect", { code })).status, 200);
  b = await browser();
});
after(async () => {
  await b?.close();
  await program?.stop();
  await updates?.stop();
  await cabinet?.stop();
});

// FIXTURE (older release): the history compiled into the program has one
// release, so an older one (with markup in a note) comes from here.
function olderRelease(page) {
  return page.route("**/api/status", async (route) => {
    const r = await route.fetch();
    const s = await r.json();
    s.releases = s.releases.concat([{ version: "0.9.0", date: "01.09.2026", notes: ["<b>не жирный</b>"] }]);
    await route.fulfill({ response: r, json: s });
  });
}

// FIXTURE (CryptoPro): the plug-in is not installed on this machine (nor
// supported on Linux), so its state and the trust answer are faked.
async function cryptoProInstalled(page) {
  const state = { supported: true, installed: true, trusted: false, added: false, declined: false };
  await page.route("**/api/status", async (route) => {
    const r = await route.fetch();
    await route.fulfill({ response: r, json: Object.assign(await r.json(), { cryptoPro: state }) });
  });
  await page.route("**/api/cryptopro/trust", (route) =>
    route.fulfill({ json: Object.assign(state, { trusted: true, added: true }) }));
}

const entry = (p, ...rest) => path.join(p.home, ...rest, "zenvir-mostin.desktop");
const read = (file) => { try { return fs.readFileSync(file, "utf8"); } catch { return null; } };

test("the settings tab: program switches, updates, support, release notes, the log", async () => {
  const page = await openPage(b, program);
  await page.click('[data-tab="settings"]');
  const words = (await program.api("GET", "/api/status")).body.texts;

  assert.equal(await page.textContent("#cab-company"), "ООО «Ромашка», ИНН 7701234567");
  // Names are text, never markup.
  assert.equal(await page.textContent("#device-line"),
    `Компьютер КАССА-1 <i>у окна</i>, идентификатор ${program.config().deviceId}; под этим именем принтеры и весы видны в кабинете.`);
  assert.equal(await page.locator("#device-line i").count(), 0);
  assert.equal(await page.textContent("#config-path"), "Настройки: " + program.settings + "/config.json");

  // Autostart: the desktop session's entry in the test's own home.
  await page.click("label:has(#autostart)");
  await page.waitForFunction(() => document.getElementById("program-msg").textContent !== "");
  assert.equal(await page.textContent("#program-msg"), words.autostartOn);
  assert.match(read(entry(program, "config", "autostart")), /^X-ZenvirMostin=true$/m);
  assert.equal(program.config().autostart, true);

  // The update server offers the running version.
  await page.click("#update");
  await page.waitForFunction((t) => document.getElementById("program-msg").textContent === t, "У вас последняя версия " + version);

  // Support: the log goes to the linked cabinet.
  await page.fill("#support-comment", "не печатает");
  await page.click("#support-send");
  await page.waitForFunction(() => document.getElementById("support-msg").textContent !== "");
  assert.equal(await page.textContent("#support-msg"), "Журнал отправлен в поддержку в кабинет");
  assert.equal(await page.inputValue("#support-comment"), "");
  const issues = (await cabinet.get("/sim/devices/" + program.config().deviceId)).issues;
  assert.equal(issues.length, 1);
  assert.match(issues[0], /^Журнал .* с компьютера «КАССА-1 <i>у окна<\/i>/);

  // The history compiled into the program: the running version's notes and
  // nothing else when it holds no older release.
  const releases = (await program.api("GET", "/api/status")).body.releases;
  const release = releases.find((r) => r.version === version);
  assert.ok(release.notes.length > 0);
  const notes = await page.textContent("#releases");
  assert.ok(notes.startsWith(`Что нового${"Что нового в версии " + version + " от " + release.date}${release.notes.join("")}`), notes);
  assert.equal(await page.locator("#releases details").count(), releases.length > 1 ? 1 : 0);
  if (releases.length === 1) assert.equal(notes, `Что нового${"Что нового в версии " + version + " от " + release.date}${release.notes.join("")}`);

  // The shortcut offer above the tabs: declined once, never offered again.
  const desktop = entry(program, "Desktop");
  await page.click("#sc-dismiss");
  await page.waitForSelector("#shortcut-offer", { state: "hidden" });
  assert.equal(program.config().shortcutOffered, true);
  assert.equal(read(desktop), null);
  await refreshes(page);
  assert.ok(await page.isHidden("#shortcut-offer"));

  // The switch makes and removes the launcher.
  await page.click("label:has(#shortcut)");
  await page.waitForFunction(() => document.getElementById("program-msg").textContent === "Ярлык на рабочем столе создан");
  assert.match(read(desktop), /^X-ZenvirMostin=true$/m);
  assert.equal(fs.statSync(desktop).mode & 0o777, 0o755);
  await page.click("label:has(#shortcut)");
  await page.waitForFunction(() => document.getElementById("program-msg").textContent === "Ярлык убран");
  assert.equal(read(desktop), null);

  // The log is the program's own, scrolled to its end.
  await page.waitForFunction(() => document.getElementById("log").textContent.includes("страница настроек"));
  assert.ok(await page.evaluate(() => { const l = document.getElementById("log"); return l.scrollTop + l.clientHeight >= l.scrollHeight - 2; }));
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("older releases are folded, their notes are text", async () => {
  const page = await openPage(b, program, { before: olderRelease });
  await page.click('[data-tab="settings"]');
  assert.equal(await page.textContent("#releases .release h4 >> nth=0"), `Что нового в версии ${version} от ${(await program.api("GET", "/api/status")).body.releases[0].date}`);
  assert.equal(await page.textContent("#releases summary"), "Предыдущие версии");
  assert.equal(await page.textContent("#releases details .release h4"), "Версия 0.9.0 от 01.09.2026");
  assert.equal(await page.textContent("#releases details li"), "<b>не жирный</b>");
  assert.equal(await page.locator("#releases b").count(), 0);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("CryptoPro: not trusted yet, then added", async () => {
  const page = await openPage(b, program, { before: cryptoProInstalled });
  await page.click('[data-tab="settings"]');
  assert.equal(await page.textContent("#cp-text"), "Сайта и кабинета Зенвира нет в доверенных узлах КриптоПро");
  await page.click("#cp-trust");
  await page.waitForFunction(() => document.getElementById("cp-text").textContent === "Сайт и кабинет Зенвира в доверенных узлах КриптоПро");
  assert.equal(await page.textContent("#cp-msg"), "Сайт и кабинет Зенвира добавлены в доверенные узлы. Если при подписи окно плагина всё же появится, перезапустите браузер.");
  assert.ok(await page.isVisible("#cp-untrust"));
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("failures: a launcher the program did not write stays, the switch flips back; an unreachable update server is told", async () => {
  const foreign = "[Desktop Entry]\nType=Application\nName=Чужой\nExec=/bin/true\n";
  const lone = await Program.start({}, { prepare: (settings, home) => {
    fs.mkdirSync(path.join(home, "Desktop"));
    fs.writeFileSync(path.join(home, "Desktop", "zenvir-mostin.desktop"), foreign);
  } });
  try {
    const page = await openPage(b, lone);
    await page.click('[data-tab="settings"]');
    assert.ok(await page.isHidden("#shortcut-offer"));
    assert.equal(await page.isChecked("#shortcut"), true);
    await page.click("label:has(#shortcut)");
    await page.waitForFunction(() => document.getElementById("program-msg").textContent !== "");
    assert.equal(await page.textContent("#program-msg"),
      `файл ${entry(lone, "Desktop")} оставлен как есть: его записал не Мостин`);
    assert.equal(await page.isChecked("#shortcut"), true);
    assert.equal(read(entry(lone, "Desktop")), foreign);

    await page.click("#update");
    await page.waitForFunction(() => document.getElementById("program-msg").classList.contains("bad")
      && !document.getElementById("program-msg").textContent.startsWith("файл"));
    assert.ok(await page.isEnabled("#update"));
    assert.deepEqual(page.problems, []);
    await page.context().close();
  } finally {
    await lone.stop();
  }
});

test("the station: its real state, no firewall button where the program cannot set a rule, switching it off", async () => {
  const port = await freePort();
  const st = await Program.start({ stationLan: true, stationLanPort: port });
  try {
    const words = (await program.api("GET", "/api/status")).body.texts;
    const page = await openPage(b, st, { hash: "#scales" });
    await page.waitForSelector("#station:not([hidden])");
    const state = (await st.api("POST", "/api/station-lan", {})).body;
    assert.equal(state.port, port);
    // Not linked: with a local address it asks to link first.
    assert.equal(await page.textContent("#station-state"), state.addresses.length
      ? "Сначала подключите этот компьютер к кабинету на вкладке «Настройки»: ТСД находит компьютер через кабинет."
      : "У компьютера нет адреса в локальной сети, и ТСД его не найдёт. Подключите компьютер к той же сети, что и ТСД.");
    assert.ok(await page.isChecked("#station-switch"));
    // This system's firewall is not the program's to change: no button for it.
    assert.equal(state.firewallSupported, false);
    assert.ok(await page.isHidden("#station-fw"));
    assert.notEqual(words.firewallAsk, "");

    // Off: new terminals are refused, the listening port stays until restart.
    await page.click("label:has(#station-switch)");
    await page.waitForFunction(() => document.getElementById("station-state").textContent.startsWith("Новые ТСД"));
    assert.equal(await page.textContent("#station-state"), "Новые ТСД не подключатся. Уже подключённые доработают до перезапуска Мостина.");
    assert.ok(await page.isHidden("#station-fw"));
    assert.equal(st.config().stationLan, undefined);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  } finally {
    await st.stop();
  }
});

test("the station with a LAN address: link first, then the cabinet knows it and terminals find it", async (t) => {
  const lan = LocalNet.open();
  if (!lan) return t.skip("needs root and iproute2 for a network namespace");
  let nb, cab, st;
  const line = (page) => page.textContent("#station-state");
  const words = (await program.api("GET", "/api/status")).body.texts;
  // The default port. The program cannot set this system's firewall rule, so
  // the line only says what the firewall must let through.
  const found = `ТСД найдёт этот компьютер в списке мест: адрес ${lan.address}, порт 48443. ` + words.firewallAsk.trim();
  try {
    nb = await browser(lan);
    cab = await Cabinet.start(["--device", "dev-lan", "--secret", "s"], lan);
    st = await Program.start({ stationLan: true, devServer: cab.url + "/" }, { net: lan });
    let page = await openPage(nb, st, { hash: "#scales" });
    await page.waitForSelector("#station:not([hidden])");
    assert.equal(await line(page), "Сначала подключите этот компьютер к кабинету на вкладке «Настройки»: ТСД находит компьютер через кабинет.");

    // Linked meanwhile: the open page follows without a reload.
    const { code } = lan.post(cab.url + "/sim/codes", {}).data;
    assert.equal(lan.post(st.origin + "/api/connect", { code }, "tmp_token=" + st.token).ok, true);
    await page.waitForFunction(() => !document.getElementById("station-state").textContent.startsWith("Сначала"), null, { timeout: 7000 });
    if (await line(page) !== found)
      assert.equal(await line(page), "Мостин сообщает кабинету адрес этого компьютера. Пока кабинет его не знает, ТСД компьютер не найдёт." + words.firewallAsk);
    assert.ok(await page.isHidden("#station-fw"));
    assert.deepEqual(page.problems, []);
    await page.context().close();
    await st.stop();

    // Started linked: the cabinet takes the address; the page asks again
    // every 3 s until it has.
    st = await Program.start({ stationLan: true, server: cab.url, deviceId: "dev-lan", secretToken: "s" }, { net: lan });
    page = await openPage(nb, st, { hash: "#scales" });
    await page.waitForFunction((w) => document.getElementById("station-state").textContent === w, found, { timeout: 15000 });
    assert.ok(await page.isHidden("#station-fw"));
    assert.deepEqual(page.problems, []);
    await page.context().close();
  } finally {
    await nb?.close();
    await st?.stop();
    await cab?.stop();
    lan.close();
  }
});

// FIXTURE (station states): the rest need a Windows firewall rule, a cabinet
// that has not taken the address yet, or a station that is on but never
// tried to listen — states the real station cannot be held in here.
const STATES = [
  [{ enabled: true, port: 48443, addresses: ["192.168.1.5"], linked: true, reported: false, firewall: false, firewallSupported: true },
    (w) => "Мостин сообщает кабинету адрес этого компьютера. Пока кабинет его не знает, ТСД компьютер не найдёт." + w.firewallAsk],
  [{ enabled: true, port: 48443, addresses: ["192.168.1.5"], linked: true, reported: true, firewall: true, firewallSupported: true },
    (w) => "ТСД найдёт этот компьютер в списке мест: адрес 192.168.1.5, порт 48443. " + w.firewallPasses],
  [{ enabled: true, port: 48443, addresses: ["192.168.1.5"], linked: true, reported: true, firewall: false, firewallSupported: true },
    (w) => "ТСД найдёт этот компьютер в списке мест: адрес 192.168.1.5, порт 48443. " + w.firewallAsk.trim() +
      " Если ТСД всё равно не подключается, нажмите «Разрешить в брандмауэре»."],
  [{ enabled: true, port: 0, addresses: [], linked: true, reported: false, firewall: false, firewallSupported: true }, "Включится при следующем запуске Мостина."],
];

test("the station section's other states, and hidden when the station is not there", async () => {
  const words = (await program.api("GET", "/api/status")).body.texts;
  for (const [st, line] of STATES) {
    const page = await openPage(b, program, { hash: "#scales", before: (p) => p.route("**/api/station-lan", (route) => route.fulfill({ json: st })) });
    await page.waitForSelector("#station:not([hidden])");
    assert.equal(await page.textContent("#station-state"), typeof line === "function" ? line(words) : line);
    assert.equal(await page.isVisible("#station-fw"), !!(st.enabled && st.port && !st.firewall));
    assert.deepEqual(page.problems, []);
    await page.context().close();
  }
  // FIXTURE (no station): the program always builds its station; its absence is faked.
  const page = await openPage(b, program, { hash: "#scales", before: (p) => p.route("**/api/station-lan", (route) =>
    route.fulfill({ status: 503, json: { error: "станция на ТСД недоступна", ok: false } })) });
  await refreshes(page);
  assert.ok(await page.isHidden("#station"));
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("the firewall button waits for the system, then the rule is in place", async () => {
  const words = (await program.api("GET", "/api/status")).body.texts;
  const open = { enabled: true, port: 48443, addresses: ["192.168.1.5"], linked: true, reported: true, firewall: false, firewallSupported: true };
  let release;
  // FIXTURE (firewall rule): on Linux the program never sets a rule (the
  // refusal is tested above), so the confirmed rule is faked.
  const page = await openPage(b, program, { hash: "#scales", before: async (p) => {
    await p.route("**/api/station-lan", (route) => route.fulfill({ json: open }));
    await p.route("**/api/station-lan/firewall", async (route) => {
      await new Promise((r) => { release = r; });
      await route.fulfill({ json: Object.assign({}, open, { firewall: true }) });
    });
  } });
  await page.waitForSelector("#station-fw:not([hidden])");
  await page.click("#station-fw");
  await page.waitForFunction((t) => document.getElementById("station-fw").textContent === t, words.firewallWait);
  assert.ok(await page.isDisabled("#station-fw"));
  await until(() => release, "the firewall request");
  release();
  await page.waitForSelector("#station-fw", { state: "hidden" });
  assert.equal(await page.textContent("#station-msg"), "Правило брандмауэра поставлено: ТСД из локальной сети могут подключаться.");
  assert.equal(await page.textContent("#station-state"), "ТСД найдёт этот компьютер в списке мест: адрес 192.168.1.5, порт 48443. " + words.firewallPasses);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});
