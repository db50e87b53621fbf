// The network search panel. The real search runs in network namespaces of
// the test's own (LocalNet), with printers at addresses of the devices'
// namespace. FIXTURE (scan): the intercepted network is answered by the test
// (a proxy answering every address needs firewall rules of its own).
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { Program, Sink, LocalNet, browser, openPage } = require("./lib/rig");

let program, b;

before(async () => {
  program = await Program.start({ server: "http://127.0.0.1:1", secretToken: "s" });
  b = await browser();
});
after(async () => {
  await b?.close();
  await program?.stop();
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

// The page's requests to the search, with the times of its polls.
function watchScan(page) {
  const log = { posts: [], gets: [] };
  page.on("request", (req) => {
    if (!req.url().endsWith("/api/scan")) return;
    if (req.method() === "POST") log.posts.push(req.postDataJSON());
    else log.gets.push(Date.now());
  });
  return log;
}

// The world in namespaces: a known TSC, an office printer of a CUPS queue,
// and a silent printer, all on port 9100.
async function shop(t) {
  const lan = LocalNet.open();
  if (!lan) { t.skip("needs root and iproute2 for network namespaces"); return null; }
  const w = { lan, sinks: [] };
  t.after(async () => {
    await w.browser?.close();
    await w.program?.stop();
    for (const s of w.sinks) await s.stop();
    lan.close();
  });
  const [tsc, office, silent] = LocalNet.DEVICES;
  for (const host of LocalNet.DEVICES) w.sinks.push(await Sink.start({ host, port: 9100, net: lan, device: true, more: host === tsc ? ["--tsc", "TE200"] : [] }));
  const queue = await Sink.start({ cups: "Label", net: lan });
  w.sinks.push(queue);
  queue.addQueue("HP_Office", `socket://${office}:9100`, lan);
  w.program = await Program.start({ server: "http://127.0.0.1:1", secretToken: "s",
    network: [{ key: `tcp:${tsc}:9100`, name: "Склад", host: tsc, port: 9100 }] }, { net: lan, env: { CUPS_SERVER: queue.cupsServer } });
  w.browser = await browser(lan);
  w.silent = silent;
  return w;
}

test("a printer search warns first, polls, shows what it found and adds a printer with the chosen language", async (t) => {
  const w = await shop(t);
  if (!w) return;
  const page = await openPage(w.browser, w.program, { hash: "#printers" });
  const log = watchScan(page);
  const words = await page.evaluate(() => fetch("/api/status").then((r) => r.json()).then((s) => s.texts));
  await page.click("#scan-printers");
  assert.match(await page.textContent("#scan .warn"), /^Поиск может напечатать лишнюю этикетку/);
  assert.equal(log.posts.length, 0);
  await page.click("#scan >> text=Искать");
  await page.waitForFunction(() => document.querySelector("#scan h3").textContent === "Ищем в сети 192.168.77.0/24…");
  assert.ok(await page.isVisible("#scan .bar"));
  assert.deepEqual(log.posts, [{ action: "start", kind: "printers" }]);
  await page.waitForFunction(() => document.querySelector("#scan h3").textContent.startsWith("Найдено"), null, { timeout: 30000 });
  // Polled every 400 ms while running, by the browser's own clock (the first entry is the start).
  const gets = (await page.evaluate(() => performance.getEntriesByType("resource")
    .filter((e) => e.name.endsWith("/api/scan")).map((e) => e.startTime))).slice(1);
  const gaps = gets.slice(1).map((g, i) => g - gets[i]);
  assert.ok(gaps.length > 3 && gaps.every((g) => g >= 350 && g < 1500), "poll gaps " + gaps);
  assert.equal(await page.textContent("#scan h3"), "Найдено: 3");
  assert.equal(await page.textContent("#scan button >> nth=0"), "Искать снова");

  const rows = page.locator("#scan .dev");
  const texts = await rows.allTextContents();
  const row = (host) => texts.findIndex((x) => x.includes(host + ":"));
  assert.match(texts[row(LocalNet.DEVICES[0])], /^Склад192\.168\.77\.20:9100.*Уже добавлен$/);
  // A system queue stands for any port of its address: no ":0".
  assert.equal(texts.find((x) => x.startsWith("HP_Office")), "HP_Office192.168.77.21 · " + words.inSystem + words.alreadyInSystem);
  const i = row(w.silent);
  assert.ok(texts[i].startsWith("Устройство с портом 9100, возможно, принтер192.168.77.22:9100 · модель не определенаДобавить"), texts[i]);
  assert.equal(await rows.nth(i).locator("select").first().inputValue(), "tspl");
  const hints = await page.locator("#scan .note").allTextContents();
  assert.ok(hints.includes("Сеть этого компьютера большая: 192.168.0.0/16. Проверили только соседние адреса 192.168.77.0/24. Нет нужного — добавьте его вручную."), hints.join("\n"));
  assert.equal(await page.textContent("#scan .scan-foot"), "Проверили: eth0 192.168.77.0/24.");

  // Adding the silent printer stores it with the chosen language and dpi.
  await rows.nth(i).locator("select").first().selectOption("zpl");
  await rows.nth(i).locator("select").nth(1).selectOption("300");
  await rows.nth(i).locator("button.primary").click();
  const key = `tcp:${w.silent}:9100`;
  await page.waitForSelector(`.printer[data-key="${key}"]`);
  const p = w.program.config().profiles[key];
  assert.equal(p.language, "zpl");
  assert.equal(p.dpi, 300);
  assert.equal(p.labelWidthMm, 58);
  assert.match(await rows.nth(i).textContent(), /Уже добавлен$/);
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

test("a running search stops on request and says it checked only part", async (t) => {
  const w = await shop(t);
  if (!w) return;
  const page = await openPage(w.browser, w.program, { hash: "#scales" });
  const log = watchScan(page);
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
