// The world behind the page: the built program in a home of its own, the
// simulators from tools/, and headless Chromium driven by playwright-core.
"use strict";
const { spawn, spawnSync } = require("node:child_process");
const fs = require("node:fs");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");
const { chromium } = require("playwright-core");

const BUILD = process.env.ZM_BUILD || path.resolve(__dirname, "../../../build");
const BINARY = process.env.ZM_BINARY || path.join(BUILD, "zenvir-mostin");
const TOOLS = path.join(BUILD, "tools");
const SHOTS = process.env.ZM_SHOTS || path.join(BUILD, "e2e-shots");
const CHROMIUM = process.env.ZM_CHROMIUM || "/usr/bin/chromium";
// As root, without a sandbox and without any traffic of Chromium's own.
const FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync"];

const children = new Set();
process.on("exit", () => { for (const c of children) try { c.kill("SIGKILL"); } catch { /* gone */ } });

function tempDir(prefix) { return fs.mkdtempSync(path.join(os.tmpdir(), prefix)); }

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => { const p = s.address().port; s.close(() => resolve(p)); });
  });
}

// Starts a process and waits for a line of its output that matches.
function start(file, args, { env, stream = "stdout", match, timeout = 10000 } = {}) {
  const child = spawn(file, args, { env: env || process.env, stdio: ["pipe", "pipe", "pipe"] });
  children.add(child);
  child.on("exit", () => children.delete(child));
  const out = { stdout: "", stderr: "" };
  child.stdout.on("data", (d) => { out.stdout += d; });
  child.stderr.on("data", (d) => { out.stderr += d; });
  child.out = out;
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${path.basename(file)} did not start:\n${out.stdout}${out.stderr}`)), timeout);
    const check = () => {
      const m = match.exec(out[stream]);
      if (!m) return;
      clearTimeout(timer);
      child[stream].off("data", check);
      resolve({ child, m });
    };
    child[stream].on("data", check);
    child.once("exit", (code) => { clearTimeout(timer); reject(new Error(`${path.basename(file)} exited ${code}:\n${out.stdout}${out.stderr}`)); });
  });
}

async function stop(child) {
  if (!child || child.exitCode !== null || child.signalCode) return;
  const done = new Promise((r) => child.once("exit", r));
  child.kill("SIGTERM");
  const t = setTimeout(() => child.kill("SIGKILL"), 5000);
  await done;
  clearTimeout(t);
}

// Where update checks go unless a test gives a server: a local port where
// nothing answers, so no test resolves a real host name.
const NO_UPDATES = "http://127.0.0.1:1/apps/zenvir-mostin.json";

class Program {
  // cfg is the first config.json; prepare may add files to the home (the
  // settings folder and the home are its arguments); env adds variables;
  // net is a LocalNet to run in.
  static async start(cfg = {}, { prepare, env = {}, net } = {}) {
    const p = new Program();
    p.home = tempDir("zm-e2e-");
    p.settings = path.join(p.home, "config", "Zenvir Mostin");
    for (const d of ["config", "run", "data", "bin"]) fs.mkdirSync(path.join(p.home, d), { recursive: true });
    fs.mkdirSync(p.settings, { recursive: true });
    p.port = cfg.uiPort || await freePort();
    fs.writeFileSync(path.join(p.settings, "config.json"), JSON.stringify(Object.assign({ uiPort: p.port, manifestUrl: NO_UPDATES }, cfg)));
    if (prepare) prepare(p.settings, p.home);
    p.env = {
      HOME: p.home, XDG_CONFIG_HOME: path.join(p.home, "config"), XDG_RUNTIME_DIR: path.join(p.home, "run"),
      XDG_DATA_HOME: path.join(p.home, "data"), PATH: path.join(p.home, "bin") + ":/usr/local/bin:/usr/bin:/bin",
      TZ: "UTC", CUPS_SERVER: path.join(p.home, "no-cups.sock"), ...env,
    };
    const [file, args] = net ? net.wrap(BINARY, ["-minimized"]) : [BINARY, ["-minimized"]];
    const started = await start(file, args, { env: p.env, stream: "stderr", match: new RegExp("страница настроек: http://127\\.0\\.0\\.1:" + p.port) });
    p.child = started.child;
    p.token = p.config().uiToken;
    return p;
  }
  get origin() { return "http://127.0.0.1:" + this.port; }
  get entry() { return this.origin + "/?t=" + this.token; }
  config() { return JSON.parse(fs.readFileSync(path.join(this.settings, "config.json"), "utf8")); }
  log() { return this.child.out.stderr; }
  // A call of the page's own API from the test.
  async api(method, target, body) {
    const r = await fetch(this.origin + target, { method, headers: { Cookie: "tmp_token=" + this.token, "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body) });
    const text = await r.text();
    try { return { status: r.status, body: JSON.parse(text) }; } catch { return { status: r.status, body: text }; }
  }
  async stop() { await stop(this.child); fs.rmSync(this.home, { recursive: true, force: true }); }
}

// A raw network printer writing each job to a file; with a queue name also
// a private CUPS scheduler with that raw queue printing to it (cupsServer).
class Sink {
  // net and device: run in a LocalNet, in its devices' namespace; more: more arguments.
  static async start({ cups, host = "127.0.0.1", port = 0, net, device = false, more = [] } = {}) {
    const s = new Sink();
    s.dir = tempDir("zm-sink-");
    const args = ["--host", host, "--port", String(port), "--dir", s.dir, ...more].concat(cups ? ["--cups", cups] : []);
    const match = cups ? /:(\d+)\n[\s\S]*CUPS_SERVER=(\S+)\n/ : /:(\d+)\n/;
    const sink = path.join(TOOLS, "printer-sink", "printer-sink");
    const [file, a] = net ? net.wrap(sink, args, { device }) : [sink, args];
    const { child, m } = await start(file, a, { match, timeout: 30000 });
    s.child = child;
    s.port = +m[1];
    s.cupsServer = m[2];
    return s;
  }
  // One more raw queue on the sink's scheduler.
  addQueue(name, uri, net) {
    const args = ["-h", this.cupsServer, "-p", name, "-E", "-v", uri, "-m", "raw"];
    const [file, a] = net ? net.wrap("lpadmin", args) : ["lpadmin", args];
    const r = spawnSync(file, a, { encoding: "utf8" });
    if (r.status !== 0) throw new Error("lpadmin: " + r.stderr);
  }
  jobs() {
    return fs.readdirSync(this.dir).filter((f) => f.startsWith("job-")).sort().map((f) => fs.readFileSync(path.join(this.dir, f), "latin1"));
  }
  async stop() { await stop(this.child); fs.rmSync(this.dir, { recursive: true, force: true }); }
}

// A retail scale on TCP; set() changes what it shows.
class Scale {
  static async start(protocol, weight = 0) {
    const s = new Scale();
    const { child, m } = await start(path.join(TOOLS, "scale-sim", "scale-sim"),
      ["--protocol", protocol, "--tcp", "127.0.0.1:0", "--weight", String(weight)], { match: /tcp 127\.0\.0\.1:(\d+)/ });
    s.child = child;
    s.port = +m[1];
    return s;
  }
  set(command) { this.child.stdin.write(command + "\n"); }
  async stop() { await stop(this.child); }
}

// The cabinet's server: codes for linking, devices, jobs.
class Cabinet {
  static async start(args = [], net) {
    const c = new Cabinet();
    const file = [path.join(BUILD, "cabinet-sim"), path.join(TOOLS, "cabinet-sim", "cabinet-sim")].find((f) => fs.existsSync(f));
    const [f, a] = net ? net.wrap(file, args) : [file, args];
    const { child, m } = await start(f, a, { match: /^(http\S+)\n/ });
    c.child = child;
    c.url = m[1];
    return c;
  }
  async control(target, body) {
    const r = await fetch(this.url + target, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body || {}) });
    const v = await r.json();
    return v.data !== undefined ? v.data : v;
  }
  async get(target) {
    const v = await (await fetch(this.url + target)).json();
    return v.data !== undefined ? v.data : v;
  }
  async code(company = {}) { return (await this.control("/sim/codes", company)).code; }
  async stop() { await stop(this.child); }
}

// The version of the built program, as it tells it.
function programVersion() {
  const out = spawnSync(BINARY, ["-version"], { encoding: "utf8" });
  return /\d+\.\d+\.\d+/.exec(out.stdout + out.stderr)[0];
}

// The update server offering a signed program file of the given version.
class UpdateServer {
  static async start(version) {
    const u = new UpdateServer();
    const key = path.resolve(__dirname, "../../fixtures/update/test-signing-key.pem");
    const { child, m } = await start(path.join(TOOLS, "update-server", "update-server"),
      ["--file", BINARY, "--key", key, "--version", version], { match: /^(http\S+)\n/ });
    u.child = child;
    u.url = m[1];
    return u;
  }
  async stop() { await stop(this.child); }
}

// Two network namespaces of the test's own joined by a veth pair: the
// program's, with 192.168.77.5/16 (a LAN address, and a network larger than
// the /24 a search covers), and the devices', with the addresses in DEVICES.
// Nothing leads out of them. Needs root and iproute2; open() answers null
// otherwise.
class LocalNet {
  static open() {
    if (process.getuid() !== 0 || spawnSync("ip", ["-V"]).status !== 0) return null;
    LocalNet.sweep();
    const n = new LocalNet();
    n.name = "zme2e" + process.pid;
    n.devices = n.name + "d";
    process.on("exit", () => n.close());
    const ip = (...a) => {
      const r = spawnSync("ip", a, { encoding: "utf8" });
      if (r.status !== 0) { n.close(); throw new Error(`ip ${a.join(" ")}: ${r.stderr}`); }
    };
    ip("netns", "add", n.name);
    ip("netns", "add", n.devices);
    ip("-n", n.name, "link", "set", "lo", "up");
    ip("-n", n.devices, "link", "set", "lo", "up");
    ip("-n", n.name, "link", "add", "eth0", "type", "veth", "peer", "name", "eth1", "netns", n.devices);
    ip("-n", n.name, "addr", "add", n.address + "/16", "dev", "eth0");
    for (const a of LocalNet.DEVICES) ip("-n", n.devices, "addr", "add", a + "/16", "dev", "eth1");
    ip("-n", n.name, "link", "set", "eth0", "up");
    ip("-n", n.devices, "link", "set", "eth1", "up");
    return n;
  }
  // Namespaces left by runs that were killed.
  static sweep() {
    const list = spawnSync("ip", ["netns", "list"], { encoding: "utf8" }).stdout || "";
    for (const m of list.matchAll(/^zme2e(\d+)d?\b/gm)) {
      try { process.kill(+m[1], 0); } catch { spawnSync("ip", ["netns", "del", m[0]]); }
    }
  }
  get address() { return "192.168.77.5"; }
  // A file run in the program's namespace, or in the devices' one.
  wrap(file, args, { device = false } = {}) { return ["ip", ["netns", "exec", device ? this.devices : this.name, file, ...args]]; }
  // A JSON POST from inside the program's namespace, where the test cannot
  // reach; answers the parsed body.
  post(url, body, cookie = "") {
    const script = "fetch(process.argv[1], { method: 'POST', headers: { 'Content-Type': 'application/json', Cookie: process.argv[3] }," +
      " body: process.argv[2] }).then((r) => r.text()).then((t) => process.stdout.write(t))";
    const r = spawnSync("ip", ["netns", "exec", this.name, process.execPath, "-e", script, url, JSON.stringify(body), cookie], { encoding: "utf8" });
    if (r.status !== 0) throw new Error(`POST ${url} in ${this.name}: ${r.stderr}`);
    return JSON.parse(r.stdout);
  }
  // Chromium started inside the program's namespace, to reach its 127.0.0.1.
  chromium() {
    const script = path.join(tempDir("zm-netns-"), "chromium");
    fs.writeFileSync(script, `#!/bin/sh\nexec ip netns exec ${this.name} ${CHROMIUM} "$@"\n`, { mode: 0o755 });
    return script;
  }
  close() {
    if (!this.name) return;
    spawnSync("ip", ["netns", "del", this.name]);
    spawnSync("ip", ["netns", "del", this.devices]);
    this.name = "";
  }
}
LocalNet.DEVICES = ["192.168.77.20", "192.168.77.21", "192.168.77.22"];

