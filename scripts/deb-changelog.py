#!/usr/bin/env python3
"""The package's changelog in Debian's format, from the change history the
program carries: scripts/deb-changelog.py HISTORY PACKAGE "NAME <MAIL>"."""
import datetime
import re
import sys
import textwrap

history, package, maintainer = sys.argv[1:4]
releases = []
for line in open(history, encoding="utf-8"):
    line = line.rstrip("\r\n")
    m = re.fullmatch(r"## (\d+\.\d+\.\d+) — (\d{2})\.(\d{2})\.(\d{4})\s*", line)
    if m:
        day = datetime.datetime(int(m[4]), int(m[3]), int(m[2]), 12, tzinfo=datetime.timezone.utc)
        releases.append((m[1], day, []))
    elif releases and line.startswith("- "):
        releases[-1][2].append(line[2:].strip())
if not releases:
    sys.exit("в истории изменений нет ни одного выпуска")

out = []
for version, day, notes in releases:
    out.append(f"{package} ({version}) stable; urgency=medium\n")
    for note in notes:
        out.append(textwrap.fill(note, width=78, initial_indent="  * ", subsequent_indent="    "))
    out.append(f"\n -- {maintainer}  {day.strftime('%a, %d %b %Y %H:%M:%S %z')}\n")
sys.stdout.write("\n".join(out))
