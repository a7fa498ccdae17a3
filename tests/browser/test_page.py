#!/usr/bin/env python3
"""The page of `bayercam serve` in headless Chromium: it loads, preview
frames arrive, VideoModel mirrors the picture (read back from the shown
picture's pixels), a white balance changes the gains and a format switch
changes the picture size. Saves a screenshot of the page as an artefact.

Usage: test_page.py BAYERCAM_BINARY ARTEFACT_FOLDER
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

BINARY, ARTEFACTS = sys.argv[1], sys.argv[2]
WAIT = 30  # seconds any one step may take before the test gives up

# The shown picture, averaged into a grid of GRID x GRID luma cells.
GRID = 16
READ_PICTURE = """
const img = document.getElementById('preview');
const n = arguments[0];
const c = document.createElement('canvas');
c.width = n; c.height = n;
const g = c.getContext('2d');
g.drawImage(img, 0, 0, n, n);
const d = g.getImageData(0, 0, n, n).data;
const out = [];
for (let i = 0; i < n * n; ++i) out.push(0.299 * d[4 * i] + 0.587 * d[4 * i + 1] + 0.114 * d[4 * i + 2]);
return out;
"""


def mirrored(cells):
    return [cells[y * GRID + (GRID - 1 - x)] for y in range(GRID) for x in range(GRID)]


def distance(a, b):
    return sum(abs(p - q) for p, q in zip(a, b)) / len(a)


def wait_for(driver, what, condition):
    try:
        return WebDriverWait(driver, WAIT, poll_frequency=0.1).until(lambda d: condition())
    except Exception:
        raise AssertionError("timed out waiting until " + what)


def start_server(state):
    server = subprocess.Popen([BINARY, "--state", state, "serve", "--port", "0", "--camera", "noise=0"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = server.stdout.readline()
    match = re.match(r"serving (http://127\.0\.0\.1:\d+/)", line)
    if not match:
        server.kill()
        raise AssertionError("serve did not start: " + line + server.stderr.read())
    return server, match.group(1)


def browser(profile):
    chromium = shutil.which("chromium")
    chromedriver = shutil.which("chromedriver")
    assert chromium and chromedriver, "chromium and chromedriver must be on PATH (scripts/install-deps.sh)"
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile,
                 "--window-size=1500,1300"]:
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium refuses to run its sandbox as root
    return webdriver.Chrome(service=Service(executable_path=chromedriver), options=options)


def main():
    os.makedirs(ARTEFACTS, exist_ok=True)
    work = tempfile.mkdtemp(prefix="bayercam-browser-")
    server, url = start_server(os.path.join(work, "state"))
    driver = None
    try:
        driver = browser(os.path.join(work, "profile"))
        driver.get(url)
        shown = lambda: driver.execute_script("return window.shown")

        first = wait_for(driver, "a preview frame is shown", lambda: shown()["frame"] > 0 and shown())
        assert (first["width"], first["height"]) == (1280, 1024), first
        wait_for(driver, "the frame counter rises", lambda: shown()["frame"] > first["frame"] + 5)
        assert int(driver.find_element(By.ID, "frame-counter").text) > first["frame"]
        assert driver.execute_script("return document.getElementById('preview').naturalWidth") == 1280
        assert len(driver.find_elements(By.CSS_SELECTOR, "#settings tr")) == 38

        upright = driver.execute_script(READ_PICTURE, GRID)
        assert distance(upright, mirrored(upright)) > 5, "the chart looks the same mirrored: no test of VideoModel"
        Select(driver.find_element(By.CSS_SELECTOR, "#row-VideoModel select")).select_by_value("2")
        wait_for(driver, "the shown picture is the chart mirrored left to right",
                 lambda: distance(driver.execute_script(READ_PICTURE, GRID), mirrored(upright)) < 2)
        assert driver.find_element(By.CSS_SELECTOR, "#row-VideoModel .value").text == "2"

        gains = lambda: [driver.find_element(By.CSS_SELECTOR, "#row-%s .value" % n).text
                         for n in ("R_Gain", "G_Gain", "B_Gain")]
        assert gains() == ["500", "500", "500"], gains()
        driver.find_element(By.ID, "calibrate-white-balance").click()
        result = driver.find_element(By.ID, "calibration-result")
        wait_for(driver, "the white balance ends", lambda: result.get_attribute("data-state") in ("done", "failed"))
        assert result.get_attribute("data-state") == "done", result.text
        wait_for(driver, "the gains change", lambda: gains() != ["500", "500", "500"])

        driver.find_element(By.ID, "format-640x480").click()
        wait_for(driver, "the picture is 640 x 480",
                 lambda: shown()["width"] == 640 and
                 driver.execute_script("return document.getElementById('preview').naturalWidth") == 640)
        assert driver.execute_script("return document.getElementById('preview').naturalHeight") == 480
        time.sleep(0.5)  # let the histogram and counters of the new size draw
        driver.save_screenshot(os.path.join(ARTEFACTS, "serve-page.png"))
    finally:
        if driver:
            driver.quit()
        server.send_signal(signal.SIGTERM)
        out, err = server.communicate(timeout=WAIT)
        shutil.rmtree(work, ignore_errors=True)
    assert server.returncode == 0, err
    assert "settings stored" in out, out
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
