#!/usr/bin/env python3
"""Soak and faults: the built program under steady load while its world misbehaves.

Cabinet jobs arrive at a fixed rate; the cabinet drops the push channel every
10 s; the printer refuses one job in ten and stalls one in fifty longer than
the program waits; one scale drops its connection every 30 s; 50 scale event
streams and 8 handheld terminals stay connected. Afterwards every job must be
printed exactly once or reported failed, every result delivered once, file
descriptors back to their count, memory grown less than 5 % and no log line
repeated beyond one per fault that can cause it.

Run by bench/soak/run.sh inside a network namespace of its own: everything is
on that namespace's loopback, and the station (which admits no loopback
peers) listens on a private address there.
"""
import argparse
import base64
import hashlib
import json
import os
import re
import selectors
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from collections import Counter
from pathlib import Path

DEVICE, SECRET = "soak-pc", "soak-secret"
SCALES = 4            # the hub takes at most 16 watchers per scale
SSE_CLIENTS = 50
TERMINALS = 8
PAYLOAD = 16 * 1024   # larger than the printer's shrunken window, so a stall is never acknowledged
LOG_TIME = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http(method, url, body=None, headers=None, timeout=10):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(url, data=data, method=method, headers=headers or {})
    if data is not None:
        req.add_header("Content-Type", "application/json")
    with urllib.request.urlopen(req, timeout=timeout) as r:
        return json.loads(r.read() or b"null")