async function browser(net) {
  // launch() gives every run a fresh profile folder of its own (--user-data-dir).
  return chromium.launch({ executablePath: net ? net.chromium() : CHROMIUM, headless: true, args: FLAGS });
}

// A page opened the way the tray opens it; collects script errors and
// Content-Security-Policy refusals, which no test may cause.
// tz is the browser's time zone.
async function openPage(b, program, { width = 1280, height = 800, hash = "", before, tz = "UTC" } = {}) {
  const context = await b.newContext({ viewport: { width, height }, locale: "ru-RU", timezoneId: tz });
  const page = await context.newPage();
  page.problems = [];
  page.on("pageerror", (e) => page.problems.push("script error: " + e.message));
  page.on("console", (m) => { if (m.type() === "error" && !/Failed to load resource/.test(m.text())) page.problems.push("console: " + m.text()); });
  if (before) await before(page);
  if (process.env.ZM_PAGE_DIR) {
    // The browser follows the token's redirect without asking the route, so
    // the cookie is taken first and "/" opened directly.
    await pageFromDisk(page);
    await context.request.get(program.entry, { maxRedirects: 0 });
    await page.goto(program.origin + "/" + hash);
  } else {
    await page.goto(program.entry + hash);
  }
  await page.waitForSelector("html[data-ready]");
  return page;
}

