#!/usr/bin/env python3
"""The memory soak of `bayercam serve`: four viewers stream the preview (two
on one kept connection each, two on a new connection per frame, as browsers
do both), a writer changes two settings every 50 ms, and every 15 s the
format changes (the four in turn), the settings are read as the page reads
them, and a snapshot is taken; every minute the settings are stored. The
server's resident memory is sampled every 10 s. After a warm-up every sample
must lie within the band around the median of those after it; the run fails
otherwise, or when a request fails or the server does not stop cleanly.
Talks to 127.0.0.1 only.

Usage: stress/serve_soak.py BAYERCAM_BINARY [MINUTES] [--band MIB] [--warm-up MINUTES]
"""
import argparse
import http.client
import json
import re
import shutil
import signal
import statistics
import subprocess
import tempfile
import threading
import time

FORMATS = [(640, 480), (800, 600), (1024, 768), (1280, 1024)]


def resident_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1)) / 1024


class Client:
    def __init__(self, port, keep):
        self.port, self.keep, self.connection = port, keep, None

    def request(self, method, path, body=None):
        if self.connection is None:
            self.connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        headers = {"Content-Type": "application/json"} if body is not None else {}
        try:
            self.connection.request(method, path, json.dumps(body) if body is not None else None, headers)
            r = self.connection.getresponse()
            data = r.read()
        except (ConnectionError, http.client.HTTPException):
            # A kept connection the server closed while idle: once more on a new one.
            self.connection.close()
            self.connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
            self.connection.request(method, path, json.dumps(body) if body is not None else None, headers)
            r = self.connection.getresponse()
            data = r.read()
        if not self.keep or r.getheader("Connection") == "close":
            self.connection.close()
            self.connection = None
        return r.status, data


def run_loop(name, counts, failures, deadline, step):
    def loop():
        while time.monotonic() < deadline:
            try:
                ok = step()
            except Exception as e:  # a failure of the run, reported at its end
                ok = False
                failures.append("%s: %s" % (name, e))
                time.sleep(1)
            counts[name] = counts.get(name, 0) + (1 if ok else 0)
    return threading.Thread(target=loop, daemon=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("minutes", nargs="?", type=float, default=30)
    parser.add_argument("--band", type=float, default=16, help="MiB either side of the settled value")
    parser.add_argument("--warm-up", type=float, default=5, help="minutes before memory must stay in the band")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="bayercam-soak-")
    server = subprocess.Popen([args.binary, "--state", work + "/state", "serve", "--port", "0"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        port = int(re.match(r"serving http://127\.0\.0\.1:(\d+)/", server.stdout.readline()).group(1))
        deadline = time.monotonic() + args.minutes * 60
        counts, failures, samples = {}, [], []

        def viewer(keep):
            client, after = Client(port, keep), [0]

            def step():
                status, data = client.request("GET", "/api/preview?after=%d" % after[0])
                if status == 200:
                    after[0] = json.loads(data)["frame"]
                elif status != 503:
                    failures.append("preview: %d %s" % (status, data[:200]))
                return status == 200
            return step

        writer_client, written = Client(port, True), [0]

        def write():
            written[0] += 1
            status, data = writer_client.request("POST", "/api/settings",
                                                 {"Contrast": 16 + written[0] % 8, "CrossX": written[0] % 500})
            if status != 200:
                failures.append("settings: %d %s" % (status, data[:200]))
            time.sleep(0.05)
            return status == 200

        other_client, rounds = Client(port, False), [0]

        def switch():
            rounds[0] += 1
            width, height = FORMATS[rounds[0] % len(FORMATS)]
            results = [other_client.request("POST", "/api/format", {"width": width, "height": height}),
                       other_client.request("GET", "/api/settings"),
                       other_client.request("GET", "/api/snapshot.png")]
            if rounds[0] % 4 == 0:
                results.append(other_client.request("POST", "/api/store", {}))
            for status, data in results:
                if status != 200:
                    failures.append("switch: %d %s" % (status, data[:200]))
            time.sleep(15)
            return all(status == 200 for status, _ in results)

        threads = [run_loop("viewer%d" % i, counts, failures, deadline, viewer(keep=i < 2)) for i in range(4)]
        threads += [run_loop("writer", counts, failures, deadline, write),
                    run_loop("switches", counts, failures, deadline, switch)]
        start = time.monotonic()
        for t in threads:
            t.start()
        while time.monotonic() < deadline:
            samples.append((time.monotonic() - start, resident_mib(server.pid)))
            print("%6.0f s  %6.1f MiB" % samples[-1], flush=True)
            time.sleep(10)
        for t in threads:
            t.join(timeout=60)
        time.sleep(10)
        idle = resident_mib(server.pid)
        server.send_signal(signal.SIGTERM)
        out, err = server.communicate(timeout=30)
    finally:
        if server.poll() is None:
            server.kill()
        shutil.rmtree(work, ignore_errors=True)

    settled_samples = [m for t, m in samples if t >= args.warm_up * 60]
    settled = statistics.median(settled_samples) if settled_samples else float("nan")
    low, high = min(settled_samples, default=0), max(settled_samples, default=0)
    within = bool(settled_samples) and high - settled <= args.band and settled - low <= args.band
    print()
    print("[ figures  ] serve soak, %g min: 4 viewers, a writer every 50 ms, a format switch every 15 s" % args.minutes)
    print("[ figures  ] requests answered: %s" % ", ".join("%s %d" % kv for kv in sorted(counts.items())))
    print("[ figures  ] resident memory, MiB: start %.1f, after %g min %.1f, settled (median after) %.1f, "
          "range after %.1f..%.1f, 10 s after the load %.1f"
          % (samples[0][1], args.warm_up, settled_samples[0] if settled_samples else 0, settled, low, high, idle))
    print("[ figures  ] resident memory each minute, MiB: %s" % ", ".join("%.0f" % m for t, m in samples[::6]))
    ok = within and not failures and server.returncode == 0 and "settings stored" in out
    for f in failures[:20]:
        print("failure: " + f)
    if server.returncode != 0 or "settings stored" not in out:
        print("the server did not stop cleanly: exit %s, %s %s" % (server.returncode, out.strip(), err.strip()))
    if not within:
        print("resident memory left the band of +-%g MiB around %.1f MiB" % (args.band, settled))
    print("serve soak: %s" % ("PASSED" if ok else "FAILED"))
    raise SystemExit(0 if ok else 1)


if __name__ == "__main__":
    main()