class Proc:
    """A child whose output goes to a file, with a wait for a line in it."""

    def __init__(self, name, argv, work, env=None, stdin=None, stream="stdout"):
        self.name = name
        self.out = work / f"{name}.out"
        self.err = work / f"{name}.err"
        self.stream = self.out if stream == "stdout" else self.err
        self.p = subprocess.Popen(argv, stdout=open(self.out, "wb"), stderr=open(self.err, "wb"), env=env,
                                  stdin=subprocess.PIPE if stdin else subprocess.DEVNULL)

    def wait_line(self, pattern, timeout=20):
        rx = re.compile(pattern)
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            m = rx.search(self.stream.read_text(errors="replace"))
            if m:
                return m
            if self.p.poll() is not None:
                break
            time.sleep(0.05)
        raise RuntimeError(f"{self.name}: no «{pattern}»:\n{self.stream.read_text(errors='replace')[-2000:]}\n"
                           f"{self.err.read_text(errors='replace')[-2000:]}")

    def stop(self, timeout=10):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
            try:
                self.p.wait(timeout)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        return self.p.returncode


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def rss_kb(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return -1


class EventStreams(threading.Thread):
    """Scale event streams of the settings page, all on one selector."""

    def __init__(self, port, token, keys):
        super().__init__(daemon=True)
        self.sel = selectors.DefaultSelector()
        self.events = [0] * len(keys)
        self.ended = [0] * len(keys)
        self.last = [0.0] * len(keys)
        self.stop = False
        for i, key in enumerate(keys):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall((f"GET /api/scales/stream?key={key} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                       f"Cookie: tmp_token={token}\r\nAccept: text/event-stream\r\n\r\n").encode())
            s.setblocking(False)
            self.sel.register(s, selectors.EVENT_READ, i)

    def run(self):
        while not self.stop:
            for key, _ in self.sel.select(0.5):
                i = key.data
                try:
                    chunk = key.fileobj.recv(65536)
                except BlockingIOError:
                    continue
                except OSError:
                    chunk = b""
                if not chunk:
                    self.ended[i] += 1
                    self.sel.unregister(key.fileobj)
                    key.fileobj.close()
                    continue
                self.events[i] += chunk.count(b"\ndata:") + chunk.startswith(b"data:")
                self.last[i] = time.monotonic()

    def close(self):
        self.stop = True
        self.join(5)
        for key in list(self.sel.get_map().values()):
            key.fileobj.close()


class Soak:
    def __init__(self, args):
        self.a = args
        self.build = Path(args.build).resolve()
        self.work = Path(tempfile.mkdtemp(prefix="zm-soak-"))
        self.procs = []
        self.jobs = {}        # job id → sequence number in its payload
        self.faults = Counter()
        self.failures = []
        self.figures = []

    def start(self, name, argv, **kw):
        p = Proc(name, argv, self.work, **kw)
        self.procs.append(p)
        return p

    # --- the world -------------------------------------------------------
    def start_world(self):
        b = self.build
        cab = self.start("cabinet", [str(b / "cabinet-sim"), "--device", DEVICE, "--secret", SECRET,
                                     "--hello-poll-seconds", "30"])
        self.cabinet = cab.wait_line(r"^(http://\S+)")[1]
        self.jobs_dir = self.work / "printed"
        sink = self.start("printer", [str(b / "tools/printer-sink/printer-sink"), "--port", "0", "--dir",
                                      str(self.jobs_dir), "--mode", "mixed", "--refuse-every", "10",
                                      "--stall-every", "50", "--stall-seconds", "12"])
        self.printer_port = int(sink.wait_line(r"принтер слушает 127\.0\.0\.1:(\d+)")[1])
        self.sink = sink
        self.scales = []
        for i in range(SCALES):
            s = self.start(f"scale{i}", [str(b / "tools/scale-sim/scale-sim"), "--protocol", "mertech-m-er", "--tcp",
                                         "127.0.0.1:0", "--weight", str(1000 + i)], stdin=True)
            port = int(s.wait_line(r"tcp 127\.0\.0\.1:(\d+)")[1])
            self.scales.append((s, port))
        self.scale_keys = [f"scale-tcp:127.0.0.1:{port}" for _, port in self.scales]

    def start_program(self):
        home = self.work / "home"
        self.settings = home / "config" / "Zenvir Mostin"
        self.settings.mkdir(parents=True)
        for d in ("run", "data", "bin"):
            (home / d).mkdir()
        self.ui_port = free_port()
        key = f"tcp:127.0.0.1:{self.printer_port}"
        self.printer_key = key
        cfg = {
            "server": self.cabinet, "deviceId": DEVICE, "secretToken": SECRET, "companyId": 7701,
            "pollSeconds": 2, "uiPort": self.ui_port, "autostart": False,
            "manifestUrl": "http://127.0.0.1:1/apps/zenvir-mostin.json",
            "stationLan": True, "stationLanPort": free_port(),
            "network": [{"key": key, "name": "Склад", "host": "127.0.0.1", "port": self.printer_port}],
            "scales": [{"key": k, "name": f"Весы {i}", "driver": "mertech-m-er", "kind": "tcp",
                        "host": "127.0.0.1", "port": p} for i, (k, (_, p)) in enumerate(zip(self.scale_keys, self.scales))],
        }
        (self.settings / "config.json").write_text(json.dumps(cfg, ensure_ascii=False))
        env = {"HOME": str(home), "XDG_CONFIG_HOME": str(home / "config"), "XDG_RUNTIME_DIR": str(home / "run"),
               "XDG_DATA_HOME": str(home / "data"), "PATH": f"{home / 'bin'}:/usr/local/bin:/usr/bin:/bin",
               "TZ": "UTC", "CUPS_SERVER": str(home / "no-cups.sock")}
        self.program = self.start("program", [str(self.build / "zenvir-mostin"), "-minimized"], env=env,
                                  stream="stderr")
        self.program.wait_line(rf"страница настроек: http://127\.0\.0\.1:{self.ui_port}")
        self.station_port = int(self.program.wait_line(r"вход станции на ТСД открыт: порт (\d+)")[1])
        self.token = json.loads((self.settings / "config.json").read_text())["uiToken"]
        pem = (self.settings / "station-lan-cert.pem").read_text()
        self.fingerprint = hashlib.sha256(ssl.PEM_cert_to_DER_cert(pem)).hexdigest()
        self.pid = self.program.p.pid

    def connect_clients(self):
        keys = [self.scale_keys[i % SCALES] for i in range(SSE_CLIENTS)]
        self.streams = EventStreams(self.ui_port, self.token, keys)
        self.streams.start()
        self.terminals = []
        for i in range(TERMINALS):
            self.terminals.append(self.connect_terminal(i))

    def connect_terminal(self, i):
        """One at a time, as terminals are switched on; a refused handshake is tried again."""
        for attempt in range(3):
            t = self.start(f"terminal{i}-{attempt}", [
                str(self.build / "tools/terminal-sim/terminal-sim"), "--station",
                f"{self.a.station}:{self.station_port}", "--bind", self.a.station, "--fingerprint", self.fingerprint,
                "--cabinet", self.cabinet, "--device", DEVICE, "--terminal", f"tsd-{i}",
                "--watch", self.scale_keys[i % SCALES], "--seconds", str(10**6)])
            try:
                t.wait_line(r'"type":\s*"hello"')
                return t
            except RuntimeError as e:
                self.figure(f"ТСД tsd-{i}: вход не удался с попытки {attempt + 1}: {str(e).strip().splitlines()[-1]}")
                time.sleep(1)
        raise RuntimeError(f"ТСД tsd-{i} не вошёл за три попытки")

    # --- load and faults ---------------------------------------------------
    def queue_job(self, seq):
        payload = f"SOAK {seq}\n".encode()
        payload += b"x" * (PAYLOAD - len(payload))
        r = http("POST", f"{self.cabinet}/sim/jobs", {
            "deviceId": DEVICE, "printerKey": self.printer_key, "name": f"soak-{seq}", "language": "tspl",
            "payloadBase64": base64.b64encode(payload).decode()})
        self.jobs[r["data"]["id"]] = seq

    def drive(self, seconds):
        start = time.monotonic()
        seq = 0
        next_drop, next_scale_drop = start + 10, start + 30
        while (now := time.monotonic()) < start + seconds:
            while seq < (now - start) * self.a.rate:
                seq += 1
                self.queue_job(seq)
            if now >= next_drop:
                # A channel that keeps dropping soon after opening waits ever
                # longer to reopen, so many drops find no channel to cut.
                if http("GET", f"{self.cabinet}/sim/devices/{DEVICE}")["data"]["channels"] > 0:
                    self.faults["channel open"] += 1
                http("POST", f"{self.cabinet}/sim/channels/drop", {"deviceId": DEVICE})
                self.faults["channel"] += 1
                next_drop += 10
            if now >= next_scale_drop:
                s = self.scales[0][0].p.stdin
                s.write(b"drop\n")
                s.flush()
                self.faults["scale"] += 1
                next_scale_drop += 30
            self.sample(now - start)
            time.sleep(0.05)

    def sample(self, at):
        if at >= self.warmup and not hasattr(self, "fd_warm"):
            self.fd_warm, self.rss_warm = self.settled_fds(), rss_kb(self.pid)

    def settled_fds(self, seconds=1.5):
        """The smallest count over a few seconds: jobs and polls open sockets for moments."""
        best, end = 1 << 30, time.monotonic() + seconds
        while time.monotonic() < end:
            best = min(best, fd_count(self.pid))
            time.sleep(0.1)
        return best

    def cabinet_jobs(self):
        return {j["id"]: j for j in http("GET", f"{self.cabinet}/sim/jobs")["data"]}

    def drain(self, limit):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            jobs = self.cabinet_jobs()
            if all(j["status"] in ("done", "failed") for j in jobs.values()):
                return jobs, time.monotonic() - (end - limit)
            time.sleep(1)
        return self.cabinet_jobs(), limit

    # --- checks ------------------------------------------------------------
    def fail(self, text):
        self.failures.append(text)

    def figure(self, text):
        self.figures.append(text)

    def check_jobs(self, jobs):
        printed = Counter()
        for f in self.jobs_dir.glob("*.prn"):
            head = f.open("rb").read(32).split(b"\n", 1)[0].decode(errors="replace")
            if head.startswith("SOAK "):
                printed[int(head[5:])] += 1
        status = Counter(j["status"] for j in jobs.values())
        open_jobs = [i for i, j in jobs.items() if j["status"] not in ("done", "failed")]
        doubles, lost_report_doubles, done_unprinted, failed_printed = [], [], [], []
        for i, j in jobs.items():
            n = printed[self.jobs[i]]
            if n > 1:
                (lost_report_doubles if j["deliveries"] > 1 else doubles).append(i)
            if j["status"] == "done" and n == 0:
                done_unprinted.append(i)
            if j["status"] == "failed" and n > 0:
                failed_printed.append(i)
        self.figure(f"задания: {len(jobs)} в очереди кабинета, напечатано {status['done']}, "
                    f"не напечатано {status['failed']}, без итога {len(open_jobs)}; "
                    f"на принтере файлов {sum(printed.values())}")
        self.figure(f"повторные выдачи заданий кабинетом: {sum(1 for j in jobs.values() if j['deliveries'] > 1)}; "
                    f"двойная печать: {len(doubles)}, из-за потерянного итога: {len(lost_report_doubles)}")
        if open_jobs:
            self.fail(f"без итога остались {len(open_jobs)} заданий (первые: {open_jobs[:5]})")
        many = [i for i, j in jobs.items() if j["results"] > 1]
        if many:
            self.fail(f"итог пришёл больше одного раза у {len(many)} заданий (первые: {many[:5]})")
        if doubles:
            self.fail(f"напечатаны дважды при одной выдаче: {len(doubles)} (первые: {doubles[:5]})")
        if lost_report_doubles and not self.a.allow_doubles_from_lost_reports:
            self.fail(f"напечатаны дважды после повторной выдачи (итог потерян): {len(lost_report_doubles)}")
        if done_unprinted:
            self.fail(f"сообщены напечатанными, но не дошли до принтера: {len(done_unprinted)} "
                      f"(первые: {done_unprinted[:5]})")
        if failed_printed:
            self.fail(f"сообщены ненапечатанными, но напечатаны: {len(failed_printed)} (первые: {failed_printed[:5]})")
        spoiled = (self.sink.out.read_text(errors="replace"))
        m = re.search(r"отказано (\d+), задержано (\d+)", spoiled)
        if m:
            self.figure(f"принтер отказал {m[1]} раз, задержал {m[2]} раз")

    def check_clients(self, seconds):
        s = self.streams
        quiet = [i for i, t in enumerate(s.last) if time.monotonic() - t > 10]
        self.figure(f"потоки весов: {SSE_CLIENTS}, событий {sum(s.events)}, оборвались {sum(s.ended)}")
        if sum(s.ended):
            self.fail(f"потоков весов оборвалось: {sum(s.ended)}")
        if quiet:
            self.fail(f"потоки весов молчат дольше 10 с: {len(quiet)}")
        readings, closed = 0, 0
        for t in self.terminals:
            text = t.out.read_text(errors="replace")
            readings += text.count('"scales.reading"')
            closed += text.count("\nзакрыто ") + (t.p.poll() is not None)
        self.figure(f"ТСД: {TERMINALS}, показаний {readings}, отключились {closed}")
        if closed:
            self.fail(f"ТСД отключились: {closed}")
        if readings < TERMINALS * seconds:  # at least one reading a second each
            self.fail(f"ТСД получили мало показаний: {readings} за {seconds} с")

    def check_log(self, minutes):
        """A message is logged once until it changes: each text may come back
        once per fault that can cause it, plus its first time."""
        text = (self.settings / "zenvir-mostin.log").read_text(errors="replace")
        lines = [LOG_TIME.sub("", line) for line in text.splitlines() if line]
        counts = Counter(lines)
        bounds = [
            (re.compile(r"^канал с сервером"), self.faults["channel"] + 1),
            (re.compile(r"^весы "), self.faults["scale"] + 1),
            (re.compile(r"^принтеры сообщены серверу"), int(minutes) + 2),  # once a minute
        ]
        others = self.faults["channel"] + self.faults["scale"] + 1
        worst = 0
        for line, n in counts.items():
            allowed = next((b for rx, b in bounds if rx.search(line)), others)
            worst = max(worst, n)
            if n > allowed:
                self.fail(f"строка журнала повторилась {n} раз (допустимо {allowed}): {line[:160]}")
        self.figure(f"журнал: {len(lines)} строк, различных {len(counts)}, чаще всего одна строка {worst} раз")

    # --- the run -----------------------------------------------------------
    def run(self):
        seconds = self.a.seconds
        # Memory and descriptors are compared with their values after the
        # first minute (a third of a short run): caches, pools and the TLS
        # session are full by then.
        self.warmup = min(60, seconds / 3)
        self.start_world()
        self.start_program()
        time.sleep(2)
        fd_idle = self.settled_fds()
        self.connect_clients()
        t0 = time.monotonic()
        self.drive(seconds)
        load_s = time.monotonic() - t0
        jobs, drained = self.drain(60 + seconds / 2)
        time.sleep(2)
        fd_end, rss_end = self.settled_fds(), rss_kb(self.pid)
        cpu = sum(int(x) for x in open(f"/proc/{self.pid}/stat").read().rsplit(")", 1)[1].split()[11:13])
        cpu_s = cpu / os.sysconf("SC_CLK_TCK")
        self.sink.stop()  # its summary of spoiled jobs
        self.check_jobs(jobs)
        self.check_clients(seconds)
        self.streams.close()
        for t in self.terminals:
            t.stop()
        time.sleep(3)
        fd_after = self.settled_fds()
        self.check_log((time.monotonic() - t0) / 60)
        growth = 100.0 * (rss_end - self.rss_warm) / self.rss_warm
        self.figure(f"нагрузка {load_s:.0f} с, {self.a.rate:g} заданий/с; разбор очереди после неё {drained:.0f} с; "
                    f"сбросы канала {self.faults['channel']} (из них открытого {self.faults['channel open']}), "
                    f"обрывы весов {self.faults['scale']}")
        self.figure(f"дескрипторы: без клиентов {fd_idle}, после разгона {self.fd_warm}, в конце {fd_end}, "
                    f"после ухода клиентов {fd_after}")
        self.figure(f"память: после разгона {self.rss_warm} КБ, в конце {rss_end} КБ, рост {growth:.1f}%")
        self.figure(f"процессор программы: {cpu_s:.1f} с")
        if fd_end > self.fd_warm:
            self.fail(f"дескрипторов в конце {fd_end}, после разгона было {self.fd_warm}")
        if fd_after > fd_idle:
            self.fail(f"дескрипторов после ухода клиентов {fd_after}, до них было {fd_idle}")
        if growth >= 5:
            self.fail(f"память выросла на {growth:.1f}% (порог 5%)")
        code = self.program.stop()
        if code != 0:
            self.fail(f"программа завершилась с кодом {code}")
        for p in self.procs:
            p.stop()
        self.print_results()

    def print_results(self):
        for line in self.figures:
            print(line)
        for line in self.failures:
            print(f"ПРОВАЛ: {line}")
        print("итог: " + ("провал" if self.failures else "пройдено"))

    def cleanup(self):
        for p in self.procs:
            try:
                p.stop(3)
            except Exception:
                pass
        if not self.a.keep:
            subprocess.run(["rm", "-rf", str(self.work)])
        else:
            print(f"файлы прогона: {self.work}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("seconds", type=float, nargs="?", default=600)
    ap.add_argument("--build", default="build")
    ap.add_argument("--station", required=True, help="the private address the station listens on")
    ap.add_argument("--rate", type=float, default=5)
    ap.add_argument("--allow-doubles-from-lost-reports", action="store_true")
    ap.add_argument("--keep", action="store_true", help="keep the run's files")
    a = ap.parse_args()
    soak = Soak(a)
    try:
        soak.run()
    except Exception as e:
        print(f"ПРОВАЛ: прогон прервался: {e}")
        soak.failures.append(str(e))
    finally:
        soak.cleanup()
    sys.exit(1 if soak.failures else 0)


if __name__ == "__main__":
    main()
