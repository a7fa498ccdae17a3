#!/usr/bin/env python3
"""Summary tables (Markdown) from the JSON files of the benchmark programs.

Each figure is the median over the repetitions (the single run when there was
one). Ratios are the medians of ratios measured within each repetition, the
two things timed side by side in the same iterations.

Usage: report.py RESULT.json...
"""
import json
import sys
from collections import defaultdict

FORMATS = ["1280x1024", "1024x768", "800x600", "640x480"]
CACHES = ["cached", "cold"]
# Driver, stand-in and host CPU per streamed frame of the default pipeline, the camera's rendering
# left out.
STREAM_CPU_LIMIT_MS = 2.5

# (label, benchmark group/item, counter, limit)
TARGETS = [
    ("Standard demosaic + border repair / peer bilinear", "stage/DemosaicStandardWithRepair", "x_PeerBilinear", 0.7),
    ("Default pipeline / peer bilinear", "pipeline/Default", "x_PeerBilinear", 1.2),
    ("Every stage, boost 1 / peer bilinear", "pipeline/AllStagesBoost1", "x_PeerBilinear", 3.0),
    ("Every stage, boost 2 / peer bilinear", "pipeline/AllStagesBoost2", "x_PeerBilinear", 3.0),
    ("Refined pipeline / peer bilinear", "pipeline/Refined", "x_PeerBilinear", 4.0),
    ("Black-and-white pipeline / peer bilinear", "pipeline/BWPreview", "x_PeerBilinear", None),
]


def load(paths):
    """{(group/item, format, cache): run}, the group/item names in the order
    they ran, and the context of the first file."""
    runs, singles, context, order = {}, defaultdict(list), None, []
    for path in paths:
        with open(path) as f:
            text = f.read()
        if not text.strip():
            continue  # a program none of whose benchmarks matched the filter
        data = json.loads(text)
        context = context or data.get("context", {})
        for b in data.get("benchmarks", []):
            if b.get("error_occurred"):
                print(f"warning: {b['name']}: {b.get('error_message')}", file=sys.stderr)
                continue
            parts = b["run_name"].split("/")
            key = "/".join(parts[:2])
            fmt = parts[2] if len(parts) > 2 else ""
            cache = parts[3] if len(parts) > 3 and parts[3] in CACHES else ""
            if key not in order:
                order.append(key)
            if b.get("run_type") == "aggregate":
                if b.get("aggregate_name") == "median":
                    runs[(key, fmt, cache)] = b
            else:
                singles[(key, fmt, cache)].append(b)
    for k, v in singles.items():
        if k not in runs and len(v) == 1:
            runs[k] = v[0]
    return runs, order, context


