// The scales tab against the running program and simulated scales: adding a
// scale from the form driven by the model list, live weight following the
// scale, streams open only while the tab and the browser tab are visible,
// cabinet-link and old scales.
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { Program, Scale, browser, openPage, until } = require("./lib/rig");

let scale, spare, program, b;

before(async () => {
  scale = await Scale.start("mertech-m-er", 1250);
  spare = await Scale.start("massa-k-100", 0);
  program = await Program.start({
    server: "http://127.0.0.1:1", secretToken: "s",
    scales: [
      { key: "scale-tcp:127.0.0.1:1", name: "Касса 2", driver: "network", kind: "tcp", host: "127.0.0.1", port: 1 },
      { key: "scale-tcp:127.0.0.1:" + spare.port, name: "Старые весы", kind: "tcp", host: "127.0.0.1", port: spare.port },
      { key: "scale-serial:/dev/ttyZM404", name: "Весы на COM", driver: "cas-cl", kind: "serial", serial: "/dev/ttyZM404" },
    ],
  });
  b = await browser();
});
after(async () => {
  await b?.close();
  await program?.stop();
  await scale?.stop();
  await spare?.stop();
});

const card = (k) => `.scale[data-key="${k}"]`;
// Streams the page holds, as the browser sees them: [url, readyState].
const openStreams = (page) => page.evaluate(() => window.__streams.filter((s) => s.readyState !== 2).map((s) => s.url));
const watchStreams = (page) => page.addInitScript(() => {
  const Real = window.EventSource;
  window.__streams = [];
  window.EventSource = class extends Real {
    constructor(...a) { super(...a); window.__streams.push(this); }
  };
});

test("a scale added from the form shows its weight live", async () => {
  const page = await openPage(b, program, { hash: "#scales", before: watchStreams });
  await page.click("#toggle-scale-form");
  // The list comes from the program's models; the port follows the model.
  const models = await page.locator("#scale-model option").allTextContents();
  assert.ok(models.includes("MERTECH M-ER 725"));
  await page.selectOption("#scale-model", "mertech-m-er");
  assert.equal(await page.inputValue("#scale-form input[name=port]"), "1111");
  // MERTECH has no serial mode here: COM is off, the network is chosen.
  assert.ok(await page.isDisabled('#scale-kind [data-kind="serial"]'));
  assert.equal(await page.getAttribute('#scale-kind [data-kind="tcp"]', "aria-checked"), "true");
  await page.selectOption("#scale-model", "massa-k-1c");
  assert.match(await page.textContent("#scale-hint"), /^Весы Масса-К с печатью этикеток/);
  await page.selectOption("#scale-model", "mertech-m-er");

  await page.fill("#scale-form input[name=name]", "Весы у кассы");
  await page.fill("#scale-form input[name=host]", "127.0.0.1");
  await page.fill("#scale-form input[name=port]", String(scale.port));
  await page.click("#scale-form button[type=submit]");
  const key = "scale-tcp:127.0.0.1:" + scale.port;
  await page.waitForSelector(card(key));
  assert.equal(await page.textContent("#scales-msg"), "Весы добавлены");
  assert.equal(await page.textContent("#count-scales"), "4");

  const kg = `${card(key)} .kg`;
  await page.waitForFunction((sel) => document.querySelector(sel).textContent === "1,250кг", kg, { timeout: 15000 });
  scale.set("stable 0");
  scale.set("weight -2500");
  await page.waitForFunction((sel) => document.querySelector(sel).textContent === "−2,500кг", kg, { timeout: 10000 });
  assert.equal(await page.textContent(`${card(key)} .chip`), "взвешивание");
  scale.set("stable 1");
  scale.set("weight 730");
  await page.waitForFunction((sel) => document.querySelector(sel).textContent === "0,730кг", kg, { timeout: 10000 });
  await page.waitForFunction((sel) => document.querySelector(sel).textContent === "стабильно", `${card(key)} .chip`);
  scale.set("overload 1");
  await page.waitForFunction((sel) => document.querySelector(sel).textContent === "перегруз", `${card(key)} .chip`);
  assert.ok(await page.evaluate((sel) => document.querySelector(sel).classList.contains("dim"), kg));
  scale.set("overload 0");
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("streams are open only while the scales tab is shown in a visible browser tab", async () => {
  const page = await openPage(b, program, { hash: "#scales", before: watchStreams });
  const key = "scale-tcp:127.0.0.1:" + scale.port;
  // One per scale with a driver.
  await until(async () => (await openStreams(page)).length === 2, "two streams");
  assert.ok((await openStreams(page)).some((u) => u.endsWith("/api/scales/stream?key=" + encodeURIComponent(key))));

  // Headless Chromium keeps every tab visible, so the browser's word is
  // given here: the tab is hidden, then shown again.
  const visibility = (v) => page.evaluate((v) => {
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => v });
    document.dispatchEvent(new Event("visibilitychange"));
  }, v);
  await visibility("hidden");
  assert.deepEqual(await openStreams(page), []);
  await visibility("visible");
  await until(async () => (await openStreams(page)).length === 2, "the streams again");
  await page.waitForFunction((sel) => /кг$/.test(document.querySelector(sel).textContent) && document.querySelector(sel).textContent !== "—кг", `${card(key)} .kg`);

  // Another tab of the page closes them too.
  await page.click('[data-tab="printers"]');
  assert.deepEqual(await openStreams(page), []);
  await page.click('[data-tab="scales"]');
  await until(async () => (await openStreams(page)).length === 2, "the streams after the tab");
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("a cabinet-link scale waits for the cabinet; an old scale offers a check", async () => {
  const page = await openPage(b, program, { hash: "#scales" });
  const link = card("scale-tcp:127.0.0.1:1");
  assert.equal(await page.textContent(`${link} .by-cabinet`), "вес читает кабинет");
  assert.equal(await page.textContent(`${link} .chip`), "ждут кабинет");
  const old = card("scale-tcp:127.0.0.1:" + spare.port);
  assert.equal(await page.textContent(`${old} .reason`), "Вес с этих весов не читается: добавьте их заново и выберите модель.");
  await page.click(`${old} >> text=Проверить связь`);
  await page.waitForFunction((sel) => document.querySelector(sel + " .msg").textContent !== "", old);
  assert.equal(await page.textContent(`${old} .msg`), "Порт весов «Старые весы» отвечает");
  await page.click(`${old} button.danger`);
  assert.equal(await page.textContent("#ask-title"), "Удалить весы «Старые весы»?");
  await page.click("#ask-yes");
  await page.waitForSelector(old, { state: "detached" });
  assert.equal(await page.textContent("#scales-msg"), "Весы «Старые весы» удалены");
  assert.ok(!program.config().scales.some((s) => s.name === "Старые весы"));
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("a scale on a missing COM port: the COM hint, and no connection with the reason", async () => {
  const page = await openPage(b, program, { hash: "#scales" });
  assert.ok(await page.isVisible("#com-hint"));
  const com = card("scale-serial:/dev/ttyZM404");
  assert.deepEqual(await page.locator(`${com} .badge`).allTextContents(), ["CAS CL3000, CL5000J", "COM"]);
  assert.equal(await page.textContent(`${com} .conn`), "/dev/ttyZM404");
  await page.waitForFunction((sel) => document.querySelector(sel + " .chip").textContent === "нет связи", com, { timeout: 20000 });
  assert.notEqual(await page.textContent(`${com} .reason`), "");
  assert.equal(await page.textContent(`${com} .kg`), "—кг");
  assert.deepEqual(page.problems, []);
  await page.context().close();
});
