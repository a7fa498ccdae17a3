#!/usr/bin/env python3
"""The page of `bayercam serve` in headless Chromium, walked as a user walks
it: the shown rate and the camera's rate are read; a setting of each kind is
changed and seen in the picture (read back from the shown picture's pixels
or the figures that came with it); one is reset; wrong input is answered
about what was typed and a rounded value is shown as kept; a calibration on
the wrong scene is warned of and stores nothing (the scene switch turned
off); the server is restarted under the page and the page shows frames of
the new server by itself; each calibration runs through the scene switch
(to the scene it needs, then back) and a white balance on the dark scene
chosen by hand is warned of; Reset all brings the defaults back; a format
switch. Judges
order and completeness, never how fast: rates are measured by
bench/page_rate.py. Saves screenshots at desktop and phone size.

Usage: test_page.py BAYERCAM_BINARY ARTEFACT_FOLDER
"""
import glob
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
from selenium.webdriver.common.keys import Keys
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


def mean(cells):
    return sum(cells) / len(cells)


def wait_for(driver, what, condition):
    try:
        return WebDriverWait(driver, WAIT, poll_frequency=0.1).until(lambda d: condition())
    except Exception:
        raise AssertionError("timed out waiting until " + what)


class Server:
    def __init__(self, state):
        self.state, self.port, self.process = state, 0, None

    def start(self, scene):
        self.process = subprocess.Popen(
            [BINARY, "--state", self.state, "serve", "--port", str(self.port), "--scene", scene, "--camera", "noise=0"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        match = re.match(r"serving http://127\.0\.0\.1:(\d+)/", line)
        if not match:
            self.process.kill()
            raise AssertionError("serve did not start: " + line + self.process.stderr.read())
        self.port = int(match.group(1))
        return "http://127.0.0.1:%d/" % self.port

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        out, err = self.process.communicate(timeout=WAIT)
        assert self.process.returncode == 0, err
        assert "settings stored" in out, out


def browser(profile):
    chromium = shutil.which("chromium")
    chromedriver = shutil.which("chromedriver")
    assert chromium and chromedriver, "chromium and chromedriver must be on PATH (scripts/install-deps.sh)"
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile,
                 "--window-size=1400,1000"]:
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium refuses to run its sandbox as root
    return webdriver.Chrome(service=Service(executable_path=chromedriver), options=options)


class Page:
    def __init__(self, driver):
        self.driver = driver

    def shown(self):
        return self.driver.execute_script("return window.shown")

    def text(self, css):
        return self.driver.find_element(By.CSS_SELECTOR, css).text

    def picture(self):
        return self.driver.execute_script(READ_PICTURE, GRID)

    def frames_after(self, what, count=3):
        """Waits for `count` frames shown after now; returns the last."""
        start = self.shown()["count"]
        wait_for(self.driver, what, lambda: self.shown()["count"] >= start + count)
        return self.shown()

    def value(self, name):
        return self.driver.execute_script("return document.getElementById('row-%s') && "
                                          "document.getElementById('setting-%s').value" % (name, name))

    def type_into(self, name, text):
        box = self.driver.find_element(By.ID, "setting-" + name)
        box.clear()
        box.send_keys(text, Keys.ENTER)

    def scene(self):
        return Select(self.driver.find_element(By.ID, "scene")).first_selected_option.get_attribute("value")

    def calibrate(self, kind, expected):
        """Runs it; returns the result's text once the buttons are free again."""
        self.driver.find_element(By.ID, "calibrate-" + kind).click()
        panel = self.driver.find_element(By.ID, "calibration-result")
        buttons = lambda: self.driver.find_elements(By.CSS_SELECTOR, "#calibrations button")
        wait_for(self.driver, kind + " ends",
                 lambda: panel.get_attribute("data-kind") == kind and
                 panel.get_attribute("data-state") in ("done", "failed", "warned") and
                 all(b.is_enabled() for b in buttons()))
        assert panel.get_attribute("data-state") == expected, panel.text
        assert panel.is_displayed()
        return panel.text

    def calibrate_switched(self, kind, needed, expected):
        """Runs it from another scene: the page switches to the one it needs
        and back, and says so."""
        before = self.scene()
        assert before != needed
        text = self.calibrate(kind, expected)
        step = self.text("#scene-step")
        assert re.fullmatch(r"scene %s, as before %s from frame \d+" % (before, kind), step), step
        assert self.scene() == before
        return text


def restart(server, page, scene):
    """Restarts the server on scene under the page, which notices by itself."""
    old = page.shown()["instance"]
    server.stop()
    wait_for(page.driver, "the page says the server is gone", lambda: page.text("#status") == "server unreachable")
    assert page.text("#fps") == "–" and page.text("#frame-counter") == "–"
    server.start(scene)
    wait_for(page.driver, "the page knows the new server", lambda: page.shown()["instance"] not in ("", old))
    page.frames_after("frames of the new server are shown")


def main():
    os.makedirs(ARTEFACTS, exist_ok=True)
    work = tempfile.mkdtemp(prefix="bayercam-browser-")
    state = os.path.join(work, "state")
    calibration_files = lambda: glob.glob(os.path.join(state, "**", "KSTX_*"), recursive=True)
    server = Server(state)
    url = server.start("chart")
    driver = None
    try:
        driver = browser(os.path.join(work, "profile"))
        page = Page(driver)
        driver.get(url)

        # The live view: frames, both rates, the picture at the page's width.
        first = wait_for(driver, "a frame is shown", lambda: page.shown()["count"] > 0 and page.shown())
        assert (first["width"], first["height"]) == (1280, 1024), first
        page.frames_after("frames keep coming", 10)
        wait_for(driver, "both rates are shown",
                 lambda: re.match(r"\d+\.\d$", page.text("#fps")) and re.match(r"\d+\.\d$", page.text("#shown-fps")))
        assert int(page.text("#frame-counter")) > first["frame"]
        natural = driver.execute_script("return document.getElementById('preview').naturalWidth")
        assert natural == page.shown()["jpegWidth"] and natural in (1280, 640, 320), natural
        assert len(driver.find_elements(By.CSS_SELECTOR, "#settings .setting")) == 38
        assert driver.find_element(By.ID, "group-advanced").find_elements(By.ID, "row-Reserved19")
        assert not driver.find_elements(By.CSS_SELECTOR, "#row-VideoModel input"), "a menu is one control"
        assert re.fullmatch(r"[0-9a-f]{32}", driver.execute_script(
            "return document.querySelector('#row-CameraData .readout').textContent"))

        # A menu: VideoModel mirrors the picture.
        upright = page.picture()
        assert distance(upright, mirrored(upright)) > 5, "the chart looks the same mirrored: no test of VideoModel"
        Select(driver.find_element(By.ID, "setting-VideoModel")).select_by_value("2")
        wait_for(driver, "the shown picture is the chart mirrored left to right",
                 lambda: distance(page.picture(), mirrored(upright)) < 2)

        # A switch: BWPreview makes every channel of the frame shown alike.
        driver.find_element(By.ID, "setting-BWPreview").click()
        alike = lambda m: m["r"] == m["g"] == m["b"]
        wait_for(driver, "the picture is grey", lambda: alike(page.shown()["means"]))
        driver.find_element(By.ID, "setting-BWPreview").click()
        wait_for(driver, "the picture has colour again", lambda: not alike(page.shown()["means"]))

        # A slider, by keyboard: arrows move it, Enter writes; the picture brightens.
        before = mean(page.picture())
        slider = driver.find_element(By.ID, "setting-Gamma")
        slider.send_keys(*([Keys.ARROW_RIGHT] * 8), Keys.ENTER)
        wait_for(driver, "Gamma reads 24", lambda: page.text("#row-Gamma .readout") == "24")
        wait_for(driver, "the picture brightens", lambda: mean(page.picture()) > before + 5)

        # A number: wrong input answered about what was typed; a darker picture; reset.
        page.type_into("Exposal", "abc")
        wait_for(driver, "the message names what was typed",
                 lambda: "'abc' is not a whole number" in page.text("#row-Exposal .message"))
        before = mean(page.picture())
        page.type_into("Exposal", "40")
        wait_for(driver, "the picture darkens", lambda: mean(page.picture()) < before - 5)
        driver.find_element(By.ID, "reset-Exposal").click()
        wait_for(driver, "Exposal is back at its default", lambda: page.value("Exposal") == "100")
        wait_for(driver, "the picture is as bright as before", lambda: abs(mean(page.picture()) - before) < 3)

        # A value the camera keeps rounded is shown as kept.
        page.type_into("R_Gain", "600")
        wait_for(driver, "the kept value is shown",
                 lambda: "602: the nearest the camera keeps" in page.text("#row-R_Gain .kept"))

        # The wrong scene, with the switch turned off: warned, and nothing stored.
        assert page.scene() == "chart"
        driver.find_element(By.ID, "scene-switch").click()
        text = page.calibrate("flat-field", "warned")
        assert "evenly lit" in text and "nothing was stored" in text, text
        assert driver.find_element(By.ID, "calibration-confirm").is_displayed()
        assert calibration_files() == [], calibration_files()
        driver.find_element(By.ID, "scene-switch").click()

        # The server restarts under the page: frames come again.
        restart(server, page, "chart")
        assert page.value("Gamma") == "24", "the stored Gamma is shown after the restart"
        assert page.scene() == "chart"

        # Each calibration through the switch: to its scene, run, back to the chart.
        gains = lambda: [page.value(n) for n in ("R_Gain", "G_Gain", "B_Gain")]
        page.calibrate_switched("flat-field", "flat", "done")
        assert len(calibration_files()) == 1, calibration_files()
        driver.find_element(By.ID, "calibration-step").click()
        wait_for(driver, "LightAVG is on", lambda: driver.find_element(By.ID, "setting-LightAVG").is_selected())
        before = gains()
        page.calibrate_switched("white-balance", "flat", "done")
        wait_for(driver, "the gains change", lambda: gains() != before)
        page.calibrate_switched("shading", "flat", "done")
        page.calibrate_switched("bad-pixels", "dark", "done")
        assert len(calibration_files()) == 2, calibration_files()

        # The scene chosen by hand, the switch off: a white balance on the
        # dark scene is warned and leaves the gains.
        Select(driver.find_element(By.ID, "scene")).select_by_value("dark")
        wait_for(driver, "the dark scene is shown", lambda: page.shown()["means"]["luma"] < 8 and
                 re.search(r"scene dark from frame \d+", page.text("#scene-step")))
        driver.find_element(By.ID, "scene-switch").click()
        before = gains()
        page.calibrate("white-balance", "warned")
        assert gains() == before
        assert page.scene() == "dark"
        driver.find_element(By.ID, "scene-switch").click()
        Select(driver.find_element(By.ID, "scene")).select_by_value("chart")
        wait_for(driver, "the chart is shown", lambda: re.search(r"scene chart from frame \d+",
                                                                 page.text("#scene-step")))

        # Pause (space) stops the frames, space again resumes them.
        driver.find_element(By.TAG_NAME, "body").send_keys(" ")
        wait_for(driver, "the page is paused", lambda: driver.find_element(By.ID, "paused-badge").is_displayed())
        driver.find_element(By.TAG_NAME, "body").send_keys(" ")
        page.frames_after("frames come again after the pause")

        # The preview-rate choice: at 1 fps the page asks for a frame a second
        # (an upper bound, which a loaded machine only lowers).
        Select(driver.find_element(By.ID, "rate")).select_by_value("1")
        page.frames_after("a frame at the chosen rate", 1)
        start = page.shown()["count"]
        time.sleep(2)
        assert page.shown()["count"] - start <= 3, page.shown()["count"] - start
        Select(driver.find_element(By.ID, "rate")).select_by_value("0")
        page.frames_after("frames at the camera's rate again")

        # Back on the chart: Reset all brings every setting to its default.
        driver.find_element(By.ID, "reset-all").click()
        wait_for(driver, "every setting is at its default",
                 lambda: (page.value("Gamma"), page.value("VideoModel"), page.value("R_Gain")) == ("16", "1", "500"))
        wait_for(driver, "the picture is upright again", lambda: distance(page.picture(), upright) < 2)

        driver.find_element(By.ID, "format-640x480").click()
        wait_for(driver, "the picture is 640 x 480", lambda: page.shown()["width"] == 640)
        page.frames_after("frames of 640 x 480 are shown")
        driver.execute_script("window.scrollTo(0, 0)")
        driver.save_screenshot(os.path.join(ARTEFACTS, "serve-page.png"))

        # A phone: the picture first, nothing wider than the screen.
        driver.set_window_size(390, 844)
        page.frames_after("frames at phone size")
        driver.execute_script("window.scrollTo(0, 0)")
        overflow = driver.execute_script("return document.documentElement.scrollWidth - window.innerWidth")
        assert overflow <= 0, "the page is %d pixels wider than the phone" % overflow
        assert driver.execute_script("return document.getElementById('preview').getBoundingClientRect().top") < 200
        driver.save_screenshot(os.path.join(ARTEFACTS, "serve-page-phone.png"))
    finally:
        if driver:
            driver.quit()
        if server.process.poll() is None:
            server.stop()
        shutil.rmtree(work, ignore_errors=True)
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