def ms(run):
    t = run["real_time"]
    unit = run.get("time_unit", "ns")
    return t * {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[unit]


def fmt_ms(v):
    return f"{v:.3f}" if v < 10 else f"{v:.1f}"


def machine(context):
    caches = ", ".join(
        f"L{c['level']} {c['type'].lower()} {c['size'] // 1024} KiB" +
        (f" shared by {c['num_sharing']}" if c.get("num_sharing", 1) > 1 else "")
        for c in context.get("caches", []))
    lines = [
        f"- CPU: {context.get('cpu_model', '?')}, {context.get('num_cpus', '?')} CPUs at {context.get('mhz_per_cpu', '?')} MHz ({caches})",
        f"- {context.get('kernel', '')}, GCC {context.get('compiler', '?')}, {context.get('build_type', '?')} build (pipeline at -O3); "
        f"benchmark library built as {context.get('library_build_type', '?')} (its own timer code only)",
        f"- peer: {context.get('peer', 'none')}; date {context.get('date', '?')}; load average at start {context.get('load_avg', '?')}",
    ]
    return "\n".join(lines)


def table(header, rows):
    out = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    out += ["| " + " | ".join(r) + " |" for r in rows]
    return "\n".join(out)


def main(paths):
    runs, order, context = load(paths)
    print("## Machine\n")
    print(machine(context or {}))

    print("\n## Targets (ratios measured side by side in the same run; median of the repetitions)\n")
    rows = []
    for label, key, counter, limit in TARGETS:
        cells = []
        for f in FORMATS:
            for c in CACHES:
                r = runs.get((key, f, c))
                if not r or counter not in r:
                    cells.append("-")
                    continue
                v = r[counter]
                mark = "" if limit is None else (" ok" if v <= limit else " MISSED")
                cells.append(f"{v:.2f}{mark}")
        rows.append([label, "-" if limit is None else f"<= {limit}"] + cells)
    print(table(["Ratio", "Target"] + [f"{f} {c}" for f in FORMATS for c in CACHES], rows))

    print("\n## Stages alone: ms per frame (x memcpy of the same bytes)\n")
    rows = []
    for k in (k for k in order if k.split("/")[0] in ("limit", "stage", "peer")):
        cells = []
        for f in FORMATS:
            for c in CACHES:
                r = runs.get((k, f, c))
                if not r:
                    cells.append("-")
                elif "x_memcpy" in r:
                    cells.append(f"{fmt_ms(ms(r))} ({r['x_memcpy']:.2f}x)")
                else:
                    cells.append(fmt_ms(ms(r)))
        rows.append([k.split("/", 1)[1]] + cells)
    print(table(["Stage"] + [f"{f} {c}" for f in FORMATS for c in CACHES], rows))

    print("\n## Frame work item per preset: ms per frame (x peer bilinear)\n")
    rows = []
    for k in (k for k in order if k.startswith("pipeline/")):
        cells = []
        for f in FORMATS:
            for c in CACHES:
                r = runs.get((k, f, c))
                cells.append("-" if not r else f"{fmt_ms(ms(r))} ({r.get('x_PeerBilinear', 0):.2f}x)")
        alloc = sorted({runs[x].get("pool_allocations_per_frame") for x in runs if x[0] == k})
        gained = sorted({runs[x].get("pool_blocks_gained") for x in runs if x[0] == k})
        rows.append([k.split("/", 1)[1]] + cells + [", ".join(f"{a:g}" for a in alloc),
                                                   ", ".join(f"{g:g}" for g in gained)])
    print(table(["Preset"] + [f"{f} {c}" for f in FORMATS for c in CACHES] +
                ["pool allocations / frame", "pool blocks gained"], rows))

    binary = [k for k in order if k.startswith("binary/")]
    if binary:
        print("\n## Frame work item of the Windows binary beside the Linux build's: ms per frame, cached\n")
        rows = []
        for k in binary:
            preset = k.split("/", 1)[1]
            cells = []
            for f in FORMATS:
                b, l = runs.get((k, f, "cached")), runs.get(("pipeline/" + preset, f, "cached"))
                cells.append("-" if not b or not l else f"{fmt_ms(ms(b))} / {fmt_ms(ms(l))} ({ms(b) / ms(l):.2f}x)")
            rows.append([preset] + cells)
        print(table(["Preset"] + [f"{f} bayercam.sys / Linux" for f in FORMATS], rows))

    stream = sorted(k for k in runs if k[0].startswith("streaming/"))
    if stream:
        print("\n## Streaming end to end, real time, 1280x1024 at 40 frames/s\n")
        rows = []
        for k in stream:
            r = runs[k]
            cpu = r['driver_host_cpu_ms']
            mark = ""
            if k[0] == "streaming/Default":  # the target is the default picture's
                mark = " ok" if cpu <= STREAM_CPU_LIMIT_MS and r['dropped'] == 0 else " MISSED"
            rows.append([k[0].split("/", 1)[1] + " " + k[1],
                         f"{r['delivered']:g}", f"{r['dropped']:g}", f"{r['fps']:.2f}",
                         f"{r['process_cpu_ms']:.2f}", f"{r['camera_render_ms']:.2f}",
                         f"{r.get('camera_render_alone_ms', 0):.2f}", f"{cpu:.2f}{mark}",
                         f"{r['pool_allocations_per_frame']:.2f}", f"{r.get('pool_blocks_gained', 0):g}",
                         f"{r['peak_rss_MiB']:.1f}"])
        print(table(["Preset", "delivered", "dropped", "fps", "process CPU ms/frame",
                     "camera render ms/frame", "(rendered alone)",
                     f"driver + host CPU ms/frame (Default: <= {STREAM_CPU_LIMIT_MS}, none dropped)",
                     "pool allocations / frame", "pool blocks gained", "peak RSS MiB"], rows))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    main(sys.argv[1:])
