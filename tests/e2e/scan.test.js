// The network search panel. FIXTURE (scan): "/api/scan" is answered by the
// test with views shaped as the scan endpoint defines them: the real search
// sweeps the private /24 of this machine's own adapters, which a test may not
// send to, and the namespaces the search's own tests build cannot be reached
// by the browser on 127.0.0.1. Adding a found device goes to the real program.
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { Program, Sink, browser, openPage, until } = require("./lib/rig");

let sink, program, b;

before(async () => {
  sink = await Sink.start();
  program = await Program.start({ server: "http://127.0.0.1:1", secretToken: "s" });
  b = await browser();
});
after(async () => {
  await b?.close();
  await program?.stop();
  await sink?.stop();
});

// A scan endpoint that runs for `polls` GETs, then answers the final result.
function fakeScan(page, kind, final, polls = 4) {
  const log = { posts: [], gets: [] };
  const nets = final.networks;
  let left = polls;
  const view = () => left > 0
    ? { running: true, kind, remaining: Math.max(0, 25 - (polls - left) * 5), result: { networks: nets, devices: final.devices.slice(0, 1), silent: [], intercepted: false, complete: false } }
    : { running: false, kind, remaining: 0, result: final };
  return page.route("**/api/scan", async (route) => {
    const req = route.request();
    if (req.method() === "POST") {
      const body = req.postDataJSON();
      log.posts.push(body);
      if (body.action === "stop") left = 0;
      return route.fulfill({ json: view() });
    }
    log.gets.push(Date.now());
    left--;
    return route.fulfill({ json: view() });
  }).then(() => log);
}

const PRINTERS = {
  networks: [{ name: "eth0", range: "192.168.1.0/24", whole: "10.0.0.0/16" }],
  devices: [
    { host: "192.168.1.20", port: 9100, model: "Zebra ZD421-300dpi", detail: "SNMP", label: true, language: "zpl", known: true },
    { host: "192.168.1.21", port: 9100, model: "HP LaserJet M404", detail: "SNMP", windows: true },
    { host: "127.0.0.1", port: 0, model: "", detail: "порт 9100 открыт", label: true },
  ],
  silent: ["192.168.1.40"],
  intercepted: false,
  complete: false,
};

