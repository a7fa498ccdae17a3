#!/usr/bin/env python3
"""Where the CPU time of a streamed frame goes, from a perf profile.

    perf script -F comm,tid,period,ip,sym -i perf.data | bench/perf_breakdown.py --frames N

Reads the call chains of `perf record --call-graph dwarf` of one streaming_bench run and prints a
Markdown table of milliseconds of CPU per delivered frame: each sample goes to the thread it ran on
(the stand-in and the camera name their threads) and, within it, to the first part of PARTS that
matches its chain. Samples of the benchmark's own thread outside the capture (start-up, the render
calibration) are left out as far as their chains tell; the camera's rendering is shown, and left
out of the driver + stand-in + host total.
"""
import argparse
import re
import sys
from collections import defaultdict

# Thread names, as the stand-in and the camera set them; any other thread of the process is the
# benchmark's own, where the host's capture loop runs.
THREADS = {
    "camera": "camera",
    "usb-completion": "bus completions",
    "system-thread": "reader thread",
    "delayed-worker": "work item",
    "critical-worker": "critical work items",
    "timer": "timer thread and the delivery DPC",
}
HOST = "host (capture loop)"
OUTSIDE = "outside the capture"
# Routines of the benchmark's own thread that run before or after the capture.
SETUP = r"RenderSeconds|RawRenderer|QuantiseRow|CameraModel::CameraModel|Camera::Open|_dl_start" \
        r"|benchmark::Initialize|AddMachineContext|StartPlatform"

# (part, routine on the chain, routine at its leaf or None[, thread]); the first that matches
# wins. A copy on the camera's or the bus's thread is theirs even where its chain could not be
# unwound.
COPY = r"memcpy|memmove"
PARTS = [
    ("camera rendering", r"RawRenderer::Render", None),
    ("page faults", r"asm_exc_page_fault", None),
    ("bus copy into the read buffer", r"UsbBus::CompleteIn", None),
    ("bus copy into the read buffer", r".", COPY, "camera"),
    ("frame assembly copy", r"ReadComplete", COPY),
    ("frame assembly copy", r".", COPY, "bus completions"),
    ("read completion", r"ReadComplete", None),
    ("read resubmission", r"SubmitSlot", None),
    ("stage: channel tables", r"ApplyChannelTables|LookUpRow", None),
    ("stage: gain map", r"ApplyGainMap", None),
    ("stage: contrast", r"AdjustColorAndContrast|ApplyContrast|BoostCell", None),
    ("stage: demosaic", r"Demosaic", None),
    ("stage: border repair", r"RepairBorders", None),
    ("stage: other", r"CorrectBadPixels|Shading|DrawCrossLine|DrawWhiteBalanceMarker|AutoExposureStep"
     r"|ComputeWhiteBalance|AdjustRawFrame", None),
    ("pool and work item bookkeeping", r"ExAllocatePool|ExFreePool|IoAllocateWorkItem|IoFreeWorkItem|IoQueueWorkItem",
     None),
    ("capture buffer zeroing", r"SubmitData", r"memset"),
    ("SRB ledger", r"CompleteSrb|PublishLocked|PoisonLocked|CheckPoisonLocked|RetireLocked|Stream::OutstandingReads",
     None),
    ("capture request submission", r"SubmitData", None),
    ("delivery", r"DeliverFrameDpc", None),
    ("capture buffer release", r"munmap|_int_free|__libc_free|cfree", None),
    ("locks, waits and wake-ups", r"futex|pthread_cond|pthread_mutex|lll_lock|schedule|KeWaitFor|KeSetEvent"
     r"|KeReleaseSemaphore|wait_for|notify", None),
]


def samples(stream):
    """(thread name, period, [symbols leaf first]) per sample of `perf script -F comm,tid,period,ip,sym`."""
    comm, period, chain = None, None, []
    for line in stream:
        line = line.rstrip("\n")
        if not line.strip():
            if period is not None:
                yield comm, period, chain
            comm, period, chain = None, None, []
            continue
        fields = line.split()
        if period is None:
            comm, period = " ".join(fields[:-2]), int(fields[-1])
        elif len(fields) >= 2:
            chain.append(" ".join(fields[1:]))
    if period is not None:
        yield comm, period, chain


def classify(comm, chain):
    thread = THREADS.get(comm, HOST)
    text = "\n".join(chain)
    if thread == HOST and (re.search(SETUP, text) or ("RunStreaming" in text and "host::Capture" not in text)):
        return OUTSIDE, "the rest"
    for name, pattern, leaf, *only in PARTS:
        if leaf and not (chain and re.search(leaf, chain[0])):
            continue
        if only and only[0] != thread:
            continue
        if any(re.search(pattern, symbol) for symbol in chain):
            return thread, name
    return thread, "the rest"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--frames", type=int, required=True, help="frames the capture delivered")
    args = parser.parse_args()

    ns = defaultdict(int)
    for comm, period, chain in samples(sys.stdin):
        ns[classify(comm, chain)] += period
    per_frame = {key: value / 1e6 / args.frames for key, value in ns.items() if key[0] != OUTSIDE}

    def total(keep):
        return sum(v for (thread, part), v in per_frame.items() if keep(thread, part))

    print("| Thread | Part | ms per frame |")
    print("|---|---|---|")
    threads = sorted({t for t, _ in per_frame}, key=lambda t: -total(lambda th, _p: th == t))
    for thread in threads:
        parts = sorted(((p, v) for (t, p), v in per_frame.items() if t == thread), key=lambda x: -x[1])
        for part, value in parts:
            if value >= 0.005:
                print(f"| {thread} | {part} | {value:.3f} |")
    rendering = total(lambda t, p: p == "camera rendering")
    print(f"| **all threads** | camera rendering | {rendering:.3f} |")
    print(f"| **all threads** | **driver + stand-in + host** | "
          f"**{total(lambda t, p: p != 'camera rendering'):.3f}** |")


if __name__ == "__main__":
    main()
