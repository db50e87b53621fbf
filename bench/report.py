#!/usr/bin/env python3
"""Runs every benchmark of the project and prints one table: figure, target,
measured, pass/fail. Each benchmark's whole output is kept in the run folder.

The targets are the ones the project set for each figure; a figure without
one is shown for information ("—"). Benchmarks that need root, an X server
or Chromium say so in their row when they cannot run.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def num(rx, text, group=1, default=None):
    m = re.search(rx, text, re.M)
    return float(m[group]) if m else default


# Each benchmark: name, command (full and quick), and rows. A row is
# (figure, target text, value(text) → number or None, unit, check(number) → bool or None).
def startup_rows(text):
    return [
        ("старт до строки запуска, медиана", "—", num(r"start to start line: median ([\d.]+) ms", text), "мс", None),
        ("память без дела", "—", num(r"idle resident memory: (\d+) KiB", text), "КиБ", None),
        ("процессор без дела", "—", num(r"idle CPU: .*\(([\d.]+)%\)", text), "%", None),
    ]


def tray_rows(text):
    head, _, tray = text.partition("with the tray:")
    s0 = num(r"start to start line: median ([\d.]+) ms", head)
    s1 = num(r"start to start line: median ([\d.]+) ms", tray)
    m0 = num(r"idle resident memory: (\d+) KiB", head)
    m1 = num(r"idle resident memory: (\d+) KiB", tray)
    ds = s1 - s0 if s0 is not None and s1 is not None else None
    dm = m1 - m0 if m0 is not None and m1 is not None else None
    return [
        ("значок: прибавка к старту", "≤ 5 мс", ds, "мс", lambda v: v <= 5),
        ("значок: прибавка к памяти", "≤ 1024 КиБ", dm, "КиБ", lambda v: v <= 1024),
        ("значок: старт до значка, медиана", "—", num(r"start to icon shown: median ([\d.]+) ms", tray), "мс", None),
    ]


def tray_share_rows(text):
    return [
        ("значок: обновление автозапуска и ярлыка, медиана", "—",
         num(r"autostart and launcher refresh: min [\d.]+ ms, median ([\d.]+) ms", text), "мс", None),
        ("значок: открыт на шине, медиана", "—", num(r"tray opened on the bus: min [\d.]+ ms, median ([\d.]+) ms", text),
         "мс", None),
        ("значок: принят панелью, медиана", "—",
         num(r"tray opened and taken by the panel: min [\d.]+ ms, median ([\d.]+) ms", text), "мс", None),
    ]


def ui_rows(text):
    return [
        ("/api/status (20 принтеров, 5 весов), медиана", "—", num(r"/api/status.*median ([\d.]+) ms", text), "мс", None),
        ("/api/status, p99", "—", num(r"/api/status.*p99 ([\d.]+) ms", text), "мс", None),
        ("16 потоков весов: рост памяти", "—", num(r"growth ([+-]?\d+) KiB", text), "КиБ", None),
        ("16 потоков весов: процессор", "—", num(r"streams on one scale.*CPU [\d.]+ s \(([\d.]+)%\)", text), "%", None),
    ]


def page_rows(text):
    return [
        ("страница: первый полный вид, медиана", "< 150 мс", num(r"first full render.*: median ([\d.]+) ms", text), "мс",
         lambda v: v < 150),
        ("страница: одно обновление, время скрипта, медиана", "< 5 мс",
         num(r"one 5 s refresh, script time.*: median ([\d.]+) ms", text), "мс", lambda v: v < 5),
        ("страница: три файла", "< 81920 байт", num(r"page files: .* = (\d+) bytes", text), "байт",
         lambda v: v < 80 * 1024),
    ]


def window_rows(text):
    return [
        ("окно подтверждения: до экрана, медиана", "< 100 мс", num(r"до экрана, \d+ показов: .*медиана ([\d.]+) мс", text),
         "мс", lambda v: v < 100),
        # Pages come and go with the allocator; a kept window would be megabytes.
        ("окно подтверждения: осталось после закрытия", "ничего (≤ 64 КиБ)",
         num(r"после закрытия \+(-?\d+) КиБ к первому закрытому", text), "КиБ", lambda v: v <= 64),
    ]


def offer_rows(text):
    return [
        ("подключение одной кнопкой: до окна, медиана", "—", num(r"от предложения до окна.*медиана ([\d.]+) мс", text),
         "мс", None),
    ]


def update_rows(text):
    return [
        ("обновление 20 МиБ: время проверки", "< 1000 мс", num(r"check time: ([\d.]+) ms", text), "мс",
         lambda v: v < 1000),
        ("обновление: пик памяти сверх программы", "< 1.2 × файл", num(r"peak above the resting program: .*= ([\d.]+) x",
                                                                      text), "× файл", lambda v: v < 1.2),
        ("обновление: пик памяти целиком", "—", num(r"whole peak: ([\d.]+) x", text), "× файл", None),
    ]


def scales_rows(text):
    return [
        ("весы: процессор на показание", "—", num(r"cpu per reading: ([\d.]+) us", text), "мкс", None),
        ("весы: от ответа до последнего подписчика, p99", "—", num(r"answer to last subscriber: .*p99 ([\d.]+) us", text),
         "мкс", None),
    ]


def station_rows(text):
    return [
        ("станция: доставка показаний, p99", "< 5 мс", num(r"доставка показаний.*p99 ([\d.]+) мс", text), "мс",
         lambda v: v < 5),
        ("станция: печать, медиана", "< 10 мс", num(r"печать \(от .*p50 ([\d.]+) мс", text), "мс", lambda v: v < 10),
        ("станция: память на ТСД без дела", "< 64 КиБ", num(r"каждый следующий ([-\d.]+) КБ", text), "КиБ", lambda v: v < 64),
        ("станция: процессор", "—", num(r"процессор программы: .*\(([\d.]+)% одного ядра\)", text), "%", None),
    ]


def discovery_rows(text):
    return [
        ("поиск в сети: принтеры", "< 6000 мс", num(r"^printers\s+(\d+) ms", text), "мс", lambda v: v < 6000),
        ("поиск в сети: весы", "< 6000 мс", num(r"^scales\s+(\d+) ms", text), "мс", lambda v: v < 6000),
        ("поиск в сети: принтеры за прокси", "—", num(r"^printers, proxy\s+(\d+) ms", text), "мс", None),
    ]


def gbench(name_rx, label, unit):
    def rows(text):
        return [(label, "—", num(rf"^{name_rx}\S*_median\s+([\d.]+)", text), unit, None)]
    return rows


def printer_rows(text):
    return (gbench("BM_PrintTCP", "печать 14 КБ на сетевой принтер, медиана", "мс")(text) +
            gbench("BM_PrintCUPS", "печать 14 КБ через CUPS, медиана", "мс")(text))


def labels_rows(text):
    m = re.search(r"^BM_RasterEncodePNG/1/1/0\S*\s+([\d.]+) (\w+)", text, re.M)
    units = {"ns": "нс", "us": "мкс", "ms": "мс", "s": "с"}
    return [("тестовая этикетка 100×150 мм 600 dpi ZPL с картинкой", "—", float(m[1]) if m else None,
             units.get(m[2], m[2]) if m else "", None)]


def cabinet_rows(text):
    return [
        ("задание кабинета до принтера по каналу, медиана", "—", num(r"^channel\s.*median=([\d.]+) ms", text), "мс", None),
        ("задание кабинета до принтера опросом, медиана", "—", num(r"^polling\s.*median=([\d.]+) ms", text), "мс", None),
    ]


def soak_rows(text):
    figures = [line for line in text.splitlines() if line.startswith(("задания:", "память:", "дескрипторы:", "ПРОВАЛ:"))]
    failed = text.count("ПРОВАЛ:")
    verdict = None if "итог:" not in text else ("все пройдены" if "итог: пройдено" in text else f"провалено {failed}")
    rows = [("выдержка под сбоями: проверки", "все пройдены", verdict, "", lambda v: v == "все пройдены"),
            ("выдержка: рост памяти", "< 5 %", num(r"рост ([-\d.]+)%", text), "%", lambda v: v < 5)]
    return rows, figures


def build_dir():
    return ROOT / "build"


def benches(quick, soak_seconds):
    b = build_dir()
    q = quick
    return [
        ("start-up", ["bench/startup.sh", "5" if q else "20", "5" if q else "10"], startup_rows),
        ("tray", ["bench/tray.sh", "5" if q else "20", "5" if q else "10"], tray_rows),
        ("tray share", ["bench/desktop/tray.sh", "10" if q else "30"], tray_share_rows),
        ("settings server", ["bench/ui/run.sh", "500" if q else "2000", "15" if q else "60"], ui_rows),
        ("settings page", ["bench/ui/page.sh", "5" if q else "10", "3" if q else "6"], page_rows),
        ("window", ["env", "ZM_REBUILD=0", "bench/desktop/run.sh", "10" if q else "20"], window_rows),
        ("one-button window", [str(b / "bench/pairing/bench_offer_window"), "3" if q else "5"], offer_rows),
        ("update", ["bench/update/run.sh", "20"], update_rows),
        ("scales", ["bench/scales/run.sh", "10" if q else "30"], scales_rows),
        ("station", ["bench/station/run.sh", "20" if q else "60"], station_rows),
        ("discovery", ["bench/discovery/run.sh", "1"], discovery_rows),
        ("printer", [str(b / "bench/printer/bench_printer")], printer_rows),
        ("labels", [str(b / "bench/labels/bench_labels"), "--benchmark_min_time=0.1" if q else "--benchmark_min_time=0.5"],
         labels_rows),
        ("cabinet", [str(b / "bench/cabinet/bench_cabinet_latency"), "--jobs", "30" if q else "200"], cabinet_rows),
        ("soak", ["bench/soak/run.sh", str(soak_seconds)], soak_rows),
    ]


def run(name, argv, out_dir, timeout):
    out = out_dir / f"{name.replace(' ', '-')}.txt"
    env = dict(os.environ, ZM_JOBS=os.environ.get("ZM_JOBS", "1"), ZM_SOAK_NO_BUILD="1")
    start = time.monotonic()
    try:
        p = subprocess.run(argv, cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, timeout=timeout)
        text, code = p.stdout.decode(errors="replace"), p.returncode
    except subprocess.TimeoutExpired as e:
        text, code = (e.stdout or b"").decode(errors="replace") + f"\n(прервано через {timeout} с)", -1
    except OSError as e:
        text, code = str(e), -1
    out.write_text(text)
    return text, code, time.monotonic() - start, out


def fmt_value(v, unit):
    if v is None:
        return "нет данных"
    if isinstance(v, str):
        return v
    s = f"{v:.0f}" if abs(v) >= 100 or v == int(v) else f"{v:.2f}"
    return f"{s} {unit}".strip()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="fewer runs and shorter loads")
    ap.add_argument("--soak-seconds", type=int, default=60)
    ap.add_argument("--only", nargs="*", help="benchmark names to run")
    a = ap.parse_args()
    subprocess.run(["./scripts/build.sh"], cwd=ROOT, check=True, stdout=subprocess.DEVNULL,
                   env=dict(os.environ, ZM_JOBS=os.environ.get("ZM_JOBS", "1")))
    out_dir = Path(tempfile.mkdtemp(prefix="zm-bench-"))
    table, notes, failed = [], [], 0
    for name, argv, parse in benches(a.quick, a.soak_seconds):
        if a.only and name not in a.only:
            continue
        print(f"… {name}", file=sys.stderr, flush=True)
        text, code, secs, out = run(name, argv, out_dir, timeout=1800)
        parsed = parse(text)
        if isinstance(parsed, tuple):
            parsed, extra = parsed
            notes += extra
        for figure, target, value, unit, check in parsed:
            if value is None:
                verdict = "нет данных" if code == 0 else f"не прошёл (код {code})"
            elif check is None:
                verdict = "—"
            else:
                verdict = "да" if check(value) else "НЕТ"
            failed += verdict not in ("да", "—")
            table.append((figure, target, fmt_value(value, unit), verdict))
    widths = [max(len(r[i]) for r in table + [("показатель", "цель", "измерено", "в норме")]) for i in range(4)]
    line = lambda r: " | ".join(c.ljust(w) for c, w in zip(r, widths))
    print(line(("показатель", "цель", "измерено", "в норме")))
    print("-+-".join("-" * w for w in widths))
    for r in table:
        print(line(r))
    for n in notes:
        print(n)
    print(f"выводы бенчмарков: {out_dir}")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
