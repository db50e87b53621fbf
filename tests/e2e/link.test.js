// Linking by code on the settings tab against the simulated cabinet: the
// preview first, Enter never connects, then connect and disconnect; texts
// from the server stay text.
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { Program, Cabinet, browser, openPage, shot } = require("./lib/rig");

const EVIL = "<img src=x onerror=\"window.__owned=1\">ООО «Ромашка»";
let cabinet, program, b;

before(async () => {
  cabinet = await Cabinet.start();
  program = await Program.start({ devServer: cabinet.url + "/" });
  b = await browser();
});
after(async () => {
  await b?.close();
  await program?.stop();
  await cabinet?.stop();
});

test("a code is previewed, connected and disconnected; markup from the server is shown as text", async () => {
  const code = await cabinet.code({ companyName: EVIL, companyInn: "7701234567", userEmail: "boss@example.com" });
  const page = await openPage(b, program);
  // Not linked: the settings tab comes first.
  assert.equal(await page.getAttribute('[data-tab="settings"]', "aria-selected"), "true");
  assert.equal((await page.textContent("#pill-text")).trim(), "не подключён к кабинету");
  assert.equal(await page.getAttribute("#cab-open", "href"), (await program.api("GET", "/api/status")).body.cabinetPage);
  assert.match(await page.getAttribute("#cab-open", "href"), /^https:\/\/lk\..+\/personal\/settings$/);

  await page.click("#cab-code-toggle");
  await page.fill("#code", code);
  await page.press("#code", "Enter");
  await page.waitForSelector("#code-preview:not([hidden])");
  assert.equal(await page.textContent("#pv-company"), EVIL);
  assert.equal(await page.textContent("#pv-email"), "boss@example.com");
  assert.equal(await page.textContent("#pv-server"), cabinet.url);  // the simulator issues production codes
  await shot(page, "settings-code-preview");
  // Enter only checked the code.
  assert.equal(program.config().secretToken || "", "");

  await page.click("#code-connect");
  await page.waitForSelector("#cab-linked:not([hidden])");
  assert.equal(await page.textContent("#cab-msg"), "Подключено к кабинету " + EVIL);
  assert.equal(await page.textContent("#cab-company"), EVIL + ", ИНН 7701234567");
  assert.match(await page.textContent("#cab-line"), / · опрос .* · подключил boss@example\.com$/);
  assert.ok(program.config().secretToken);
  await page.waitForFunction(() => document.getElementById("pill-text").textContent.startsWith("в сети · напечатано "));

  // Nothing the server sent became an element or ran.
  assert.equal(await page.locator("img[src=x]").count(), 0);
  assert.equal(await page.evaluate(() => window.__owned), undefined);

  await page.click("#cab-disconnect");
  assert.equal(await page.textContent("#ask-title"), "Отключить Мостин от " + EVIL + "?");
  assert.ok(await page.isVisible("#ask"));
  assert.equal(await page.textContent("#ask-yes"), "Отключить");
  await page.click("#ask-yes");
  await page.waitForSelector("#cab-unlinked:not([hidden])");
  assert.equal(await page.textContent("#cab-msg"), "Мостин отключён от кабинета");
  assert.ok(await page.evaluate(() => document.getElementById("cab-msg").classList.contains("ok")));
  assert.equal(program.config().secretToken || "", "");
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("a refused code tells why and connects nothing", async () => {
  const page = await openPage(b, program);
  await page.click("#cab-code-toggle");
  await page.fill("#code", "0123456789abcdef01234567");
  await page.click("#code-check");
  await page.waitForFunction(() => document.getElementById("cab-msg").textContent !== "");
  assert.ok(await page.evaluate(() => document.getElementById("cab-msg").classList.contains("bad")));
  assert.ok(await page.isHidden("#code-preview"));
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("a computer revoked in the cabinet says so with the company and the time in the browser's zone", async () => {
  // With the channel open the program learns of it at its next poll.
  await cabinet.control("/sim/settings", { helloPollSeconds: 1 });
  const code = await cabinet.code({ companyName: "ИП Петров" });
  assert.equal((await program.api("POST", "/api/connect", { code })).status, 200);
  const page = await openPage(b, program, { tz: "Asia/Yekaterinburg" });
  await page.click('[data-tab="settings"]');
  const id = program.config().deviceId;
  await cabinet.control("/sim/revoke", { deviceId: id });
  await page.waitForSelector("#cab-revoked:not([hidden])", { timeout: 15000 });
  // The cabinet names the moment in UTC; the page shows it at UTC+5.
  const at = new Date(new Date((await cabinet.get("/sim/devices/" + id)).revokedAt).getTime() + 5 * 3600e3);
  const two = (n) => String(n).padStart(2, "0");
  assert.equal(await page.textContent("#cab-revoked"), `Этот компьютер отключили в кабинете: ИП Петров, ${two(at.getUTCDate())}.${two(at.getUTCMonth() + 1)}` +
    ` в ${two(at.getUTCHours())}:${two(at.getUTCMinutes())}. Мостин не подключится сам.`);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

// FIXTURE (revocation times): the forms a stored time may have, each in the status answer.
const TIMES = [
  ["2026-10-31 09:15", "31.10 в 09:15"],
  ["2026-10-31T09:15:00", "31.10 в 09:15"],
  ["2026-10-31T21:15:00Z", "01.11 в 02:15"],
  ["2026-10-31T09:15:00.5+03:00", "31.10 в 11:15"],
  ["31 октября", "31 октября"],
];

test("a revocation time: a local one as written, one with a zone in local time, any other unchanged", async () => {
  for (const [at, shown] of TIMES) {
    const page = await openPage(b, program, { tz: "Asia/Yekaterinburg", before: (p) => p.route("**/api/status", async (route) => {
      const r = await route.fetch();
      const s = Object.assign(await r.json(), { connected: false, revoked: { companyName: "ИП Петров", at } });
      await route.fulfill({ response: r, json: s });
    }) });
    assert.equal(await page.textContent("#cab-revoked"), `Этот компьютер отключили в кабинете: ИП Петров, ${shown}. Мостин не подключится сам.`, at);
    await page.context().close();
  }
});

test("an unreachable cabinet: a red status with the reason, and disconnecting tells to remove the computer there", async () => {
  const lost = await Program.start({ server: "http://127.0.0.1:1", secretToken: "s", companyName: "ООО «Ромашка»" });
  try {
    const page = await openPage(b, lost);
    await page.waitForFunction(() => document.getElementById("pill-text").textContent === "нет связи с кабинетом", null, { timeout: 15000 });
    const why = await page.getAttribute("#pill", "title");
    assert.ok(why);
    assert.equal(await page.getAttribute("#pill .dot", "class"), "dot off");
    await page.click('[data-tab="settings"]');
    await page.waitForFunction((t) => document.getElementById("cab-error").textContent === t, why);
    await page.click("#cab-disconnect");
    assert.equal(await page.textContent("#ask-title"), "Отключить Мостин от ООО «Ромашка»?");
    await page.click("#ask-yes");
    await page.waitForSelector("#cab-unlinked:not([hidden])");
    assert.equal(await page.textContent("#cab-msg"), "Нет связи с сервером: Мостин отключён здесь, а компьютер остался в кабинете. Удалите его в «Устройствах».");
    assert.ok(await page.evaluate(() => document.getElementById("cab-msg").classList.contains("bad")));
    assert.equal(lost.config().secretToken || "", "");
    assert.deepEqual(page.problems, []);
    await page.context().close();
  } finally {
    await lost.stop();
  }
});