// For working on the page: ZM_PAGE_DIR=src/ui/web serves its files from disk
// instead of those compiled into the program.
async function pageFromDisk(page) {
  const dir = path.resolve(__dirname, "../../..", process.env.ZM_PAGE_DIR);
  const file = (name) => fs.readFileSync(path.join(dir, name), "utf8");
  await page.route(/\/static\/app\.(js|css)$/, (route) =>
    route.fulfill({ body: file(path.basename(new URL(route.request().url()).pathname)),
      contentType: route.request().url().endsWith(".js") ? "text/javascript" : "text/css" }));
  await page.route((u) => u.pathname === "/", async (route) => {
    const r = await route.fetch({ maxRedirects: 0 });
    if (r.status() !== 200) return route.fulfill({ response: r });
    return route.fulfill({ response: r, body: file("index.html") });
  });
}

// Waits until the page has drawn n more status answers.
async function refreshes(page, n = 1) {
  const now = await page.evaluate(() => performance.getEntriesByName("zm-refresh").length);
  await page.waitForFunction((want) => performance.getEntriesByName("zm-refresh").length >= want, now + n, { timeout: 7000 + 5500 * n });
}

async function until(fn, what, timeout = 10000) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function shot(page, name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, name + ".png"), fullPage: true });
}

module.exports = { programVersion, Program, Sink, Scale, Cabinet, UpdateServer, LocalNet, browser, openPage, refreshes, until, shot, freePort, tempDir, SHOTS };
