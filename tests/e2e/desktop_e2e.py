#!/usr/bin/env python3
"""End-to-end tests of the desktop program: the real window under a virtual display, driven through
WebKit's WebDriver. Run inside `xvfb-run` and `dbus-run-session` (CTest does). Screenshots and the
program's console go to the output folder.

Usage: desktop_e2e.py --program <corvel-studio-automation> --second <corvel-studio>
                      --close-tool <send_close> --models <stand-in models folder> --out <folder>
"""
import argparse
import base64
import json
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request
import zlib

TITLE = "Corvel Studio"
FAILURES = []
STARTED = time.monotonic()


def check(name, condition, detail=""):
    print(f"{time.monotonic() - STARTED:5.1f}s " + ("ok   " if condition else "FAIL ") + name
          + ("" if condition else f": {detail}"), flush=True)
    if not condition:
        FAILURES.append(name)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def png_bytes(width=4, height=3):
    rows = b"".join(b"\x00" + b"\x80\x40\x20" * width for _ in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def png_size(path):
    try:
        with open(path, "rb") as source:
            head = source.read(24)
    except OSError:
        return None
    return struct.unpack(">II", head[16:24]) if head[:8] == b"\x89PNG\r\n\x1a\n" else None


def ffmpeg(*arguments):
    subprocess.run(["ffmpeg", "-v", "error", "-y", *arguments], check=True)


def varint(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        out.append(byte | (0x80 if value else 0))
        if not value:
            return bytes(out)


def install_standin(standin, models, model_id):
    """Places a stand-in under the published model's file name and size. The program takes a model as
    installed when its file has the listed size, so the stand-in is padded with a field the model format
    skips (an unknown length-delimited field, number 1000)."""
    source = open(os.path.join(os.path.dirname(__file__), "../../core/inference/src/models.cpp")).read()
    entry = re.search(r'"id": "' + re.escape(model_id) + r'".*?"file": "([^"]+)".*?"size": (\d+)', source, re.S)
    name, size = entry.group(1), int(entry.group(2))
    body = open(standin, "rb").read()
    tag = varint((1000 << 3) | 2)
    rest = size - len(body) - len(tag)
    length = next(n for n in (rest - k for k in range(1, 6)) if n >= 0 and len(varint(n)) == rest - n)
    os.makedirs(models, exist_ok=True)
    with open(os.path.join(models, name), "wb") as out:
        out.write(body + tag + varint(length) + bytes(length))
    assert os.path.getsize(os.path.join(models, name)) == size


ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
CONTROL, NULL_KEY, BACKSPACE = "\ue009", "\ue000", "\ue003"


ERROR_LIMIT = 1 << 20


def driver_error(failure):
    """The driver's whole answer to a refused command: its error code, its message and the script's stack
    when the page threw (read up to a bound, which no real answer reaches)."""
    body = failure.read(ERROR_LIMIT + 1)
    text = body[:ERROR_LIMIT].decode("utf-8", "replace") + (" [cut at 1 MiB]" if len(body) > ERROR_LIMIT else "")
    try:
        value = json.loads(text).get("value")
    except (ValueError, AttributeError):
        value = None
    if not isinstance(value, dict) or "error" not in value:
        return f"HTTP {failure.code}: {text}"
    stack = value.get("stacktrace")
    return f"{value['error']}: {value.get('message')}" + (f"\n{stack}" if stack else "")


class Driver:
    """The few WebDriver calls the tests need, over plain HTTP."""

    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def call(self, method, path, body=None, timeout=30):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as reply:
                return json.loads(reply.read() or b"null").get("value")
        except urllib.error.HTTPError as failure:
            raise RuntimeError(f"{method} {path}: {driver_error(failure)}") from None

    def start(self, program):
        options = {"binary": program, "args": ["--automation"]}
        value = self.call("POST", "/session",
                          {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": options}}}, timeout=60)
        self.session = value["sessionId"]

    def run(self, script, *args):
        return self.call("POST", f"/session/{self.session}/execute/sync", {"script": script, "args": list(args)})

    def run_async(self, script, *args):
        return self.call("POST", f"/session/{self.session}/execute/async", {"script": script, "args": list(args)})

    def screenshot(self, path):
        with open(path, "wb") as out:
            out.write(base64.b64decode(self.call("GET", f"/session/{self.session}/screenshot")))

    def wait_for(self, script, timeout=20):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            value = self.run(script)
            if value:
                return value
            time.sleep(0.2)
        return None

    # Elements, found the way a user names them (by text, role and label) and used through WebDriver's
    # own element commands, so a click lands where the pointer would and fails when something covers it.
    def find_all(self, xpath):
        found = self.call("POST", f"/session/{self.session}/elements", {"using": "xpath", "value": xpath})
        return [next(iter(e.values())) for e in found]

    def find(self, xpath, timeout=10):
        end = time.monotonic() + timeout
        while True:
            found = self.find_all(xpath)
            if found:
                return found[0]
            if time.monotonic() > end:
                raise RuntimeError(f"no element {xpath}")
            time.sleep(0.2)

    def click(self, xpath, timeout=10):
        self.call("POST", f"/session/{self.session}/element/{self.find(xpath, timeout)}/click", {})

    def type_into(self, xpath, text):
        """Selects what the field holds and types the text over it, key by key."""
        element = self.find(xpath)
        self.call("POST", f"/session/{self.session}/element/{element}/click", {})
        self.call("POST", f"/session/{self.session}/element/{element}/value", {"text": CONTROL + "a" + NULL_KEY})
        self.call("POST", f"/session/{self.session}/element/{element}/value", {"text": BACKSPACE + text})
        return self.run("return arguments[0].value", {ELEMENT: element})


INVOKE = """
const [command, args, done] = arguments;
window.__corvelShell.invoke(command, args).then((value) => done({ ok: true, value }),
                                                  (error) => done({ ok: false, error }));
"""

LOAD_IMAGE = """
const [path, done] = arguments;
const image = new Image();
image.onload = () => done({ loaded: true, width: image.naturalWidth });
image.onerror = () => done({ loaded: false });
image.src = window.__corvelShell.assetUrl(path);
"""

# Delivers the drop handler's event to the page, as a file dropped on the window would.
DROP = """
window.__corvelShellDeliver("files-dropped", JSON.stringify({ paths: [arguments[0]], notice: null }));
return null;
"""

CLICK_BUTTON = """
const button = [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === arguments[0]
                                                               && !b.disabled);
if (button) button.click();
return Boolean(button);
"""

OPEN_STUDIO = """
const button = [...document.querySelectorAll('nav[aria-label="Main menu"] button')]
  .find((b) => b.textContent.trim() === arguments[0]);
if (button) button.click();
return Boolean(button);
"""

# Every picture the page shows from the disk, once all of them have finished loading.
ASSET_IMAGES = """
const images = [...document.images].filter((i) => i.src.startsWith("asset:"));
if (images.length === 0 || images.some((i) => !i.complete)) return null;
return images.map((i) => i.naturalWidth);
"""

SEEK_VIDEO = """
const [path, done] = arguments;
const video = document.createElement("video");
video.crossOrigin = "anonymous";
video.muted = true;
video.preload = "auto";
video.onerror = () => done({ error: video.error ? video.error.code : -1 });
video.onloadedmetadata = () => {
  video.onseeked = () => done({ duration: video.duration, time: video.currentTime });
  video.currentTime = video.duration * 0.75;
};
video.src = window.__corvelShell.assetUrl(path);
document.body.appendChild(video);
"""


def media_checks(clip_url, clip, home):
    """The loopback media server answers byte ranges of files in the scope, and nothing else."""
    def get(url, headers=None):
        request = urllib.request.Request(url, headers=headers or {})
        try:
            with urllib.request.urlopen(request, timeout=10) as reply:
                return reply.status, dict(reply.headers), reply.read()
        except urllib.error.HTTPError as failure:
            return failure.code, dict(failure.headers), b""

    size = os.path.getsize(clip)
    status, headers, body = get(clip_url, {"Range": "bytes=100-199"})
    with open(clip, "rb") as source:
        source.seek(100)
        expected = source.read(100)
    check("media answers a byte range with 206", status == 206 and body == expected
          and headers.get("Content-Range") == f"bytes 100-199/{size}"
          and headers.get("Access-Control-Allow-Origin") == "corvel://localhost", (status, headers))
    base, _, encoded = clip_url.rpartition("/")
    origin, _, _secret = base.rpartition("/")
    outside = f"{home}/Pictures/outside.mp4"
    with open(outside, "wb") as out:
        out.write(b"not for the page")
    for name, url, extra in [
        ("without the run's secret", f"{origin}/0123456789abcdef0123456789abcdef/{encoded}", {}),
        ("for a file outside the scope", f"{base}/{urllib.parse.quote(outside, safe='')}", {}),
        ("under another host name", clip_url, {"Host": "corvel.example"}),
    ]:
        status, _, body = get(url, extra)
        check(f"media refuses a request {name}", status in (403, 404) and not body, status)


PROGRAM = {"pid": None}


def program_pids(program):
    """The program this run started, while it runs; other copies of the executable on the machine
    are not ours."""
    pid = PROGRAM["pid"]
    return [pid] if pid is not None and running(pid) else []


def parent_of(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            # The name in parentheses may hold spaces; the fields after it are fixed.
            return int(stat.read().rpartition(")")[2].split()[1])
    except (OSError, ValueError, IndexError):
        return None


def started_program(program, driver_pid):
    """The process id of the program the WebDriver started: a process of the executable that descends
    from the driver. Other copies of the same executable elsewhere on the machine are not ours."""
    target = os.path.realpath(program)
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{entry}/exe") != target:
                continue
        except OSError:
            continue
        pid, hops = int(entry), 0
        while pid and pid > 1 and hops < 16:
            pid, hops = parent_of(pid), hops + 1
            if pid == driver_pid:
                return int(entry)
    return None


def running(pid):
    """The process runs (an exited process waiting for its parent counts as ended)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rpartition(")")[2].split()[0] not in ("Z", "X")
    except (OSError, IndexError):
        return False


def read_until(read, done, timeout):
    """Reads until what was read satisfies `done`, within the time; gives the last reading either way, so
    a check that follows reports what the program showed."""
    end = time.monotonic() + timeout
    while True:
        value = read()
        if done(value) or time.monotonic() >= end:
            return value
        time.sleep(0.2)


def wait_until(condition, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.1)
    return condition()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--second", required=True)
    parser.add_argument("--close-tool", required=True)
    parser.add_argument("--models", required=True)
    parser.add_argument("--out", required=True)
    options = parser.parse_args()
    os.makedirs(options.out, exist_ok=True)

    home = tempfile.mkdtemp(prefix="corvel-e2e-")
    env = dict(os.environ)
    env.update({
        "HOME": home,
        "XDG_DATA_HOME": f"{home}/data",
        "XDG_CACHE_HOME": f"{home}/cache",
        "XDG_STATE_HOME": f"{home}/state",
        "XDG_CONFIG_HOME": f"{home}/config",
        "TMPDIR": f"{home}/tmp",
        "NO_AT_BRIDGE": "1",
        # No request leaves the machine: the service API is a closed loopback port.
        "CORVEL_API_BASE": f"http://127.0.0.1:{free_port()}",
        "CORVEL_MODELS_DIR": f"{home}/models",
        # The virtual display has no GPU: the web view's GPU painting threads over the software GL driver
        # crash the page now and then, so the page is painted on the processor as on a machine without GL.
        "WEBKIT_SKIA_ENABLE_CPU_RENDERING": "1",
    })
    os.makedirs(f"{home}/tmp")
    temp = f"{home}/cache/studio.corvel.app/temp"
    for standin, model_id in [("upscale-photo-2x-standin.onnx", "upscale-photo-2x"),
                              ("upscale-photo-4x-standin.onnx", "upscale-photo-4x"),
                              ("denoise-standin.onnx", "denoise"),
                              ("upscale-video-standin.onnx", "upscale-video")]:
        install_standin(os.path.join(options.models, standin), f"{home}/models", model_id)
    log_file = f"{home}/state/studio.corvel.app/logs/corvel.log"
    console_path = os.path.join(options.out, "program-console.txt")
    console = open(console_path, "w")
    port = free_port()
    driver_process = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=env, stdout=console,
                                      stderr=subprocess.STDOUT)
    driver = Driver(port)
    try:
        wait_until(lambda: _ready(driver), 10)
        driver.start(options.program)
        PROGRAM["pid"] = started_program(options.program, driver_process.pid)
        check("the driver started the program", PROGRAM["pid"] is not None)

        # Boot: the page is the embedded interface with the shell's script interface.
        state = driver.wait_for("return document.readyState === 'complete' && window.__corvelShell !== undefined"
                                " && [location.href, window.__corvelShell.inShell, document.title]")
        check("boots into the embedded interface", state and state[0] == "corvel://localhost/index.html"
              and state[1] is True and state[2] == TITLE, state)
        ready = driver.wait_for("return window.__corvelAppReady === true")
        check("interface reaches its ready state", ready is True)
        update = driver.run_async(INVOKE, "get_update_state", {})
        check("no update is required with the service unreachable", update == {"ok": True, "value": None}, update)
        missing = driver.run_async(INVOKE, "no_such_command", {})
        check("an unknown command is refused by the shell",
              missing == {"ok": False, "error": "Command no_such_command not found"}, missing)
        driver.screenshot(os.path.join(options.out, "window-boot.png"))
        errors = driver.run("return window.__corvelConsoleErrors")
        check("the page logs no console error while it starts", errors == [], errors)

        # The content security policy arrives with the page: inline script does not run.
        inline = driver.run("const s = document.createElement('script'); s.textContent = 'window.__inline = 1';"
                            " document.head.appendChild(s); return window.__inline === 1;")
        check("inline scripts are blocked by the page's policy", inline is False, inline)
        # The page cannot navigate away.
        driver.run("location.href = 'https://example.invalid/'; return null;")
        left = wait_until(lambda: driver.run("return location.href") != "corvel://localhost/index.html", 1)
        check("navigation away from the interface is refused", not left, driver.run("return location.href"))

        # Asset scope: the temp folder loads, the user's other files and links out of it do not.
        os.makedirs(f"{home}/Pictures", exist_ok=True)
        with open(f"{temp}/inside.png", "wb") as out:
            out.write(png_bytes())
        with open(f"{home}/Pictures/outside.png", "wb") as out:
            out.write(png_bytes())
        os.symlink(f"{home}/Pictures/outside.png", f"{temp}/link-out.png")
        inside = driver.run_async(LOAD_IMAGE, f"{temp}/inside.png")
        check("a file in the temp folder loads through the asset scheme", inside == {"loaded": True, "width": 4}, inside)
        for name, path in [("a file outside the asset scope", f"{home}/Pictures/outside.png"),
                           ("a link from the temp folder to outside", f"{temp}/link-out.png"),
                           ("a climb out of the temp folder", f"{temp}/../../../Pictures/outside.png")]:
            refused = driver.run_async(LOAD_IMAGE, path)
            check(f"{name} is refused", refused == {"loaded": False}, refused)

        # Video seeking reads byte ranges of the file.
        clip = f"{temp}/clip.mp4"
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x90:rate=10:duration=4",
                        "-pix_fmt", "yuv420p", "-c:v", "libx264", "-movflags", "+faststart", clip], check=True)
        seek = driver.run_async(SEEK_VIDEO, clip)
        check("a video in the scope plays and seeks", seek and "time" in seek and abs(seek["time"] - 3.0) < 0.5, seek)
        media_checks(driver.run("return window.__corvelShell.assetUrl(arguments[0])", clip), clip, home)

        studio_scenarios(driver, home, options.out, options.close_tool)
        shell_checks(driver, home, options.out, options.program, options.close_tool, console_path, log_file)

        # A second launch raises the first window, exits, and leaves the first one's files alone.
        with open(f"{temp}/marker.txt", "w") as out:
            out.write("working file")
        started = time.monotonic()
        second = subprocess.run([options.second], env=env, timeout=20, capture_output=True)
        check("a second launch ends at once", second.returncode == 0 and time.monotonic() - started < 15,
              second.stderr[-400:])
        check("a second launch leaves the temp folder alone", os.path.exists(f"{temp}/marker.txt"))
        check("a second launch raises the running window",
              wait_until(lambda: "second launch: window restored" in _read(log_file), 5), _read(log_file)[-400:])
        check("the first window still runs", bool(program_pids(options.program)))

        errors = [e for e in driver.run("return window.__corvelConsoleErrors") if "inline" not in e]
        check("the page logs no console error in use", errors == [], errors)

        # The window opens at 1280 x 800 and cannot be made smaller than 1100 x 700.
        rect = driver.call("GET", f"/session/{driver.session}/window/rect")
        check("the window opens at its configured size", (rect["width"], rect["height"]) == (1280, 800), rect)
        rect = driver.call("POST", f"/session/{driver.session}/window/rect", {"width": 800, "height": 600})
        check("the window keeps its minimum size", (rect["width"], rect["height"]) == (1100, 700), rect)

        # Closing the window with no job running ends the program and empties the temp folder.
        driver.screenshot(os.path.join(options.out, "window-before-close.png"))
        check_web_process_end(options.program, log_file)
        sent = subprocess.run([options.close_tool, TITLE], env=env).returncode
        check("the window accepts a close request", sent == 0, sent)
        check("closing with no job running ends the program",
              PROGRAM["pid"] is not None and wait_until(lambda: not program_pids(options.program), 10))
        check("the exit empties the temp folder", os.path.isdir(temp) and not os.listdir(temp), os.listdir(temp))

        close_while_a_recording_opens(driver, driver_process.pid, options.program, options.close_tool, env, home,
                                      temp)

        # ONNX Runtime's own telemetry writes a device id and an event queue in the cache folder and a
        # session file in the temp folder; the program keeps it off.
        traces = [p for p in (f"{home}/cache/Microsoft", f"{home}/.cache/Microsoft", f"{home}/tmp/.ses")
                  if os.path.lexists(p)]
        check("the program leaves no trace of ONNX Runtime's telemetry", not traces, traces)
    except Exception as failure:  # any failure of the driver or the program is a test failure
        check("the end-to-end run completes", False, repr(failure))
    finally:
        try:
            if driver.session:
                driver.call("DELETE", f"/session/{driver.session}", timeout=10)
        except Exception:
            pass
        driver_process.terminate()
        driver_process.wait(10)
        console.close()

    print(f"output: {options.out}")
    return 1 if FAILURES else 0


def close_while_a_recording_opens(driver, driver_pid, program, close_tool, env, home, temp):
    """A second run of the program, closed while a recording of nearly two hours is decoded for opening.
    Opening a file is no job, so the close asks nothing: the program ends at once, the decode's ffmpeg
    ends with it and the exit empties the temp folder."""
    try:
        driver.call("DELETE", f"/session/{driver.session}", timeout=10)
    except Exception:
        pass  # the session ended with the program it drove
    driver.session = None
    driver.start(program)
    PROGRAM["pid"] = started_program(program, driver_pid)
    check("the driver started the program again", PROGRAM["pid"] is not None)
    check("the second run reaches its ready state", driver.wait_for("return window.__corvelAppReady === true") is True)
    # 719 copies of ten seconds of MP3 without a header: about 2 hours, whose decode takes many seconds.
    piece = f"{home}/piece.mp3"
    ffmpeg("-f", "lavfi", "-i", "sine=f=440:r=44100:d=10", "-ac", "2", "-c:a", "libmp3lame", "-b:a", "64k",
           "-write_xing", "0", "-id3v2_version", "0", piece)
    podcast = f"{home}/podcast.mp3"
    with open(piece, "rb") as part, open(podcast, "wb") as out:
        out.write(part.read() * 719)
    driver.run(OPEN_STUDIO, "Audio Studio")
    driver.run(DROP, podcast)

    def decoding():
        """The decode's ffmpeg once it has written some of the sound to the working folder."""
        written = sum(os.path.getsize(os.path.join(root, name)) for root, _, names in os.walk(temp)
                      for name in names if name.endswith(".pcm"))
        for pid, _ in descendants(PROGRAM["pid"]):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as line:
                    if b"pipe:1" in line.read() and written > 0:
                        return pid
            except OSError:
                pass
        return None

    decode = read_until(decoding, bool, 20)
    check("a long recording is being decoded", decode is not None)
    if decode is None:
        return
    sent = subprocess.run([close_tool, TITLE], env=env).returncode
    check("the window accepts a close request while the recording opens", sent == 0, sent)
    check("closing while a recording opens ends the program at once",
          wait_until(lambda: not program_pids(program), 5))
    check("the decode's ffmpeg ends with the program", wait_until(lambda: not running(decode), 5), decode)
    check("that exit empties the temp folder", os.path.isdir(temp) and not os.listdir(temp), os.listdir(temp))
    for made in (piece, podcast):
        os.remove(made)  # the home stays for a look after the run; these two are large and say nothing


def invoke(driver, command, request=None):
    """A command sent to the back end directly (for checks of the back end, not of the window)."""
    answer = driver.run_async(INVOKE, command, {} if request is None else {"request": request})
    if not answer.get("ok"):
        raise RuntimeError(f"{command}: {answer.get('error')}")
    return answer["value"]


def workspace(driver, module):
    return invoke(driver, "get_app_state")["workspaces"][module]


class Session:
    """What the studio scenarios share: the driver, the test's home folder, where screenshots go."""

    def __init__(self, driver, home, out, close_tool):
        self.driver = driver
        self.home = home
        self.out = out
        self.close_tool = close_tool
        self.media = f"{home}/Media"
        self.shots = 0
        os.makedirs(self.media, exist_ok=True)

    def shot(self, name):
        """A screenshot of the step beside the test output, numbered in the order taken."""
        self.shots += 1
        try:
            self.driver.screenshot(os.path.join(self.out, f"step-{self.shots:02d}-{name}.png"))
        except Exception as failure:  # a missing screenshot is not the fault under test
            print(f"      (no screenshot {name}: {failure!r})", flush=True)


def button(text, within=""):
    return f"{within}//button[normalize-space(.)={xpath_text(text)}]"


def xpath_text(text):
    return f"'{text}'" if "'" not in text else "concat('" + "', \"'\", '".join(text.split("'")) + "')"


PANEL = "//aside[@aria-label='Settings panel']"
DIALOG = "//*[@aria-modal='true']"
PICKER = "//section[@aria-label='Frame picker']"
HISTORY = "//section[@aria-label='History']"


def key_in_group(group, text):
    return f"//*[@aria-label={xpath_text(group)}]//button[normalize-space(.)={xpath_text(text)}]"


def xpath_node(xpath):
    """Script that finds the first element an XPath names (null when there is none)."""
    return f"document.evaluate({json.dumps(xpath)}, document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue"


def wait_latched(s, xpath, timeout=10):
    """Whether the key the XPath names is latched (aria-checked) within the time."""
    return bool(s.driver.wait_for(f"const k = {xpath_node(xpath)}; return k !== null && k.getAttribute('aria-checked') === 'true'",
                                  timeout))


# What the settings panel and the bottom bar show the user.
PANEL_STATE = """
const panel = document.querySelector('aside[aria-label="Settings panel"]');
if (!panel) return null;
const text = (e) => (e ? e.textContent.replace(/\\s+/g, " ").trim() : null);
const key = (...names) => [...panel.querySelectorAll("button")].find((b) => names.includes(text(b)));
const describe = (b) => (b ? { text: text(b), disabled: b.disabled, highlighted: b.classList.contains("ty-primary") } : null);
const footer = document.querySelector("footer.ty-studio__bottom");
return {
  status: text(panel.querySelector(".ty-studio__foot [role=status]")),
  generate: describe(key("Generate Preview", "Update Preview")),
  exportKey: describe(key("Export…")),
  reuseHint: text(panel).includes("Export reuses this preview"),
  bottom: text(footer),
  busy: Boolean(footer && [...footer.querySelectorAll("button")].some((b) => text(b) === "Cancel")),
  viewer: (document.querySelector(".ty-viewer") || {}).dataset?.mode ?? null,
  lanes: [...document.querySelectorAll(".ty-lane")].map((l) => l.dataset.lane),
  dialog: Boolean(document.querySelector("[aria-modal=true]")),
};
"""

# Whether each control is the element found under its centre and under points spread over it (a slider
# or a lane is used along its whole length), so nothing is drawn over it. Each target is
# [name, css selector, text or null] and stands for every element that matches (every row's key); each
# control is first scrolled into view the way a user would.
UNCOVERED = """
const describe = (e) => (e ? `${e.tagName.toLowerCase()}.${String(e.className).split(" ").join(".")} "${(e.textContent || "").trim().slice(0, 40)}"` : "nothing");
const covered = (element) => {
  element.scrollIntoView({ block: "nearest" });
  const r = element.getBoundingClientRect();
  for (const fy of [0.5, 0.15, 0.85]) {
    for (const fx of [0.5, 0.1, 0.3, 0.7, 0.9]) {
      const x = r.left + r.width * fx, y = r.top + r.height * fy;
      const hit = document.elementFromPoint(x, y);
      if (!hit || !(hit === element || element.contains(hit))) return `covered at (${Math.round(x)}, ${Math.round(y)}) by ${describe(hit)}`;
    }
  }
  return null;
};
return arguments[0].map(([name, css, text]) => {
  const elements = [...document.querySelectorAll(css)].filter((e) => text === null || e.textContent.trim() === text);
  if (elements.length === 0) return [name, "missing"];
  const found = elements.map((e, i) => [i, covered(e)]).find(([, verdict]) => verdict !== null);
  return [name, found ? `${elements.length > 1 ? `the ${found[0] + 1}. of ${elements.length}: ` : ""}${found[1]}` : "ok"];
});
"""

# The picture of the viewer port against the port itself (client pixels).
VIEWER_BOXES = """
const port = document.querySelector(".ty-viewer__port");
if (!port) return null;
const box = (e) => { const r = e.getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; };
const led = document.querySelector('.ty-studio__zoom [role=img]');
const fit = [...document.querySelectorAll(".ty-studio__zoom button")].find((b) => b.textContent.trim() === "Fit");
return {
  port: box(port),
  pictures: [...port.querySelectorAll("img")].filter((i) => i.complete && i.naturalWidth > 0).map(box),
  zoom: led ? led.getAttribute("aria-label") : null,
  fitLatched: fit ? fit.getAttribute("aria-pressed") === "true" : null,
  mode: document.querySelector(".ty-viewer").dataset.mode,
  stamps: [...document.querySelectorAll(".ty-viewer .ty-stamp")].map((s) => s.textContent.trim()),
};
"""

# What the frame picker shows; null until the picker is drawn with its slider.
PICKER_STATE = """
const picker = document.querySelector('section[aria-label="Frame picker"]');
const slider = picker && picker.querySelector("input[type=range]");
if (!slider) return null;
const t = picker.querySelector(".ty-frames__time");
const note = picker.querySelector("p.ty-note");
return { time: t ? t.textContent.replace(/\\s+/g, " ").trim() : null, note: note ? note.textContent.trim() : null,
         slider: Number(slider.value) };
"""

# The ruler's labelled ticks and the first lane's waveform, for a view scrolled to the start.
WAVE_BOXES = """
const ruler = document.querySelector(".ty-ruler");
const canvases = [...document.querySelectorAll(".ty-lane")].map((l) => {
  const c = l.querySelector("canvas").getBoundingClientRect();
  return { lane: l.dataset.lane, label: l.querySelector(".ty-lanelab").textContent.trim(), left: c.left, width: c.width };
});
const led = document.querySelector('.ty-studio__zoom [role=img]');
return {
  ruler: ruler ? [ruler.getBoundingClientRect().left, ruler.getBoundingClientRect().width] : null,
  ticks: [...document.querySelectorAll(".ty-ruler__tick")].map((t) => {
    const r = t.getBoundingClientRect();
    return [t.textContent.trim(), t.classList.contains("is-end") ? r.right : r.left];
  }),
  lanes: canvases,
  zoom: led ? led.getAttribute("aria-label") : null,
};
"""


def panel_state(s):
    return s.driver.run(PANEL_STATE) or {}


def open_file(s, path, timeout=30):
    """Opens a file as a drop on the window does (the file picker is a native dialog WebDriver cannot
    reach), answering "Replace" when the studio asks before replacing its open file."""
    s.driver.run(DROP, path)
    name = os.path.basename(path)
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if s.driver.find_all(button("Replace", DIALOG)):
            s.driver.click(button("Replace", DIALOG))
        shown = s.driver.run("const f = document.querySelector('.ty-studio__filename'); return f && f.textContent;")
        if shown == name:
            return True
        # Opened while the studio's home is shown: the user continues into the workspace.
        home = s.driver.run("const f = document.querySelector('.ty-openfile__name'); return f && f.textContent;")
        if home and home.startswith(name):
            for key in s.driver.find_all(button("Continue ▸")):
                try:
                    s.driver.call("POST", f"/session/{s.driver.session}/element/{key}/click", {})
                except RuntimeError:
                    pass  # the workspace opened meanwhile
        time.sleep(0.2)
    return False


def open_studio(s, title):
    s.driver.click(f"//nav[@aria-label='Main menu']{button(title)}")


def wait_for_result(s, shown, timeout=60):
    """Waits until a job started by a click has run and finished: first it runs or its result shows, then
    the bottom bar has no running job and the result shows."""
    first = s.driver.wait_for(f"const p = (() => {{ {PANEL_STATE} }})(); return p && (p.busy || ({shown}));", 15)
    settled = s.driver.wait_for(f"const p = (() => {{ {PANEL_STATE} }})(); return p && !p.busy && ({shown});",
                                timeout)
    return bool(first) and bool(settled)


def preview_matches(state, bottom):
    status, generate, export = state.get("status") or "", state.get("generate") or {}, state.get("exportKey") or {}
    return {
        "matches": "Preview done" in status and "Matches settings" in status,
        "generate off": generate.get("disabled") is True and not generate.get("highlighted"),
        "export lit": export.get("highlighted") is True and export.get("disabled") is False,
        "reuse hint": state.get("reuseHint") is True,
        "bottom": not bottom or ("Preview done" in (state.get("bottom") or "")
                                 and "Ready" not in (state.get("bottom") or "")),
    }


def check_preview_matches(s, studio, bottom=True, timeout=15):
    """After a preview the panel says so, Export is the highlighted key and the preview key is off (once
    the page has taken the preview in, within the time)."""
    state = read_until(lambda: panel_state(s), lambda st: all(preview_matches(st, bottom).values()), timeout)
    verdict = preview_matches(state, bottom)
    check(f"{studio}: the panel says the preview is done and matches its settings", verdict["matches"],
          state.get("status"))
    check(f"{studio}: Generate Preview is off after the preview", verdict["generate off"], state.get("generate"))
    check(f"{studio}: Export is the highlighted key after the preview", verdict["export lit"],
          state.get("exportKey"))
    check(f"{studio}: the panel says the export reuses the preview", verdict["reuse hint"])
    if bottom:
        check(f"{studio}: the bottom bar says the preview is done", verdict["bottom"], state.get("bottom"))


def check_uncovered(s, where, targets):
    for name, verdict in s.driver.run(UNCOVERED, targets):
        check(f"{where}: nothing covers {name}", verdict == "ok", verdict)


def dismiss_exported_notice(s):
    """Closes the "Exported" notice when one is shown, so a covered control does not hide later faults."""
    for cap in s.driver.find_all("//div[@data-kind='exported']//button[@aria-label='Dismiss']"):
        try:
            s.driver.call("POST", f"/session/{s.driver.session}/element/{cap}/click", {})
        except RuntimeError:
            pass


def export_through_dialog(s, title, name, fmt):
    """Export… in the panel, the format and the file name in the dialog, then its Export key."""
    s.driver.click(button("Export…", PANEL))
    s.driver.find(f"{DIALOG}//*[normalize-space(.)={xpath_text(title)}]", 10)
    s.driver.find(button("Export", DIALOG), 15)
    s.driver.click(f"{DIALOG}{key_in_group('Format', fmt)}")
    typed = s.driver.type_into(f"{DIALOG}//input[contains(@class, 'ty-field')]", name)
    check(f"the export dialog takes the typed file name {name}", typed == name, typed)
    s.shot(f"export-dialog-{name}")
    s.driver.click(button("Export", DIALOG))


def find_export(home, file_name, timeout=60):
    found = []

    def look():
        for folder, _, files in os.walk(home):
            if file_name in files and "/cache/" not in folder + "/":
                found.append(os.path.join(folder, file_name))
                return True
        return False

    wait_until(look, timeout)
    return found[0] if found else None


def history_row(s, export_name, timeout=15):
    """The history row of an export on the studio's home, once the list shows it."""
    xpath = f"{HISTORY}//tr[@data-entry][.//*[contains(normalize-space(.), {xpath_text(export_name)})]]"
    return xpath if s.driver.wait_for(f"return {xpath_node(xpath)} !== null", timeout) else None


def png_rgb(data, last_row=None):
    """Width, height and a pixel reader of an 8-bit RGB or RGBA PNG (the WebDriver screenshot); only the
    rows down to `last_row` are decoded when it is given."""
    width, height, depth, kind, _, _, interlace = struct.unpack(">IIBBBBB", data[16:29])
    if depth != 8 or kind not in (2, 6) or interlace:
        raise ValueError("unexpected screenshot format")
    channels = 3 if kind == 2 else 4
    raw, at = b"", 8
    while at < len(data):
        length, name = struct.unpack(">I4s", data[at:at + 8])
        if name == b"IDAT":
            raw += data[at + 8:at + 8 + length]
        at += 12 + length
    raw = zlib.decompress(raw)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height if last_row is None else min(height, last_row + 1)):
        kind_of_filter = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            a = line[x - channels] if x >= channels else 0
            b = previous[x]
            c = previous[x - channels] if x >= channels else 0
            if kind_of_filter == 1:
                line[x] = (line[x] + a) & 0xFF
            elif kind_of_filter == 2:
                line[x] = (line[x] + b) & 0xFF
            elif kind_of_filter == 3:
                line[x] = (line[x] + (a + b) // 2) & 0xFF
            elif kind_of_filter == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        rows.append(bytes(line))
        previous = line
    return width, height, lambda x, y: tuple(rows[y][x * channels:x * channels + 3])


def screen_grey(s, points, reach=10):
    """The mean grey of the screen in a small square around each point (the frames are grainy)."""
    data = base64.b64decode(s.driver.call("GET", f"/session/{s.driver.session}/screenshot"))
    width, height, pixel = png_rgb(data, max(int(y) for _, y in points) + reach)
    greys = []
    for x, y in points:
        square = [sum(pixel(min(width - 1, max(0, int(x) + dx)), min(height - 1, max(0, int(y) + dy)))) / 3
                  for dx in range(-reach, reach + 1) for dy in range(-reach, reach + 1)]
        greys.append(sum(square) / len(square))
    return greys


def frame_greys(clip):
    """The mean grey of every frame of a clip, as a player shows it (in RGB)."""
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", clip, "-vf", "scale=1:1:flags=area", "-f", "rawvideo",
                          "-pix_fmt", "rgb24", "-"], capture_output=True, check=True).stdout
    return [sum(raw[i:i + 3]) / 3 for i in range(0, len(raw), 3)]


def frames_shown(s, greys, boxes=None):
    """The frames the viewer's pictures show, told apart by their grey level (left and right of the port)."""
    boxes = boxes or s.driver.run(VIEWER_BOXES)
    if not boxes or not boxes["pictures"]:
        return []
    px, py, pw, ph = boxes["port"]
    x, y, w, h = boxes["pictures"][0]
    left, right = max(px, x), min(px + pw, x + w)
    middle = (max(py, y) + min(py + ph, y + h)) / 2
    seen = screen_grey(s, [(left + (right - left) * 0.25, middle), (left + (right - left) * 0.75, middle)])
    return [min(range(len(greys)), key=lambda i: abs(greys[i] - g)) for g in seen]


def studio_scenarios(driver, home, out, close_tool):
    """The studios as a user works in them, through the interface's own keys; each scenario stands
    alone, so a fault in one does not hide the checks of the next."""
    s = Session(driver, home, out, close_tool)
    for scenario in (image_preview_and_export, image_history_under_the_notice, image_fit_of_a_large_result,
                     video_frame_picker,
                     audio_trim_zoom_export_and_retry, close_during_export_asks):
        try:
            scenario(s)
        except Exception as failure:  # a control that is missing or covered fails the scenario
            check(f"{scenario.__name__} completes", False, repr(failure))
            s.shot(f"{scenario.__name__}-failed")
            # Leave no dialog open for the next scenario.
            for key in s.driver.find_all(button("Cancel", DIALOG)):
                try:
                    s.driver.call("POST", f"/session/{s.driver.session}/element/{key}/click", {})
                except RuntimeError:
                    pass


def image_preview_and_export(s):
    """Open a picture, choose Denoise at Medium, Generate Preview, Export, and find it in the history."""
    photo = f"{s.media}/photo.png"
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=96x64:rate=1", "-frames:v", "1", photo)
    check("a dropped picture opens in the image studio", open_file(s, photo))
    s.driver.click(key_in_group("Feature", "Denoise"))
    s.driver.click(key_in_group("Strength", "Medium"))
    check("image: the chosen strength is latched", wait_latched(s, key_in_group("Strength", "Medium")))
    s.shot("image-chosen")
    s.driver.click(button("Generate Preview", PANEL))
    check("image: the preview runs and its comparison shows",
          wait_for_result(s, "p.viewer === 'split' || p.viewer === 'side'"), panel_state(s))
    shown = s.driver.wait_for(ASSET_IMAGES)
    check("the studio's pictures load through the asset scheme", bool(shown) and all(w > 0 for w in shown), shown)
    stamps = (s.driver.run(VIEWER_BOXES) or {}).get("stamps")
    check("image: the viewer compares the original with the Denoise Medium result",
          stamps == ["Original", "Enhanced · Denoise Medium"], stamps)
    s.shot("image-previewed")
    check_preview_matches(s, "image")

    export_through_dialog(s, "Export image", "photo_e2e", "PNG")
    exported = find_export(s.home, "photo_e2e.png")
    check("image: the export lands in the studio's export folder at the picture's size",
          exported is not None and png_size(exported) == (96, 64), (exported, exported and png_size(exported)))
    notice = s.driver.wait_for("const t = document.querySelector('[data-kind=exported]');"
                               " return t && t.textContent", 15)
    check("image: the Exported notice names the export", bool(notice) and "photo_e2e.png" in notice, notice)
    s.shot("image-exported")

    s.driver.click(button("◂ Image home"))
    row = history_row(s, "photo_e2e.png")
    check("image: the history lists the export", row is not None)
    if row:
        text = s.driver.run(f"return {xpath_node(row)}.textContent")
        check("image: the history row shows the size, type and feature",
              all(part in text for part in ("96 × 64", "PNG", "Denoise · Medium")), text)
        thumb = s.driver.wait_for("const i = document.querySelector('section[aria-label=History] tr[data-entry] img');"
                                  " return i && i.complete && i.naturalWidth", 10)
        check("the history thumbnail loads through the asset scheme", bool(thumb), thumb)
        check_uncovered(s, "image history",
                        [[f"the row's {k} key", "section[aria-label=History] tr[data-entry] button", k]
                         for k in ("Open file", "Show in folder", "Retry", "Remove from list")])
    s.shot("image-history")


def image_history_under_the_notice(s):
    """More exports of the same preview fill the history; in a window as wide as the screen the rows'
    keys reach under the corner where the "Exported" notice stays."""
    s.driver.click(button("Continue ▸"))
    s.driver.find(button("Export…", PANEL))
    for number, fmt in enumerate(["JPEG", "WebP", "PNG", "JPEG"], start=2):
        export_through_dialog(s, "Export image", f"photo_e2e_{number}", fmt)
        check(f"image: the export as {fmt} ends", bool(s.driver.wait_for(
            "const t = document.querySelector('[data-kind=exported] .ty-toast__name');"
            f" return t && t.textContent.startsWith('photo_e2e_{number}.')", 30)))
    s.driver.click(button("◂ Image home"))
    rows = s.driver.wait_for("const n = document.querySelectorAll('section[aria-label=History] tr[data-entry]').length;"
                             " return n >= 5 && n", 15)
    check("image: the history lists the five exports", rows == 5, rows)
    try:
        rect = s.driver.call("POST", f"/session/{s.driver.session}/window/rect", {"width": 1440, "height": 900})
        # The page is laid out for the new size once it has seen the window grow.
        s.driver.wait_for(f"return window.innerWidth === {int(rect['width'])}", 10)
        s.shot("image-history-wide")
        check_uncovered(s, "image history in a wide window",
                        [[f"the rows' {k} keys", "section[aria-label=History] tr[data-entry] button", k]
                         for k in ("Open file", "Show in folder", "Retry", "Remove from list")])
    finally:
        s.driver.call("POST", f"/session/{s.driver.session}/window/rect", {"width": 1280, "height": 800})


def image_fit_of_a_large_result(s):
    """Upscale 4x of a wide picture: the result is more than ten ports wide; Fit shows all of it."""
    wide = f"{s.media}/wide.png"
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=2600x48:rate=1", "-frames:v", "1", wide)
    check("a second picture opens in the image studio", open_file(s, wide))
    s.driver.click(key_in_group("Feature", "Upscale"))
    s.driver.click(key_in_group("Scale", "4×"))
    check("image 4x: the 4× key is latched", wait_latched(s, key_in_group("Scale", "4×")))
    s.driver.click(button("Generate Preview", PANEL))
    check("image 4x: the preview runs and its comparison shows",
          wait_for_result(s, "p.viewer === 'split' || p.viewer === 'side'"), panel_state(s))
    check_preview_matches(s, "image 4x")
    bottom = panel_state(s).get("bottom") or ""
    check("image 4x: the bottom bar gives the result's size", "10400 × 192" in bottom, bottom)
    s.driver.click(button("Fit", "//div[contains(@class, 'ty-studio__zoom')]"))
    boxes = s.driver.wait_for(f"const b = (() => {{ {VIEWER_BOXES} }})(); return b && b.pictures.length > 0 && b;", 15)
    s.shot("image-fit-large")
    check("image 4x: the Fit key is latched", bool(boxes) and boxes["fitLatched"] is True, boxes)
    if boxes:
        px, py, pw, ph = boxes["port"]
        inside = all(x >= px - 1 and y >= py - 1 and x + w <= px + pw + 1 and y + h <= py + ph + 1
                     for x, y, w, h in boxes["pictures"])
        check("image 4x: in Fit the whole 10400 × 192 result is inside the port", inside,
              f"port {boxes['port']}, pictures {boxes['pictures']}, {boxes['zoom']}")


def video_frame_picker(s):
    """The frame picker steps one frame per click; the picture, the picker and the preview agree, also for
    a preview asked for at once after steps, while the picked frames are still being taken out of the clip."""
    clip = f"{s.media}/greys.mp4"
    # Every frame one grey, a different one per frame, so the screen tells which frame shows. The frames
    # are as large as a camera's and grainy, so taking one out of the clip takes the time it does for users
    # (longer than a few clicks).
    ffmpeg("-f", "lavfi", "-i", "color=c=black:s=1920x1080:r=10:d=2,format=gray,geq=lum='20+N*10',noise=alls=24:allf=t",
           "-pix_fmt", "yuv420p", "-c:v", "libx264", "-g", "1", clip)
    greys = frame_greys(clip)
    open_studio(s, "Video Studio")
    check("a dropped clip opens in the video studio", open_file(s, clip))
    picker = s.driver.wait_for(f"const p = (() => {{ {PICKER_STATE} }})(); return p && p.time && p;", 10)
    check("video: the picker starts at the first frame", bool(picker) and "Frame 0 / 19" in picker["time"], picker)
    picker_css = "section[aria-label='Frame picker']"
    check_uncovered(s, "video", [["the picker's scrub bar", f"{picker_css} input[type=range]", None],
                                 ["the picker's duration", f"{picker_css} .ty-frames__row > span.ty-data", None]])
    s.shot("video-opened")
    dismiss_exported_notice(s)

    step_frames(s, 3)
    picked = picker_frame(s)
    check("video: three clicks on 1 frame ▶ move three frames", picked[0] == 3, picked[1])
    check_frame_agrees(s, greys, "after three steps")
    s.shot("video-three-steps")

    # Three more steps, then the preview at once: the pictures of the picked frames are still on their way.
    step_frames(s, 3)
    s.driver.click(key_in_group("Feature", "Upscale"))
    s.driver.click(button("Generate Preview", PANEL))
    picked, state = picker_frame(s)
    check("video: three more clicks move three more frames", picked == 6, state)
    check("video: the preview runs and its comparison shows",
          wait_for_result(s, "p.viewer === 'split' || p.viewer === 'side'"), panel_state(s))
    view = read_until(lambda: frame_view(s, greys), previewed_frame_shown, 20)
    s.shot("video-previewed")
    check_preview_matches(s, "video")
    check("video: the picker says the preview is of the picked frame",
          view["index"] == 6 and (view["picker"] or {}).get("note") == f"Preview frame at {timecode(0.6)}",
          view["picker"])
    check("video: the comparison shows the picked frame on both sides",
          view["mode"] == "split" and view["shown"] == [6, 6], (view["mode"], view["stamps"], view["shown"]))

    step_frames(s, 1)
    view = check_frame_agrees(s, greys, "on the next frame")
    s.shot("video-next-frame")
    check("video: one more click moves one frame", view["index"] == 7, view["picker"])
    check("video: the preview of one frame is not shown while the picker reads another",
          view["mode"] == "single", (view["index"], view["mode"], view["stamps"]))
    generate = read_until(lambda: panel_state(s).get("generate") or {},
                          lambda g: g.get("highlighted") is True and not g.get("disabled"), 10)
    check("video: on another frame Generate Preview is the highlighted key again",
          generate.get("highlighted") is True and not generate.get("disabled"), generate)


def step_frames(s, clicks):
    """Clicks "1 frame ▶" as fast as a user can, without waiting for the pictures."""
    for _ in range(clicks):
        s.driver.click(f"{PICKER}//button[@aria-label='Next frame']")


def timecode(seconds):
    if seconds is None:
        return "(no time)"
    ms = round(seconds * 1000)
    return f"{ms // 3600000:02d}:{ms // 60000 % 60:02d}:{ms // 1000 % 60:02d}.{ms % 1000:03d}"


def picker_frame(s, timeout=10):
    """The frame the picker reads ("Frame 3 / 19"), and what it shows (once it is drawn with its slider,
    within the time)."""
    state = read_until(lambda: s.driver.run(PICKER_STATE), lambda st: st is not None, timeout)
    found = re.search(r"Frame ([\d,]+) /", (state or {}).get("time") or "")
    return (int(found.group(1).replace(",", "")) if found else None), state


def frame_view(s, greys):
    """What the picker and the viewer show: the picker's frame and state, the viewer's mode and stamps,
    and the frames its loaded pictures show on screen."""
    index, state = picker_frame(s)
    boxes = s.driver.run(VIEWER_BOXES) or {}
    return {"index": index, "picker": state, "mode": boxes.get("mode"), "stamps": boxes.get("stamps"),
            "shown": frames_shown(s, greys, boxes)}


def picture_agrees(view):
    """The picker's frame number, its time, its slider, the viewer's stamp and the picture are one frame."""
    index, state = view["index"], view["picker"]
    return (index is not None and state["slider"] == index and state["time"].startswith(timecode(index / 10))
            and view["stamps"] == [f"Source · {timecode(index / 10)}"] and view["shown"] == [index, index])


def previewed_frame_shown(view):
    """The comparison of the picker's frame is on screen, the picker naming it as the preview's frame."""
    index = view["index"]
    return (index is not None and view["mode"] == "split" and view["shown"] == [index, index]
            and (view["picker"] or {}).get("note") == f"Preview frame at {timecode(index / 10)}")


def check_frame_agrees(s, greys, when, timeout=20):
    """Waits until the picture of the picked frame is on screen, then checks that the picker, its slider,
    the stamp and the picture agree; gives what was shown."""
    view = read_until(lambda: frame_view(s, greys), picture_agrees, timeout)
    check(f"video {when}: the picker, its slider, the stamp and the picture agree on frame {view['index']}",
          picture_agrees(view), (view["picker"], view["stamps"], view["shown"]))
    return view


def waveform_out_of_step(boxes, duration):
    """The ruler labels that do not stand over their time on the first lane's waveform."""
    if not boxes["lanes"] or not boxes["ticks"]:
        return ["no lane or no ruler label"]
    lane, wrong = boxes["lanes"][0], []
    for text, x in boxes["ticks"]:
        minutes, _, seconds = text.partition(":")
        at = lane["left"] + (int(minutes) * 60 + int(seconds)) / duration * lane["width"]
        if abs(x - at) > 3:
            wrong.append(f"{text} at {x:.0f} px, its waveform at {at:.0f} px")
    return wrong


def check_waveform_in_step(s, where, duration, timeout=10):
    """With the view scrolled to the start, each ruler label stands over its time on the waveform (once
    the view has been drawn, within the time)."""
    boxes = read_until(lambda: s.driver.run(WAVE_BOXES), lambda b: not waveform_out_of_step(b, duration), timeout)
    wrong = waveform_out_of_step(boxes, duration)
    check(f"audio {where}: the ruler and the waveform are in step", not wrong, f"{boxes['zoom']}: {wrong or boxes}")


def click_zoom(s, key, timeout=10):
    """Clicks "Fit" or "Zoom out" of the audio studio and waits until the zoom display shows its effect
    (Fit, or a zoom other than the one before)."""
    before = s.driver.run(WAVE_BOXES)["zoom"]
    zoom_keys = "//div[contains(@class, 'ty-studio__zoom')]"
    s.driver.click(button("Fit", zoom_keys) if key == "Fit" else f"{zoom_keys}//button[@aria-label={xpath_text(key)}]")
    done = (lambda z: z == "Zoom FIT") if key == "Fit" else (lambda z: z != before)
    zoom = read_until(lambda: s.driver.run(WAVE_BOXES)["zoom"], done, timeout)
    check(f"audio: the zoom display follows {key}", done(zoom), (before, zoom))


def audio_trim_zoom_export_and_retry(s):
    """Trim of a speech-like recording: preview, zoom out past Fit, export, then Retry from history."""
    speech = f"{s.media}/speech.wav"
    ffmpeg("-f", "lavfi", "-i", "aevalsrc=exprs=if(lt(mod(t\\,2.5)\\,1)\\,0.5*sin(2*PI*440*t)\\,0):s=16000:d=6",
           "-c:a", "pcm_s16le", speech)
    open_studio(s, "Audio Studio")
    check("a dropped recording opens in the audio studio", open_file(s, speech))
    s.driver.click(key_in_group("Feature", "Trim"))
    s.driver.click(button("Generate Preview", PANEL))
    check("audio: the trim preview runs and shows its lane", wait_for_result(s, "p.lanes.includes('trim')"),
          panel_state(s))
    summary = s.driver.wait_for("const t = document.querySelector('.ty-trimsum'); return t && t.textContent", 10)
    check("audio: the trim preview cuts the two pauses", bool(summary) and summary.startswith("2 pauses cut"), summary)
    s.shot("audio-previewed")
    check_preview_matches(s, "audio", bottom=False)

    click_zoom(s, "Fit")
    check_waveform_in_step(s, "in Fit", 6.0)
    for _ in range(2):
        click_zoom(s, "Zoom out")
    check_waveform_in_step(s, "zoomed out past Fit", 6.0)
    s.shot("audio-zoomed-out")
    click_zoom(s, "Fit")

    export_through_dialog(s, "Export audio", "speech_trim", "WAV")
    trimmed = find_export(s.home, "speech_trim.wav")
    length = _duration(trimmed) if trimmed else None
    check("audio: the Trim export is shorter than the recording", length is not None and 2.0 < length < 5.5, length)
    s.driver.wait_for("return document.querySelector('[data-kind=exported]') !== null", 15)
    s.shot("audio-exported")
    check_uncovered(s, "audio", [["the position slider", "input[aria-label=Position]", None],
                                 ["the Play key", ".ty-transport button.ty-primary", None],
                                 ["the waveform lane", ".ty-lane__canvas", None]])

    s.driver.click(button("◂ Audio home"))
    row = history_row(s, "speech_trim.wav")
    check("audio: the history lists the export", row is not None)
    if not row:
        return
    check_uncovered(s, "audio history",
                    [[f"the row's {k} key", "section[aria-label=History] tr[data-entry] button", k]
                     for k in ("Open file", "Show in folder", "Retry", "Remove from list")])
    s.shot("audio-history")
    dismiss_exported_notice(s)
    s.driver.click(button("Retry", row))
    end = time.monotonic() + 20
    while not s.driver.find_all("//div[@data-lane='export']//canvas") and time.monotonic() < end:
        if s.driver.find_all(button("Replace", DIALOG)):
            s.driver.click(button("Replace", DIALOG))
        time.sleep(0.2)
    click_zoom(s, "Fit")

    def lanes_now():
        return {l["lane"]: l for l in s.driver.run(WAVE_BOXES)["lanes"]}

    def retry_lanes(lanes):
        return (set(lanes) == {"original", "export"}
                and lanes["export"]["label"].startswith("Your export · speech_trim"))

    def export_lane_length(lanes):
        return lanes["export"]["width"] / lanes["original"]["width"] if retry_lanes(lanes) else None

    def as_long_as_export(lanes):
        ratio = export_lane_length(lanes)
        return ratio is not None and bool(length) and abs(ratio - length / 6.0) < 0.05

    lanes = read_until(lanes_now, as_long_as_export, 10)
    s.shot("audio-retry")
    check("audio retry: the lanes are the original and your export", retry_lanes(lanes), lanes)
    if retry_lanes(lanes) and length:
        ratio = export_lane_length(lanes)
        check("audio retry: the export's lane is as long as the export, not the recording",
              as_long_as_export(lanes), f"{ratio:.2f} of the recording's lane for {length:.2f} s of 6 s")
    check_waveform_in_step(s, "after a retry", 6.0)


def close_during_export_asks(s):
    """Closing the window while an export runs asks first and keeps the window; Cancel stops the export."""
    large = f"{s.media}/large.png"
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=3000x2000:rate=1", "-frames:v", "1", large)
    open_studio(s, "Image Studio")
    check("a large picture opens in the image studio", open_file(s, large))
    s.driver.click(key_in_group("Feature", "Upscale"))
    s.driver.click(key_in_group("Scale", "2×"))
    export_through_dialog(s, "Export image", "large_up", "PNG")
    check("image: the export runs", wait_until(lambda: panel_state(s).get("busy"), 15))
    subprocess.run([s.close_tool, TITLE])
    asked = s.driver.wait_for("return document.body.innerText.includes('A job is running. Quit and cancel it?')", 10)
    check("closing during an export asks for confirmation", bool(asked))
    s.shot("quit-asked")
    check("the window stays open while it asks", s.driver.run("return document.title") == TITLE)
    # The user keeps the program, then stops the export from the bottom bar (unless it has ended by now).
    s.driver.click(button("Cancel", DIALOG))
    cancel = s.driver.find_all(button("Cancel", "//footer[contains(@class, 'ty-studio__bottom')]"))
    if cancel:
        s.driver.call("POST", f"/session/{s.driver.session}/element/{cancel[0]}/click", {})
    check("no job runs after the export is cancelled", wait_until(lambda: not panel_state(s).get("busy"), 30))
    s.shot("export-cancelled")


# ----- the window's own faults: answers, embedded files, dialogs, the opener, the web process -----

def shell_checks(driver, home, out, program, close_tool, console_path, log_file):
    """Each check stands alone and leaves the window as it found it (a studio shown, no dialog open).
    The end of the web view's process (`check_web_process_end`) ends the WebDriver session with it, so
    it runs last, just before the window is closed."""
    check_reply_key_order(driver, home)
    check_preview_matches_settings(driver, home)
    check_embedded_files(driver, program)
    check_folder_dialog(driver, out, close_tool, console_path)
    check_opener_failure_is_logged(driver, log_file)


def check_reply_key_order(driver, home):
    """An answer's records keep the key order the program wrote, as its events do (the page compares
    records as JSON: a preview's options against the workspace's)."""
    same_record = """
const [done] = arguments;
let event = null;
const stop = window.__corvelShell.listen("workspace-changed", (payload) => { event = JSON.stringify(payload); });
window.__corvelShell.invoke("set_feature", { request: { module: "image", options: { feature: "denoise",
                                                                                      strength: "medium" } } })
  .then((value) => {
          // The event comes with the answer or soon after it: wait for it, within five seconds.
          const end = Date.now() + 5000;
          const finish = () => {
            if (event === null && Date.now() < end) return setTimeout(finish, 50);
            stop();
            done({ answer: JSON.stringify(value), event });
          };
          finish();
        },
        (error) => { stop(); done({ error }); });
"""
    seen = driver.run_async(same_record)
    check("an answer's keys arrive in the order the program wrote them", seen.get("event") is not None
          and seen.get("answer") == seen.get("event"), seen)
    invoke(driver, "set_feature", {"module": "image", "options": {"feature": "upscale", "scale": 2}})


def check_preview_matches_settings(driver, home):
    """After a preview the settings panel says it matches and Export is the highlighted key."""
    picture = f"{home}/Media/matching.png"
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=64x48:rate=1", "-frames:v", "1", picture)
    driver.run(OPEN_STUDIO, "Image Studio")
    driver.run(DROP, picture)
    # An earlier file's unsaved preview makes the studio ask first.
    driver.run(CLICK_BUTTON, "Replace")
    opened = wait_until(lambda: (workspace(driver, "image")["file"] or {}).get("path") == picture, 20)
    clicked = opened and driver.wait_for(CLICK_BUTTON.replace("arguments[0]", "'Generate Preview'"), 10)
    matches = driver.wait_for("return document.body.innerText.includes('Matches settings')", 30)
    check("a finished preview shows as matching its settings", bool(clicked) and bool(matches),
          driver.run("return document.body.innerText.slice(0, 2000)"))


def check_embedded_files(driver, program):
    """The program serves the interface's own files and carries nothing else (its table of embedded
    files names each one)."""
    shown = driver.run_async(LOAD_IMAGE.replace("window.__corvelShell.assetUrl(path)", "path"), "/corvel-favicon.svg")
    check("the program serves its interface files", bool(shown) and shown.get("loaded") is True, shown)
    with open(program, "rb") as binary:
        carried = binary.read()
    check("the program carries its interface", b"/index.html" in carried)
    for path in ("/mock/sample.wav", "/mock/playback-clip.mp4"):
        check(f"the program carries no preview sample {path}", path.encode() not in carried)


def x_windows():
    """(title, width, height) of every window the display knows."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    return [(m.group(1), int(m.group(2)), int(m.group(3)))
            for m in re.finditer(r'0x[0-9a-f]+ "([^"]*)":.*?(\d+)x(\d+)[+-]', tree)]


def check_folder_dialog(driver, out, close_tool, console_path):
    """The export folder dialog fits the screen, names what it chooses and closes cleanly."""
    root = subprocess.run(["xwininfo", "-root"], capture_output=True, text=True).stdout
    screen = (int(re.search(r"Width: (\d+)", root).group(1)), int(re.search(r"Height: (\d+)", root).group(1)))
    before = set(x_windows())
    console_before = _read(console_path)
    driver.run("document.querySelector('button[aria-label=\"Settings\"]').click(); return null;")
    driver.wait_for(CLICK_BUTTON.replace("arguments[0]", "'General'"), 10)
    driver.wait_for("return document.body.innerText.includes('Export folder')", 10)
    driver.run(CLICK_BUTTON, "Change…")
    title = "Choose an export folder"
    found = []
    wait_until(lambda: found.extend(w for w in x_windows() if w not in before and w[0] not in ("", TITLE))
               or bool(found), 15)
    dialog = next((w for w in found if w[0] == title), found[0] if found else None)
    driver.screenshot(os.path.join(out, "folder-dialog.png"))
    check("the folder dialog is titled after what it chooses", dialog is not None and dialog[0] == title, found)
    check("the folder dialog fits the screen", dialog is not None and dialog[1] <= screen[0]
          and dialog[2] <= screen[1], (dialog, screen))
    if dialog is not None:
        subprocess.run([close_tool, dialog[0]])
    closed = wait_until(lambda: not any(w[0] == (dialog or [title])[0] for w in x_windows()
                                        if w not in before), 10)

    def warnings():
        return [line for line in _read(console_path)[len(console_before):].splitlines() if "CRITICAL" in line]

    # A warning of the close comes right after it: the console is watched for a second.
    wait_until(lambda: bool(warnings()), 1)
    warnings = warnings()
    check("closing the folder dialog leaves no warning", closed and not warnings, warnings)
    driver.run(OPEN_STUDIO, "Image Studio")


def check_opener_failure_is_logged(driver, log_file):
    """Where no file manager answers, "Open logs folder" fails, and the log says which error id and why."""
    handlers = subprocess.run(["gio", "mime", "inode/directory"], capture_output=True, text=True).stdout
    logged_before = _read(log_file)
    driver.run("document.querySelector('button[aria-label=\"Settings\"]').click(); return null;")
    driver.wait_for(CLICK_BUTTON.replace("arguments[0]", "'About & support'"), 10)
    driver.wait_for("return document.body.innerText.includes('Open logs folder')", 10)
    driver.run(CLICK_BUTTON, "Open logs folder")
    if "No default applications" in handlers:
        pattern = (r'command failed command="open_logs_folder" id="[0-9a-f-]{36}" '
                   r'detail="could not open logs folder"')
        logged = wait_until(lambda: re.search(pattern, _read(log_file)[len(logged_before):]), 15)
        check("a failed opener is logged with the error's id and detail", logged,
              _read(log_file)[len(logged_before):][-800:])
        reasons = _read(log_file)[len(logged_before):]
        check("the log names each way the desktop was asked", "file manager ShowFolders" in reasons
              and "default application" in reasons, reasons[-800:])
    driver.run(OPEN_STUDIO, "Image Studio")


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
                with open(f"/proc/{entry}/comm") as comm:
                    name = comm.read().strip()
                children.setdefault(int(fields[1]), []).append((int(entry), name))
            except (OSError, IndexError):
                pass
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child[0])
    return found


def check_web_process_end(program, log_file):
    """The web view's process dies (as in a renderer crash): the program logs it and loads the page
    again, which talks to the program once more. WebDriver's session ends with that process, so only
    the log tells."""
    pids = program_pids(program)
    web = [pid for main in pids for pid, name in descendants(main) if name.startswith("WebKitWebProces")]
    check("the program's web view runs in a process of its own", bool(web), pids)
    if not web:
        return
    logged_before = _read(log_file)
    for pid in web:
        os.kill(pid, signal.SIGKILL)
    news = lambda: _read(log_file)[len(logged_before):]
    check("the end of the web view's process is logged",
          wait_until(lambda: "web view process ended" in news(), 15), news()[-400:])
    check("the interface comes back after its process ended",
          wait_until(lambda: "interface back after a reload" in news(), 30), news()[-400:])
    check("the program keeps running after its web view's process ended", bool(program_pids(program)))


def _duration(path):
    try:
        probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path],
                               capture_output=True, text=True, timeout=10)
        return float(probe.stdout.strip())
    except (ValueError, subprocess.SubprocessError):
        return None


def _ready(driver):
    try:
        return driver.call("GET", "/status", timeout=2).get("ready", False)
    except Exception:
        return False


def _read(path):
    try:
        with open(path, errors="replace") as source:
            return source.read()
    except OSError:
        return ""


if __name__ == "__main__":
    sys.exit(main())