test("a printer search warns first, polls, shows what it found and adds a printer with the chosen language", async () => {
  PRINTERS.devices[2].port = sink.port;
  let log;
  const page = await openPage(b, program, { hash: "#printers", before: async (p) => { log = await fakeScan(p, "printers", PRINTERS); } });
  await page.click("#scan-printers");
  assert.match(await page.textContent("#scan .warn"), /^Поиск может напечатать лишнюю этикетку/);
  assert.equal(log.posts.length, 0);
  await page.click("#scan >> text=Искать");
  await page.waitForFunction(() => document.querySelector("#scan h3").textContent.startsWith("Ищем в сети 192.168.1.0/24"));
  assert.ok(await page.isVisible("#scan .bar"));
  assert.deepEqual(log.posts, [{ action: "start", kind: "printers" }]);
  await page.waitForFunction(() => document.querySelector("#scan h3").textContent === "Найдено: 4");
  // Polled every 400 ms while running.
  const gaps = log.gets.slice(1).map((t, i) => t - log.gets[i]);
  assert.ok(gaps.every((g) => g >= 350 && g < 1500), "poll gaps " + gaps);
  assert.equal(await page.textContent("#scan button >> nth=0"), "Искать снова");

  const rows = page.locator("#scan .dev");
  assert.equal(await rows.count(), 4);
  const texts = await rows.allTextContents();
  assert.match(texts[0], /^Zebra ZD421-300dpi192\.168\.1\.20:9100 · SNMPУже добавлен$/);
  const words = (await program.api("GET", "/api/status")).body.texts;
  assert.match(texts[1], new RegExp(words.inSystem + words.alreadyInSystem + "$"));
  assert.match(texts[2], /^Принтер, модель не определена127\.0\.0\.1:\d+ · порт 9100 открытДобавить/);
  assert.match(texts[3], /^Устройство с портом 9100, возможно, принтер192\.168\.1\.40:9100 · модель не определенаДобавить/);
  // A Zebra of known dpi needs no choice; the unknown ones do, TSPL preselected.
  assert.equal(await rows.nth(0).locator("select").count(), 0);
  assert.equal(await rows.nth(3).locator("select").first().inputValue(), "tspl");
  const hints = await page.locator("#scan .note").allTextContents();
  assert.ok(hints.includes("Сеть этого компьютера большая: 10.0.0.0/16. Проверили только соседние адреса 192.168.1.0/24. Нет нужного — добавьте его вручную."));
  assert.equal(await page.textContent("#scan .scan-foot"), "Проверили: eth0 192.168.1.0/24. Проверено не всё: поиск остановлен или не успел за 25 секунд.");

  // Adding the nameless printer stores it with the chosen language and dpi.
  await rows.nth(2).locator("select").first().selectOption("zpl");
  await rows.nth(2).locator("select").nth(1).selectOption("300");
  await rows.nth(2).locator("button.primary").click();
  const key = "tcp:127.0.0.1:" + sink.port;
  await page.waitForSelector(`.printer[data-key="${key}"]`);
  const p = program.config().profiles[key];
  assert.equal(p.language, "zpl");
  assert.equal(p.dpi, 300);
  assert.equal(p.labelWidthMm, 58);
  assert.match(await rows.nth(2).textContent(), /Уже добавлен$/);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("a scale search starts at once and explains an empty or intercepted network", async () => {
  let log;
  const empty = { networks: [{ name: "wlan0", range: "10.1.2.0/24" }], devices: [], silent: [], intercepted: true, complete: true };
  const page = await openPage(b, program, { hash: "#scales", before: async (p) => { log = await fakeScan(p, "scales", empty, 1); } });
  await page.click("#scan-scales");
  await page.waitForFunction(() => document.querySelector("#scan h3").textContent === "Поиск не сработал");
  assert.deepEqual(log.posts, [{ action: "start", kind: "scales" }]);
  assert.ok((await page.locator("#scan .note").allTextContents()).some((t) => t.startsWith("Похоже, VPN перехватывает локальную сеть")));
  assert.equal(await page.textContent("#scan .scan-foot"), "Проверили: wlan0 10.1.2.0/24. Весы только спросили о версии и состоянии, настройки весов не менялись.");
  // Only one panel: searching printers moves it to the printers tab.
  await page.click('[data-tab="printers"]');
  await page.click("#scan-printers");
  assert.equal(await page.locator("#scan").count(), 1);
  assert.equal(await page.locator("#slot-printers #scan").count(), 1);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("a running search stops on request and says it checked only part", async () => {
  let log;
  const final = { networks: [{ name: "eth0", range: "192.168.1.0/24" }], devices: [], silent: [], intercepted: false, complete: false };
  const page = await openPage(b, program, { hash: "#scales", before: async (p) => { log = await fakeScan(p, "scales", final, 1000); } });
  await page.click("#scan-scales");
  await page.waitForFunction(() => document.querySelector("#scan button").textContent === "Остановить");
  assert.match(await page.textContent("#scan .scan-foot"), /^Осталось около \d+ с\. Весы только спросили/);
  await page.click("#scan >> text=Остановить");
  await page.waitForFunction(() => document.querySelector("#scan h3").textContent === "В сети ничего не нашли");
  assert.deepEqual(log.posts.at(-1), { action: "stop" });
  assert.match(await page.textContent("#scan .scan-foot"), /Проверено не всё: поиск остановлен или не успел за 25 секунд\.$/);
  // Nothing more is asked once the run is over.
  const asked = log.gets.length;
  await page.waitForTimeout(1000);
  assert.equal(log.gets.length, asked);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});
