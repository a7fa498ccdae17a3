#!/usr/bin/env python3
"""Load on `bayercam serve`: four preview clients stream for 30 s while a
fifth writes settings, after 30 s of the same server without clients. Reports the camera side's drops beside those of a
plain `bayercam capture` of the same length on the same machine, the
server's resident memory over the run, and its CPU time per preview frame.
Talks to the server on 127.0.0.1 only; every loop ends with the run.

Usage: bench/serve_load.py BAYERCAM_BINARY [SECONDS]
"""
import http.client
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

BINARY = sys.argv[1]
SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 30
VIEWERS = 4
TICK = os.sysconf("SC_CLK_TCK")


def request(port, method, path, body=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    headers = {"Content-Type": "application/json"} if body is not None else {}
    c.request(method, path, json.dumps(body) if body is not None else None, headers)
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, json.loads(data)


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def plain_capture(state, frames):
    out = os.path.join(state, "pics")
    run = subprocess.run([BINARY, "--state", state, "capture", "--count", str(frames), "-o", out, "--stats-json",
                          os.path.join(state, "stats.json")], capture_output=True, text=True)
    shutil.rmtree(out, ignore_errors=True)
    if run.returncode != 0:
        raise SystemExit("capture failed: " + run.stderr)
    with open(os.path.join(state, "stats.json")) as f:
        return json.load(f)


def viewer(port, deadline, counts, index):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    after = 0
    while time.monotonic() < deadline:
        c.request("GET", "/api/preview?after=%d" % after)
        r = c.getresponse()
        body = r.read()
        if r.status == 200:
            after = json.loads(body)["frame"]
            counts[index] += 1
    c.close()


def writer(port, deadline, counts):
    i = 0
    while time.monotonic() < deadline:
        request(port, "POST", "/api/settings", {"Contrast": 16 + i % 8, "CrossX": i % 500})
        counts[0] += 1
        i += 1
        time.sleep(0.05)


def main():
    work = tempfile.mkdtemp(prefix="bayercam-load-")
    try:
        capture = plain_capture(os.path.join(work, "capture"), int(SECONDS * 40))
        server = subprocess.Popen([BINARY, "--state", os.path.join(work, "serve"), "serve", "--port", "0"],
                                  stdout=subprocess.PIPE, text=True)
        port = int(re.match(r"serving http://127\.0\.0\.1:(\d+)/", server.stdout.readline()).group(1))
        # The pin alone first: what the camera, the driver and the stand-in cost without viewers.
        time.sleep(1)
        idle_start = cpu_seconds(server.pid)
        time.sleep(SECONDS)
        idle_cpu = cpu_seconds(server.pid) - idle_start
        _, before = request(port, "GET", "/api/status")
        cpu_before = cpu_seconds(server.pid)
        deadline = time.monotonic() + SECONDS
        previews, writes, memory = [0] * VIEWERS, [0], []
        threads = [threading.Thread(target=viewer, args=(port, deadline, previews, i)) for i in range(VIEWERS)]
        threads.append(threading.Thread(target=writer, args=(port, deadline, writes)))
        for t in threads:
            t.start()
        while time.monotonic() < deadline:
            memory.append(resident_kib(server.pid))
            time.sleep(1)
        for t in threads:
            t.join()
        cpu = cpu_seconds(server.pid) - cpu_before
        _, after = request(port, "GET", "/api/status")
        server.send_signal(signal.SIGTERM)
        server.wait(timeout=30)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    delivered = after["delivered"] - before["delivered"]
    print("| run | frames delivered | camera-side drops | fps |")
    print("|---|---|---|---|")
    print("| plain capture, %d frames | %d | %d | %.2f |" % (int(SECONDS * 40), capture["delivered"],
                                                           capture["dropped"], capture["fps"]))
    print("| serve, %d viewers + 1 writer, %g s | %d | %d | %.2f |" % (VIEWERS, SECONDS, delivered,
                                                                   after["dropped"] - before["dropped"], after["fps"]))
    print()
    print("preview messages served per viewer: %s; setting writes: %d" % (", ".join(map(str, previews)), writes[0]))
    print("server CPU over %g s: %.2f s with the viewers, %.2f s without; the viewers' share %.1f ms per delivered "
          "frame (its preview built once, sent to %d viewers)"
          % (SECONDS, cpu, idle_cpu, 1000 * (cpu - idle_cpu) / max(delivered, 1), VIEWERS))
    print("resident memory, MiB, each 5 s: %s" % ", ".join("%.0f" % (m / 1024) for m in memory[::5]))


if __name__ == "__main__":
    main()
