#!/bin/sh
# Builds the benchmarks in BUILD (default: build), runs every bench_*
# program with a time bound, prints each figure beside its same-run baseline
# and writes bench/RESULTS.md with a description of this machine.
#
#   scripts/bench.sh [BUILD]          all benchmarks, full sizes
#   BENCH_QUICK=1 scripts/bench.sh    smaller sizes, fewer runs
#   BENCH_ONLY="sling startup"        just these programs (names without bench_)
#   BENCH_TIMEOUT=1800                seconds each program may take
#
# Exit status: non-zero when a benchmark crashes, times out or fails its own
# correctness check. A missed goal is reported, not a failure.
set -eu

BUILD=${1:-build}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac

QUICK=${BENCH_QUICK:-0}
TIMEOUT=${BENCH_TIMEOUT:-1800}
JOBS=${BENCH_JOBS:-$(nproc)}

if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD" -G Ninja >/dev/null
fi
if [ -n "${BENCH_ONLY:-}" ]; then
  targets="tandemoor tandemoor-tailnet"
  for n in $BENCH_ONLY; do targets="$targets bench_$n"; done
  # shellcheck disable=SC2086
  cmake --build "$BUILD" -j "$JOBS" --target $targets
else
  cmake --build "$BUILD" -j "$JOBS" --target benchmarks
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tandemoor-bench-run-XXXXXX")
trap 'rm -rf "$WORK"' EXIT INT TERM
RESULTS="$WORK/results.txt"
: >"$RESULTS"
FAILED=""

programs=""
if [ -n "${BENCH_ONLY:-}" ]; then
  for n in $BENCH_ONLY; do programs="$programs $BUILD/bench_$n"; done
else
  programs=$(ls "$BUILD"/bench_* 2>/dev/null || true)
fi

for prog in $programs; do
  [ -x "$prog" ] || { echo "missing: $prog" >&2; FAILED="$FAILED $(basename "$prog")"; continue; }
  name=$(basename "$prog")
  echo "== $name" >&2
  out="$WORK/$name.out"
  set +e
  BENCH_QUICK=$QUICK BENCH_BUILD_DIR="$BUILD" BENCH_TMPDIR="$WORK" \
    timeout -k 20 "$TIMEOUT" "$prog" >"$out" 2>"$WORK/$name.err"
  rc=$?
  set -e
  grep '^RESULT ' "$out" | sed "s/^RESULT /$name /" >>"$RESULTS" || true
  if [ "$rc" -ne 0 ]; then
    echo "!! $name failed (exit $rc)" >&2
    tail -n 30 "$WORK/$name.err" >&2
    FAILED="$FAILED $name"
  fi
done

python3 - "$RESULTS" "$ROOT/bench/RESULTS.md" "$QUICK" "$FAILED" <<'EOF'
import datetime, json, os, platform, shutil, subprocess, sys

results_path, md_path, quick, failed = sys.argv[1], sys.argv[2], sys.argv[3] not in ("", "0"), sys.argv[4].split()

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

rows = []
for line in open(results_path):
    prog, _, payload = line.partition(" ")
    try:
        rows.append((prog, json.loads(payload)))
    except ValueError:
        pass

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

# The table on the terminal.
hdr = ("figure", "value", "baseline", "ratio", "goal", "met")
table = []
for prog, r in rows:
    b = r.get("baseline")
    rt = ratio(r)
    table.append((r["title"], "%s %s" % (fmt(r["value"]), r["unit"]),
                  ("%s (%s)" % (fmt(b["value"]), b["name"])) if b else "-",
                  ("%.2f x" % rt) if rt is not None else "-", r["goal"], "yes" if r["met"] else "NO"))
widths = [max(len(str(x[i])) for x in [hdr] + table) for i in range(len(hdr))]
for t in [hdr] + table:
    print("  ".join(str(t[i]).ljust(widths[i]) for i in range(len(hdr))))
for f in failed:
    print("FAILED: %s" % f)

# bench/RESULTS.md
kernel = platform.release()
now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
out = []
out.append("# Benchmark results\n")
out.append("Written by `make bench` (scripts/bench.sh)%s. Each value is the median of its runs;" % (" in quick mode (smaller sizes, fewer runs)" if quick else ""))
out.append("each baseline was measured in the same run on the same machine. Ratio = value / baseline.\n")
out.append("## Machine\n")
out.append("- CPU: %s, %d cores" % (cpu_model(), os.cpu_count() or 0))
out.append("- Memory: %s" % mem_total())
out.append("- Kernel: %s %s" % (platform.system(), kernel))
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
        b = r.get("baseline")
        rt = ratio(r)
        out.append("| %s | %s %s | %s | %s | %s | %s | %s |" % (
            r["title"], fmt(r["value"]), r["unit"], ", ".join(fmt(x) for x in r.get("runs", [])),
            ("%s (%s)" % (fmt(b["value"]), b["name"])) if b else "-",
            ("%.2f" % rt) if rt is not None else "-", r["goal"], "yes" if r["met"] else "**no**"))
        if r.get("extra") is not None:
            out.append("|  | details: `%s` | | | | | |" % json.dumps(r["extra"]))
    out.append("")
if failed:
    out.append("## Failed\n")
    for f in failed:
        out.append("- %s (crashed, timed out or failed its correctness check)" % f)
    out.append("")
with open(md_path, "w") as fh:
    fh.write("\n".join(out))
print("wrote %s" % md_path)
EOF

[ -z "$FAILED" ]
