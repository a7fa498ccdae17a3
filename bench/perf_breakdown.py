#!/usr/bin/env python3
"""Where the CPU time of a streamed frame goes, from a perf profile.

    perf script -F tid,period,ip,sym -i perf.data | bench/perf_breakdown.py --frames N

Reads the call chains of `perf record --call-graph dwarf` of one streaming_bench run and prints a
Markdown table of milliseconds of CPU per delivered frame: each sample goes to the thread it ran on
(told by a routine near the root of its chain) and, within it, to the first part of PARTS that
matches it. Samples outside the capture (start-up, the render calibration) are left
out; the camera's rendering is shown, and excluded from the driver + stand-in + host total.
"""
import argparse
import re
import sys
from collections import defaultdict

# (thread, the routine that marks it), root side; the first match wins.
THREADS = [
    ("outside the capture", r"RenderSeconds|CameraModel::CameraModel|Camera::Open|_dl_start|benchmark::Initialize"
     r"|AddMachineContext|StartPlatform"),
    ("camera", r"CameraModel::StreamingThread"),
    ("bus completions", r"UsbBus::UsbBus"),
    ("reader thread", r"ReaderThread"),
    ("work item", r"WorkerMain"),
    ("delivery timer", r"DpcThreadMain"),
    ("timer thread", r"TimerThreadMain"),
    ("host", r"host::Capture"),
]

# (part, routine on the chain, routine at its leaf or None); the first that matches wins.
PARTS = [
    ("camera rendering", r"RawRenderer::Render", None),
    ("page faults", r"asm_exc_page_fault", None),
    ("bus copy into the read buffer", r"UsbBus::CompleteIn", None),
    ("frame assembly copy", r"ReadComplete", r"memcpy|memmove"),
    ("read completion", r"ReadComplete", None),
    ("read resubmission", r"SubmitSlot", None),
    ("stage: channel tables", r"ApplyChannelTables", None),
    ("stage: tone table", r"ApplyToneTable", None),
    ("stage: raw tables (composed)", r"ApplyRawTables", None),
    ("stage: contrast", r"AdjustColorAndContrast|ApplyContrast|BoostCells", None),
    ("stage: demosaic", r"Demosaic", None),
    ("stage: border repair", r"RepairBorders", None),
    ("stage: other", r"CorrectBadPixels|ApplyGainMap|Shading|DrawCrossLine|DrawWhiteBalanceMarker"
     r"|AutoExposureStep|ComputeWhiteBalance", None),
    ("pool and work item bookkeeping", r"ExAllocatePool|ExFreePool|IoAllocateWorkItem|IoFreeWorkItem|IoQueueWorkItem", None),
    ("capture buffer zeroing", r"SubmitData", r"memset"),
    ("SRB ledger", r"CompleteSrb|PublishLocked|PoisonLocked|CheckPoisonLocked|RetireLocked|Stream::OutstandingReads", None),
    ("capture request submission", r"SubmitData", None),
    ("delivery", r"DeliverFrameDpc", None),
    ("capture buffer release", r"munmap|_int_free|__libc_free|cfree", None),
    ("locks, waits and wake-ups", r"futex|pthread_cond|pthread_mutex|lll_lock|schedule|KeWaitFor|KeSetEvent"
     r"|KeReleaseSemaphore|wait_for|notify", None),
]


def samples(stream):
    """(period, [symbols leaf first]) for each sample of `perf script -F tid,period,ip,sym`."""
    period, chain = None, []
    for line in stream:
        line = line.rstrip("\n")
        if not line.strip():
            if period is not None:
                yield period, chain
            period, chain = None, []
            continue
        fields = line.split()
        if period is None:
            period = int(fields[-1])
        elif len(fields) >= 2:
            chain.append(" ".join(fields[1:]))
    if period is not None:
        yield period, chain


def classify(chain):
    text = "\n".join(chain)
    if "RunStreaming" in text and "host::Capture" not in text:
        return "outside the capture", "the rest"
    thread = "other threads"
    for name, pattern in THREADS:
        if re.search(pattern, text):
            thread = name
            break
    for name, pattern, leaf in PARTS:
        if leaf and not (chain and re.search(leaf, chain[0])):
            continue
        if any(re.search(pattern, symbol) for symbol in chain):
            return thread, name
    return thread, "the rest"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--frames", type=int, required=True, help="frames the capture delivered")
    args = parser.parse_args()

    ns = defaultdict(int)
    for period, chain in samples(sys.stdin):
        ns[classify(chain)] += period
    per_frame = {key: value / 1e6 / args.frames for key, value in ns.items()}

    def total(keep):
        return sum(v for (thread, part), v in per_frame.items() if keep(thread, part))

    print("| Thread | Part | ms per frame |")
    print("|---|---|---|")
    threads = sorted({t for t, _ in per_frame if t != "outside the capture"},
                     key=lambda t: -total(lambda th, _p: th == t))
    for thread in threads:
        parts = sorted(((p, v) for (t, p), v in per_frame.items() if t == thread), key=lambda x: -x[1])
        for part, value in parts:
            if value >= 0.005:
                print(f"| {thread} | {part} | {value:.3f} |")
    inside = lambda t, p: t != "outside the capture"
    rendering = total(lambda t, p: inside(t, p) and p == "camera rendering")
    print(f"| **all threads** | camera rendering | {rendering:.3f} |")
    print(f"| **all threads** | **driver + stand-in + host** | "
          f"**{total(lambda t, p: inside(t, p) and p != 'camera rendering'):.3f}** |")


if __name__ == "__main__":
    main()
