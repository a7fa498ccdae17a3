#!/usr/bin/env python3
"""What the page of `bayercam serve` shows, counted in the page (headless
Chromium): frames shown a second at each format with one viewer, the
camera's rate beside it, the server's CPU over the same time, and how long a
written setting takes to show in the picture (BWPreview toggled, until the
first frame shown whose channel means are alike, or no longer alike).
By hand, never in CI: the figures depend on the machine.

Usage: bench/page_rate.py BAYERCAM_BINARY [--seconds 20] [--window 1400x1000]
"""
import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

# Resolves with the milliseconds from the write's start to the first frame
# shown that has BWPreview's effect (every channel mean alike) or not.
SETTING_SHOWN = """
const want = arguments[0], done = arguments[arguments.length - 1];
const alike = (m) => m && m.r === m.g && m.g === m.b;
const t0 = performance.now();
fetch('/api/settings', { method: 'POST', headers: { 'Content-Type': 'application/json' },
                         body: JSON.stringify({ BWPreview: want }) });
const look = () => (alike(window.shown.means) === (want === 1) ? done(performance.now() - t0) : setTimeout(look, 1));
look();
"""


def cpu_seconds(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def browser(profile, window):
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for flag in ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--user-data-dir=" + profile, "--window-size=" + window.replace("x", ",")]:
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    return webdriver.Chrome(service=Service(executable_path=shutil.which("chromedriver")), options=options)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--window", default="1400x1000")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="bayercam-page-rate-")
    server = subprocess.Popen([args.binary, "--state", os.path.join(work, "state"), "serve", "--port", "0"],
                              stdout=subprocess.PIPE, text=True)
    url = re.match(r"serving (\S+)", server.stdout.readline()).group(1)
    try:
        time.sleep(2)
        before = cpu_seconds(server.pid)
        time.sleep(args.seconds / 2)
        idle = (cpu_seconds(server.pid) - before) / (args.seconds / 2)
        print("no viewer: server CPU %.0f%% of a core" % (100 * idle))

        driver = browser(os.path.join(work, "profile"), args.window)
        driver.get(url)
        shown = lambda: driver.execute_script("return window.shown")
        for width, height in [(1280, 1024), (640, 480)]:
            driver.find_element(By.ID, "format-%dx%d" % (width, height)).click()
            WebDriverWait(driver, 30).until(lambda d: shown()["width"] == width and shown()["count"] > 0)
            time.sleep(2)
            count, cpu, start = shown()["count"], cpu_seconds(server.pid), time.monotonic()
            time.sleep(args.seconds)
            elapsed = time.monotonic() - start
            frames = shown()["count"] - count
            cpu = (cpu_seconds(server.pid) - cpu) / elapsed
            s = shown()
            print("%dx%d, picture shown %d px wide (JPEG %d x %d): %.1f frames/s shown (%d in %.1f s); "
                  "camera %s fps; server CPU %.0f%% of a core"
                  % (width, height, driver.execute_script("return document.getElementById('preview').clientWidth"),
                     s["jpegWidth"], s["jpegWidth"] * height // width, frames / elapsed, frames, elapsed,
                     driver.find_element(By.ID, "fps").text, 100 * cpu))

        driver.find_element(By.ID, "format-1280x1024").click()
        WebDriverWait(driver, 30).until(lambda d: shown()["width"] == 1280)
        time.sleep(1)
        delays = [driver.execute_async_script(SETTING_SHOWN, n % 2) for n in range(1, 41)]
        print("a written setting shown in the picture after %.0f ms (median of %d; %.0f to %.0f)"
              % (statistics.median(delays), len(delays), min(delays), max(delays)))
        driver.quit()
    finally:
        server.send_signal(signal.SIGTERM)
        server.communicate(timeout=30)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
