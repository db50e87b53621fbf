// The settings page in headless Chromium with 20 network printers and 5
// scales: time from navigation to the first full render (status shown), the
// script time of one 5 s refresh, and the bytes of the three page files.
//   node bench/ui/page.js [loads, default 10] [refreshes, default 6]
"use strict";
const fs = require("node:fs");
const path = require("node:path");
const { Program, browser, openPage, refreshes } = require("../../tests/e2e/lib/rig");

const median = (a) => { const s = [...a].sort((x, y) => x - y); return s[Math.floor(s.length / 2)]; };
const fmt = (a) => `median ${median(a).toFixed(2)} ms, min ${Math.min(...a).toFixed(2)}, max ${Math.max(...a).toFixed(2)}`;

(async () => {
  const loads = +(process.argv[2] || 10), rounds = +(process.argv[3] || 6);
  const network = [], scales = [];
  // Ports nobody listens on: the printers show as offline at once.
  for (let i = 0; i < 20; i++) network.push({ key: `tcp:127.0.0.1:${40000 + i}`, name: `Принтер ${i + 1}`, host: "127.0.0.1", port: 40000 + i });
  for (let i = 0; i < 5; i++) scales.push({ key: `scale-tcp:127.0.0.1:${41000 + i}`, name: `Весы ${i + 1}`, driver: "mertech-m-er", kind: "tcp", host: "127.0.0.1", port: 41000 + i });
  const program = await Program.start({ server: "http://127.0.0.1:1", secretToken: "s", network, scales });
  const b = await browser();
  try {
    const first = [], build = [], refresh = [];
    // One browser tab loading the page again and again, as a person reopens it.
    const page = await openPage(b, program);
    for (let i = 0; i < loads; i++) {
      await page.goto(program.entry);
      await page.waitForSelector("html[data-ready]");
      const t = await page.evaluate(() => ({
        shown: performance.getEntriesByName("zm-first-render")[0].startTime,
        build: performance.getEntriesByName("zm-refresh")[0].duration,
        cards: document.querySelectorAll(".printer").length,
      }));
      if (t.cards !== 20) throw new Error(`${t.cards} printer cards`);
      first.push(t.shown);
      build.push(t.build);
      if (i === 0) {
        await refreshes(page, rounds);
        refresh.push(...await page.evaluate(() => performance.getEntriesByName("zm-refresh").slice(1).map((e) => e.duration)));
      }
    }
    await page.context().close();
    const bytes = ["index.html", "app.css", "app.js"].map((f) => fs.statSync(path.join(__dirname, "../../src/ui/web", f)).size);
    console.log(`first full render (navigation start to status shown), ${loads} loads: ${fmt(first)}`);
    console.log(`first status drawn (parse and build of 20 printer and 5 scale cards): ${fmt(build)}`);
    console.log(`one 5 s refresh, script time, ${refresh.length} refreshes: ${fmt(refresh)}`);
    console.log(`page files: index.html ${bytes[0]} + app.css ${bytes[1]} + app.js ${bytes[2]} = ${bytes.reduce((a, c) => a + c)} bytes`);
  } finally {
    await b.close();
    await program.stop();
  }
})().catch((e) => { console.error(e); process.exit(1); });
