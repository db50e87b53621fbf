// The printers tab against the running program and a simulated network
// printer: profile changes with clamping and the preview reloading, test
// labels reaching the printer, the language hint, adding and removing a
// network printer, a refresh that leaves an edited field alone.
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { Program, Sink, browser, openPage, refreshes, until, shot } = require("./lib/rig");

let sink, other, program, b, key;

before(async () => {
  sink = await Sink.start();
  other = await Sink.start();
  key = "tcp:127.0.0.1:" + sink.port;
  // Linked (the cabinet is never reached here), so the printers tab comes first.
  program = await Program.start({
    server: "http://127.0.0.1:1", secretToken: "s",
    network: [{ key, name: "Склад", host: "127.0.0.1", port: sink.port }],
  });
  b = await browser();
});
after(async () => {
  await b?.close();
  await program?.stop();
  await sink?.stop();
  await other?.stop();
});

const card = (k) => `.printer[data-key="${k}"]`;

async function openSettings(page) {
  await page.click(`${card(key)} button[aria-expanded]`);
  await page.waitForSelector(`${card(key)} .acc.open`);
}

test("a profile change is clamped, stored, summarised and drawn anew", async () => {
  const page = await openPage(b, program);
  assert.equal(await page.getAttribute('[data-tab="printers"]', "aria-selected"), "true");
  assert.equal(await page.textContent("#count-printers"), "1");
  assert.match(await page.textContent(`${card(key)} .summary`), /^используется · TSPL · 203 dpi · 58×30 мм · темнота 8$/);
  await openSettings(page);
  const img = page.locator(`${card(key)} .preview img`);
  await until(() => img.evaluate((i) => i.complete && i.naturalWidth > 0), "the preview image");
  const before = await img.getAttribute("src");

  await page.fill(`${card(key)} input[name=darkness]`, "20");
  await page.press(`${card(key)} input[name=darkness]`, "Tab");
  await until(async () => (program.config().profiles || {})[key]?.darkness === 15, "darkness 15 stored");
  assert.equal(await page.inputValue(`${card(key)} input[name=darkness]`), "15");
  await page.waitForFunction((k) => document.querySelector(`.printer[data-key="${k}"] .notes`).textContent !== "", key);
  assert.equal(await page.textContent(`${card(key)} .notes`), "Темнота бывает от 0 до 15, сохранено 15");
  // A comma is a decimal point.
  await page.fill(`${card(key)} input[name=offsetXMm]`, "1,5");
  await page.press(`${card(key)} input[name=offsetXMm]`, "Tab");
  await until(async () => program.config().profiles[key].offsetXMm === 1.5, "X 1.5");
  // The summary follows once the page has the program's answer.
  await page.waitForFunction((k) => / · сдвиг 1,5\/0 мм$/.test(document.querySelector(`.printer[data-key="${k}"] .summary`).textContent), key);
  assert.match(await page.textContent(`${card(key)} .summary`), /темнота 15 · сдвиг 1,5\/0 мм$/);
  // The picture follows the profile once the new one has loaded.
  await until(async () => (await img.getAttribute("src")) !== before, "a new preview");
  assert.match(await img.getAttribute("src"), /%22darkness%22%3A15/);

  // An arrow moves by 0.1 mm, with Shift by 1 mm; the middle one resets.
  await page.click(`${card(key)} .pad .down`);
  await until(async () => program.config().profiles[key].offsetYMm === 0.1, "Y 0.1");
  await page.click(`${card(key)} .pad .left`, { modifiers: ["Shift"] });
  await until(async () => program.config().profiles[key].offsetXMm === 0.5, "X 0.5");
  await page.click(`${card(key)} .pad .mid`);
  await until(async () => !program.config().profiles[key].offsetXMm && !program.config().profiles[key].offsetYMm, "no offset");
  await page.waitForFunction((k) => document.querySelector(`.printer[data-key="${k}"] .notes`).textContent === "Параметры сохранены и отправлены в кабинет", key);

  // The compression switch exists only for ZPL.
  assert.ok(await page.isHidden(`${card(key)} input[name=compressLarge]`));
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("a test label reaches the printer; a one-language printer offers the other language", async () => {
  const page = await openPage(b, program);
  const jobs = sink.jobs().length;
  await page.click(`${card(key)} >> text=Пробная этикетка`);
  await page.waitForFunction((k) => document.querySelector(`.printer[data-key="${k}"] .msg`).textContent !== "", key);
  assert.equal(await page.textContent(`${card(key)} .actions ~ .msg`), "Пробная этикетка отправлена на Склад");
  await until(() => sink.jobs().length === jobs + 1, "the job at the printer");
  assert.match(sink.jobs()[jobs], /^SIZE 58/);  // TSPL

  // A network printer named after no label-printer maker speaks one language.
  await page.waitForSelector(`${card(key)} .lang-hint`);
  assert.match(await page.textContent(`${card(key)} .lang-hint`), /^Этикетка не вышла\? Этот принтер печатает только на языке, выбранном в нём\./);
  await page.click(`${card(key)} .lang-hint button`);
  await until(() => sink.jobs().length === jobs + 2, "the ZPL job");
  assert.match(sink.jobs()[jobs + 1], /^\^XA/);
  assert.equal(program.config().profiles[key].language, "zpl");
  await page.waitForFunction((k) => document.querySelector(`.printer[data-key="${k}"] .lang-hint button`).textContent === "Попробовать TSPL", key);

  // The jobs list shows both, newest first.
  await refreshes(page);
  const rows = await page.locator("#jobs .job").allTextContents();
  assert.ok(rows.length >= 2);
  assert.match(rows[0], /Пробная этикетка · \d+ байта?127\.0\.0\.1:\d+напечатано$/);
  // The byte count in Russian: "байта" after 2–4, except 12–14.
  for (const row of rows) {
    const n = +/ · (\d+) байт/.exec(row)[1];
    assert.match(row, n % 10 >= 2 && n % 10 <= 4 && (n % 100 < 12 || n % 100 > 14) ? / байта/ : / байт[^а]/, row);
  }

  // A dpi change prints a test label at once.
  await openSettings(page);
  await page.selectOption(`${card(key)} select[name=dpi]`, "300");
  await until(() => sink.jobs().length === jobs + 3, "the label after the dpi change");
  await page.waitForFunction((k) => document.querySelector(`.printer[data-key="${k}"] .actions ~ .msg`).textContent.startsWith("Разрешение"), key);
  assert.equal(await page.textContent(`${card(key)} .actions ~ .msg`), "Разрешение 300 dpi сохранено, пробная этикетка отправлена на Склад");
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("a refresh leaves a field being edited alone and redraws later", async () => {
  const page = await openPage(b, program);
  await openSettings(page);
  const speed = `${card(key)} input[name=speed]`;
  await page.click(speed);
  await page.fill(speed, "9");
  // Meanwhile the printer is switched off for the cabinet elsewhere, and a
  // new printer joins the list.
  assert.equal((await program.api("POST", "/api/reported", { key, reported: false })).status, 200);
  const added = "tcp:127.0.0.1:" + other.port;
  assert.equal((await program.api("POST", "/api/network", { action: "add", name: "Новый", host: "127.0.0.1", port: other.port })).status, 200);
  await page.waitForSelector(card(added), { timeout: 7000 });
  assert.equal(await page.inputValue(speed), "9");
  assert.ok(await page.evaluate((sel) => document.activeElement === document.querySelector(sel), speed));
  assert.match(await page.textContent(`${card(key)} .summary`), /^используется/);
  await page.keyboard.type("1");
  assert.equal(await page.inputValue(speed), "91");
  await page.fill(speed, "9");
  assert.equal((await program.api("POST", "/api/network", { action: "remove", key: added })).status, 200);
  // Leaving the field saves it; a later refresh draws the card anew.
  await page.press(speed, "Tab");
  await until(async () => program.config().profiles[key].speed === 9, "speed 9 stored");
  await page.locator("h2.sub").click();
  await refreshes(page, 1);
  assert.match(await page.textContent(`${card(key)} .summary`), /^не используется/);
  assert.equal(await page.inputValue(speed), "9");
  assert.equal((await program.api("POST", "/api/reported", { key, reported: true })).status, 200);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("a network printer is added from the form and removed from its card", async () => {
  const page = await openPage(b, program);
  await page.click("#toggle-net");
  await page.fill("#net-form input[name=name]", "Zebra у кассы");
  await page.fill("#net-form input[name=host]", "127.0.0.1");
  assert.equal(await page.inputValue("#net-form input[name=port]"), "9100");
  await page.fill("#net-form input[name=port]", String(other.port));
  await page.click("#net-form button[type=submit]");
  const added = "tcp:127.0.0.1:" + other.port;
  await page.waitForSelector(card(added));
  assert.equal(await page.textContent("#printers-msg"), "Сетевой принтер добавлен");
  assert.ok(await page.isHidden("#net-form"));
  assert.equal(await page.textContent(`${card(added)} .conn`), "сеть 127.0.0.1:" + other.port);
  assert.deepEqual(await page.locator(`${card(added)} .badge`).allTextContents(), ["этикетки", "сеть"]);
  assert.equal(await page.textContent("#count-printers"), "2");

  // A blank address is refused with the program's words.
  await page.click("#toggle-net");
  await page.fill("#net-form input[name=host]", " ");
  await page.click("#net-form button[type=submit]");
  await page.waitForFunction(() => document.getElementById("net-msg").textContent !== "");
  assert.equal(await page.textContent("#net-msg"), "не указан адрес принтера");

  // «Удалить» asks first; «Отмена» keeps the printer.
  await page.click(`${card(added)} button.danger`);
  assert.ok(await page.isVisible("#ask"));
  assert.equal(await page.textContent("#ask-title"), "Удалить сетевой принтер «Zebra у кассы»?");
  await shot(page, "printers-remove-ask");
  await page.click("#ask-no");
  assert.ok(await page.isHidden("#ask"));
  assert.equal(program.config().network.length, 2);
  await page.click(`${card(added)} button.danger`);
  await page.click("#ask-yes");
  await page.waitForSelector(card(added), { state: "detached" });
  assert.ok(await page.isHidden("#ask"));
  assert.equal(await page.textContent("#printers-msg"), "Сетевой принтер «Zebra у кассы» удалён");
  assert.equal(program.config().network.length, 1);

  // «Обновить список» says it is done.
  await page.click("#refresh-printers");
  await page.waitForFunction(() => document.getElementById("printers-msg").textContent === "Список принтеров обновлён");
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("ordinary printers wait behind their toggle and virtual ones never show", async () => {
  // An office printer and a fax as queues of a private CUPS scheduler.
  const office = await Sink.start({ cups: "HP_LaserJet" });
  office.addQueue("Fax", "socket://127.0.0.1:1");
  const spool = await Program.start({ server: "http://127.0.0.1:1", secretToken: "s",
    network: [{ key, name: "Склад", host: "127.0.0.1", port: sink.port }] }, { env: { CUPS_SERVER: office.cupsServer } });
  try {
    const queues = (await spool.api("GET", "/api/status")).body.printers.filter((p) => p.Kind !== "tcp").map((p) => p.Name);
    assert.deepEqual(queues.sort(), ["Fax", "HP_LaserJet"]);
    // FIXTURE (Windows virtual printer): CUPS has no "Print to PDF" queue of
    // Windows, so the real status answer gets one.
    const pdf = { Key: "spooler:Microsoft Print to PDF", Name: "Microsoft Print to PDF", Driver: "Microsoft Print To PDF", Port: "PORTPROMPT:", Kind: "spooler" };
    const page = await openPage(b, spool, { before: (p) => p.route("**/api/status", async (route) => {
      const r = await route.fetch();
      const s = await r.json();
      s.printers = s.printers.concat([pdf]);
      await route.fulfill({ response: r, json: s });
    }) });
    assert.equal(await page.textContent("#toggle-ordinary"), "Ещё 1 обычный принтер");
    assert.equal(await page.locator("#ordinary-list .printer").count(), 0);
    await page.click("#toggle-ordinary");
    assert.equal(await page.locator("#ordinary-list .printer").count(), 1);
    assert.equal(await page.textContent("#toggle-ordinary"), "Скрыть обычные принтеры");
    assert.equal(await page.textContent("#ordinary-list .printer h3"), "HP_LaserJet");
    assert.match(await page.textContent("#ordinary-list .printer .conn"), new RegExp(`^socket://127\\.0\\.0\\.1:${office.port} · \\S`));
    assert.equal(await page.locator("text=Print to PDF").count(), 0);
    assert.equal(await page.locator(".printer h3", { hasText: "Fax" }).count(), 0);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  } finally {
    await spool.stop();
    await office.stop();
  }
});

test("while not linked the reporting switch is off limits and the tab says why", async () => {
  const lone = await Program.start({ network: [{ key, name: "Склад", host: "127.0.0.1", port: sink.port }] });
  try {
    const page = await openPage(b, lone, { hash: "#printers" });
    // The cabinet's "open" fragment picks the tab and leaves the address.
    assert.equal(await page.getAttribute('[data-tab="printers"]', "aria-selected"), "true");
    assert.equal(await page.evaluate(() => location.href), lone.origin + "/");
    assert.ok(await page.isVisible("#not-linked"));
    assert.ok(await page.locator(`${card(key)} input[role=switch]`).first().isDisabled());
    const words = (await lone.api("GET", "/api/status")).body.texts;
    await page.click('[data-tab="settings"]');
    assert.equal(await page.textContent("#autostart-label"), words.autostartSwitch);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  } finally {
    await lone.stop();
  }
});
