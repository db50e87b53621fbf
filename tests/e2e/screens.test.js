// Screenshots of every tab, wide and narrow, of a linked program with
// printers, scales and a test label behind it, to look at. The page must fit
// the narrow width without a horizontal scroll bar.
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { Program, Sink, Scale, Cabinet, browser, openPage, until, shot, freePort, SHOTS } = require("./lib/rig");

let cabinet, sinks = [], scale, program, b;

before(async () => {
  cabinet = await Cabinet.start();
  sinks = [await Sink.start(), await Sink.start()];
  scale = await Scale.start("mertech-m-er", 1250);
  program = await Program.start({
    devServer: cabinet.url + "/", deviceName: "КАССА-1", stationLan: true, stationLanPort: await freePort(),
    network: [
      { key: "tcp:127.0.0.1:" + sinks[0].port, name: "Склад, TSC TE200", host: "127.0.0.1", port: sinks[0].port },
      { key: "tcp:127.0.0.1:" + sinks[1].port, name: "Zebra ZD421 у кассы", host: "127.0.0.1", port: sinks[1].port },
      { key: "tcp:127.0.0.1:1", name: "Godex G500 в цеху", host: "127.0.0.1", port: 1 },
    ],
    scales: [
      { key: "scale-tcp:127.0.0.1:" + scale.port, name: "Весы у кассы", driver: "mertech-m-er", kind: "tcp", host: "127.0.0.1", port: scale.port },
      { key: "scale-tcp:127.0.0.1:2", name: "Весы в зале", driver: "network", kind: "tcp", host: "127.0.0.1", port: 2 },
    ],
  });
  const code = await cabinet.code();
  assert.equal((await program.api("POST", "/api/connect", { code })).status, 200);
  assert.equal((await program.api("POST", "/api/test", { key: "tcp:127.0.0.1:" + sinks[0].port })).status, 200);
  // A failed job: its error is long, the name must still show.
  assert.equal((await program.api("POST", "/api/test", { key: "tcp:127.0.0.1:1" })).status, 502);
  b = await browser();
});
after(async () => {
  await b?.close();
  await program?.stop();
  for (const s of sinks) await s.stop();
  await scale?.stop();
  await cabinet?.stop();
});

// FIXTURE (scan): a finished printer search. The real search would sweep
// this machine's own network; its tests run it in network namespaces.
const SCAN = { running: false, kind: "printers", remaining: 0, result: {
  networks: [{ name: "eth0", range: "192.168.1.0/24" }],
  devices: [
    { host: "192.168.1.20", port: 9100, model: "Zebra ZD421-203dpi", detail: "SNMP", label: true, language: "zpl" },
    { host: "192.168.1.31", port: 9100, model: "", detail: "порт 9100 открыт", label: true },
  ],
  silent: [], intercepted: false, complete: true } };
const scanned = (p) => p.route("**/api/scan", (route) => route.fulfill({ json: SCAN }));

// The contrast of each visible chip and badge against its own background.
function contrasts() {
  const lum = (c) => {
    const [r, g, b] = c.match(/[\d.]+/g).slice(0, 3).map((v) => { v /= 255; return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  return [...document.querySelectorAll(".chip, .badge")].filter((e) => e.offsetParent).map((e) => {
    const s = getComputedStyle(e), [a, b] = [lum(s.color), lum(s.backgroundColor)].sort((x, y) => y - x);
    return [e.textContent, (a + 0.05) / (b + 0.05)];
  });
}

for (const [name, width, height] of [["wide", 1280, 800], ["narrow", 390, 844]]) {
  test(`every tab at ${width} px`, async () => {
    const page = await openPage(b, program, { width, height, before: scanned });
    await page.waitForFunction(() => document.getElementById("pill-text").textContent.startsWith("в сети"));
    const first = `.printer[data-key="tcp:127.0.0.1:${sinks[0].port}"]`;
    await page.click(`${first} button[aria-expanded]`);
    await until(() => page.locator(`${first} .preview img`).evaluate((i) => i.complete && i.naturalWidth > 0), "the preview");
    await page.click("#scan-printers");
    await page.click("#scan >> text=Искать");
    await page.waitForSelector("#scan .dev");
    await page.waitForTimeout(300);
    await shot(page, `printers-${name}`);
    // The failed job keeps its name readable and wraps its error below it.
    const failed = await page.$eval("#jobs .job:has(.chip.bad)", (row) => {
      const box = (sel) => row.querySelector(sel).getBoundingClientRect();
      return { row: row.getBoundingClientRect().width, name: box(".n").width, nameEnd: box(".n").bottom, errTop: box(".chip.bad").top };
    });
    assert.ok(failed.name > failed.row * 0.4, `the job name has ${failed.name} of ${failed.row} px at ${width} px`);
    assert.ok(failed.errTop >= failed.nameEnd, `the error is beside the name at ${width} px`);
    await page.click('[data-tab="scales"]');
    await page.click("#toggle-scale-form");
    await page.waitForFunction(() => document.querySelector(".scale .kg").textContent === "1,250кг", null, { timeout: 15000 });
    await shot(page, `scales-${name}`);
    await page.click('[data-tab="settings"]');
    await page.waitForFunction(() => document.getElementById("log").textContent !== "");
    await shot(page, `settings-${name}`);
    for (const t of ["printers", "scales", "settings"]) {
      await page.click(`[data-tab="${t}"]`);
      const wide = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
      assert.equal(wide, 0, `${t} scrolls sideways at ${width} px`);
      // Chips and badges are readable: text contrast of at least 4.5:1.
      for (const [text, ratio] of await page.evaluate(contrasts)) assert.ok(ratio >= 4.5, `«${text}» has contrast ${ratio.toFixed(2)}:1`);
    }
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });
}

test("screenshots are where the run leaves them", () => {
  console.log("screenshots: " + SHOTS);
});
