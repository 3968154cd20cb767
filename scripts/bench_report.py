#!/usr/bin/env python3
"""The report of a benchmark run (scripts/bench.sh calls it).

    bench_report.py RESULTS MARKDOWN QUICK "FAILED..."

RESULTS holds one line per figure, "<program> {json}", the JSON being what a
benchmark printed after "RESULT " (bench/driver.h: title, value, unit, runs,
baseline {name, value} or null, goal, met, extra). Prints the figures beside
their baselines as a table, then writes MARKDOWN (bench/RESULTS.md) with a
description of this machine. QUICK other than "" or "0" says the run used
the smaller sizes; FAILED names the programs that crashed, timed out or
failed their own check, separated by spaces.
"""
import datetime
import json
import os
import platform
import shutil
import sys


def cpu_model():
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def mem_total():
    try:
        for line in open("/proc/meminfo"):
            if line.startswith("MemTotal:"):
                return "%.1f GiB" % (int(line.split()[1]) / 1024 / 1024)
    except OSError:
        pass
    return "unknown"


def disk():
    d = shutil.disk_usage(os.environ.get("TMPDIR", "/tmp"))
    return "%.0f GiB free of %.0f GiB" % (d.free / 2**30, d.total / 2**30)


def load():
    try:
        return open("/proc/loadavg").read().split()[0:3]
    except OSError:
        return ["?"]


def read_rows(path):
    """(program, figure) pairs; a line whose JSON does not parse is left out."""
    rows = []
    for line in open(path):
        prog, _, payload = line.partition(" ")
        try:
            rows.append((prog, json.loads(payload)))
        except ValueError:
            pass
    return rows


def fmt(v):
    if v is None:
        return "-"
    if abs(v) >= 100:
        return "%.0f" % v
    if abs(v) >= 10:
        return "%.1f" % v
    return "%.2f" % v


def ratio(r):
    b = r.get("baseline")
    if not b or not b.get("value"):
        return None
    return r["value"] / b["value"]


def baseline_text(r):
    b = r.get("baseline")
    return ("%s (%s)" % (fmt(b["value"]), b["name"])) if b else "-"


def print_table(rows, failed):
    hdr = ("figure", "value", "baseline", "ratio", "goal", "met")
    table = []
    for _, r in rows:
        rt = ratio(r)
        table.append((r["title"], "%s %s" % (fmt(r["value"]), r["unit"]), baseline_text(r),
                      ("%.2f x" % rt) if rt is not None else "-", r["goal"], "yes" if r["met"] else "NO"))
    widths = [max(len(str(x[i])) for x in [hdr] + table) for i in range(len(hdr))]
    for t in [hdr] + table:
        print("  ".join(str(t[i]).ljust(widths[i]) for i in range(len(hdr))))
    for f in failed:
        print("FAILED: %s" % f)


def markdown(rows, quick, failed):
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    out = []
    out.append("# Benchmark results\n")
    out.append("Written by `make bench` (scripts/bench.sh)%s. Each value is the median of its runs;"
               % (" in quick mode (smaller sizes, fewer runs)" if quick else ""))
    out.append("each baseline was measured in the same run on the same machine. Ratio = value / baseline.\n")
    out.append("## Machine\n")
    out.append("- CPU: %s, %d cores" % (cpu_model(), os.cpu_count() or 0))
    out.append("- Memory: %s" % mem_total())
    out.append("- Kernel: %s %s" % (platform.system(), platform.release()))
    out.append("- Disk (temporary folder): %s" % disk())
    out.append("- Load average at the end: %s" % " ".join(load()))
    out.append("- Date: %s\n" % now)
    by_prog = {}
    for prog, r in rows:
        by_prog.setdefault(prog, []).append(r)
    for prog, rs in by_prog.items():
        out.append("## %s\n" % prog)
        out.append("| figure | value | runs | baseline | ratio | goal | met |")
        out.append("|---|---|---|---|---|---|---|")
        for r in rs:
            rt = ratio(r)
            out.append("| %s | %s %s | %s | %s | %s | %s | %s |" % (
                r["title"], fmt(r["value"]), r["unit"], ", ".join(fmt(x) for x in r.get("runs", [])),
                baseline_text(r), ("%.2f" % rt) if rt is not None else "-", r["goal"],
                "yes" if r["met"] else "**no**"))
            if r.get("extra") is not None:
                out.append("|  | details: `%s` | | | | | |" % json.dumps(r["extra"]))
        out.append("")
    if failed:
        out.append("## Failed\n")
        for f in failed:
            out.append("- %s (crashed, timed out or failed its correctness check)" % f)
        out.append("")
    return "\n".join(out)


def main(argv):
    if len(argv) != 5:
        sys.exit("usage: bench_report.py RESULTS MARKDOWN QUICK FAILED")
    results_path, md_path = argv[1], argv[2]
    quick = argv[3] not in ("", "0")
    failed = argv[4].split()
    rows = read_rows(results_path)
    print_table(rows, failed)
    with open(md_path, "w") as fh:
        fh.write(markdown(rows, quick, failed))
    print("wrote %s" % md_path)


if __name__ == "__main__":
    main(sys.argv)
