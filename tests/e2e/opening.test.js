// The page as the program itself opens it in the browser: the opener is
// handed a file that only this user can read (its arguments are open to
// every user of the computer), and the file leads the browser into the page.
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { Program, browser, until } = require("./lib/rig");

let program, b;

before(async () => {
  // An unlinked computer opens its page at start; this opener only notes what it was given.
  const opener = (settings, home) =>
    fs.writeFileSync(path.join(home, "bin", "xdg-open"), '#!/bin/sh\necho "$*" >> "$HOME/opened"\n', { mode: 0o755 });
  program = await Program.start({}, { prepare: opener });
  b = await browser();
});
after(async () => {
  await b?.close();
  await program?.stop();
});

test("the opened file leads the browser into the page, and no argument carries the token", async () => {
  const opened = await until(() => {
    try { return fs.readFileSync(path.join(program.home, "opened"), "utf8").trim(); } catch { return ""; }
  }, "the program to open its page");
  assert.match(opened, /^file:\/\/\/.+\.html$/);
  assert.ok(!opened.includes(program.token), opened);
  const file = decodeURIComponent(opened.slice("file://".length));
  assert.equal(fs.statSync(file).mode & 0o777, 0o600);
  assert.equal(fs.statSync(path.dirname(file)).mode & 0o777, 0o700);

  const context = await b.newContext({ locale: "ru-RU", timezoneId: "UTC" });
  const page = await context.newPage();
  await page.goto(opened);
  await page.waitForSelector("html[data-ready]");
  // The token left the address bar for the cookie.
  assert.equal(page.url(), program.origin + "/");
  assert.equal((await context.cookies(program.origin)).find((c) => c.name === "tmp_token")?.value, program.token);
  await context.close();
});
