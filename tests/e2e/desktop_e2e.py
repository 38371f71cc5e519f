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
            raise RuntimeError(f"{method} {path}: {failure.read()[:400]!r}") from None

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


def program_pids(program):
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink(f"/proc/{entry}/exe") == os.path.realpath(program):
                    pids.append(int(entry))
            except OSError:
                pass
    return pids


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
        "NO_AT_BRIDGE": "1",
        # No request leaves the machine: the service API is a closed loopback port.
        "CORVEL_API_BASE": f"http://127.0.0.1:{free_port()}",
        "CORVEL_MODELS_DIR": f"{home}/models",
    })
    temp = f"{home}/cache/studio.corvel.app/temp"
    install_standin(os.path.join(options.models, "upscale-photo-2x-standin.onnx"), f"{home}/models",
                    "upscale-photo-2x")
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
        time.sleep(1)
        check("navigation away from the interface is refused",
              driver.run("return location.href") == "corvel://localhost/index.html")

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
              wait_until(lambda: not program_pids(options.program), 10))
        check("the exit empties the temp folder", os.path.isdir(temp) and not os.listdir(temp), os.listdir(temp))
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


def invoke(driver, command, request=None):
    answer = driver.run_async(INVOKE, command, {} if request is None else {"request": request})
    if not answer.get("ok"):
        raise RuntimeError(f"{command}: {answer.get('error')}")
    return answer["value"]


def workspace(driver, module):
    return invoke(driver, "get_app_state")["workspaces"][module]


def studio_scenarios(driver, home, out, close_tool):
    """The studios as a user works in them: a dropped file opens in the active studio, previews and
    exports run as jobs, the history lists the export."""
    media = f"{home}/Media"
    exports = f"{home}/Exports"
    os.makedirs(media, exist_ok=True)

    # Image studio: Upscale 2x of a generated picture.
    photo = f"{media}/photo.png"
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=96x64:rate=1", "-frames:v", "1", photo)
    driver.run(DROP, photo)
    opened = driver.wait_for("return document.body.innerText.includes('photo.png')")
    state = workspace(driver, "image")
    check("a dropped picture opens in the image studio", bool(opened) and state["file"]
          and state["file"]["path"] == photo and state["options"] == {"feature": "upscale", "scale": 2}, state)
    invoke(driver, "generate_preview", {"module": "image"})
    previewed = wait_until(lambda: workspace(driver, "image")["preview"] is not None, 20)
    check("the image studio previews Upscale 2x with the stand-in model", previewed)
    shown = driver.wait_for(ASSET_IMAGES)
    check("the studio's pictures load through the asset scheme", bool(shown) and all(w > 0 for w in shown), shown)
    driver.screenshot(os.path.join(out, "studio-image.png"))

    invoke(driver, "export_file", {"module": "image", "format": "png", "name": "photo_up", "folder": exports,
                                   "whiteBackground": False})
    exported = f"{exports}/photo_up.png"
    check("the export lands in the export folder at twice the size",
          wait_until(lambda: png_size(exported) == (192, 128), 20), png_size(exported))
    rows = []
    wait_until(lambda: rows.extend(invoke(driver, "list_history", {"module": "image"})["entries"]) or rows, 10)
    row = rows[0] if rows else {}
    check("the history lists the export", row.get("exportPath") == exported and row.get("feature") == "upscale", row)
    thumb = (row.get("thumbnail") or {}).get("url")
    loaded = driver.run_async(LOAD_IMAGE, thumb) if thumb else None
    check("the history thumbnail loads through the asset scheme", bool(loaded) and loaded.get("loaded"), loaded)

    # Closing the window while an export runs asks first and keeps the window.
    large = f"{media}/large.png"
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=2000x1500:rate=1", "-frames:v", "1", large)
    driver.run(DROP, large)
    wait_until(lambda: (workspace(driver, "image")["file"] or {}).get("path") == large, 20)
    job = invoke(driver, "export_file", {"module": "image", "format": "png", "name": "large_up", "folder": exports,
                                         "whiteBackground": False})["job"]
    subprocess.run([close_tool, TITLE])
    asked = driver.wait_for("return document.body.innerText.includes('A job is running. Quit and cancel it?')", 10)
    check("closing during an export asks for confirmation", bool(asked))
    driver.screenshot(os.path.join(out, "window-quit-asked.png"))
    check("the window stays open while it asks", driver.run("return document.title") == TITLE)
    invoke(driver, "cancel_job", {"jobId": job["jobId"]})
    wait_until(lambda: invoke(driver, "get_app_state")["job"] is None, 20)
    # The user keeps the program: the dialog's "Cancel".
    driver.run("const b = [...document.querySelectorAll('.ty-dialog__actions button')]"
               ".find((x) => x.textContent.trim() === 'Cancel'); if (b) b.click(); return null;")

    # Audio studio: Trim of a generated speech-like recording (tone bursts with pauses), exported.
    speech = f"{media}/speech.wav"
    ffmpeg("-f", "lavfi", "-i", "aevalsrc=exprs=if(lt(mod(t\\,2.5)\\,1)\\,0.5*sin(2*PI*440*t)\\,0):s=16000:d=6",
           "-c:a", "pcm_s16le", speech)
    driver.run(OPEN_STUDIO, "Audio Studio")
    driver.run(DROP, speech)
    check("a dropped recording opens in the audio studio",
          wait_until(lambda: (workspace(driver, "audio")["file"] or {}).get("path") == speech, 20))
    invoke(driver, "set_feature", {"module": "audio", "options": {"feature": "trim", "minPause": "1",
                                                                 "silence": "medium"}})
    invoke(driver, "export_file", {"module": "audio", "format": "wav", "name": "speech_trim", "folder": exports,
                                   "whiteBackground": False})
    trimmed = f"{exports}/speech_trim.wav"
    wait_until(lambda: os.path.exists(trimmed) and invoke(driver, "get_app_state")["job"] is None, 30)
    duration = _duration(trimmed)
    check("the audio Trim export is shorter than the recording", duration is not None and 2.0 < duration < 5.5,
          duration)
    driver.wait_for("return document.body.innerText.includes('speech.wav')", 5)
    driver.screenshot(os.path.join(out, "studio-audio.png"))

    # Video studio with a clip open.
    clip = f"{media}/clip.mp4"
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=320x180:rate=10:duration=2", "-pix_fmt", "yuv420p", "-c:v", "libx264",
           clip)
    driver.run(OPEN_STUDIO, "Video Studio")
    driver.run(DROP, clip)
    check("a dropped clip opens in the video studio",
          wait_until(lambda: (workspace(driver, "video")["file"] or {}).get("path") == clip, 20))
    driver.wait_for("return document.body.innerText.includes('clip.mp4')", 5)
    driver.screenshot(os.path.join(out, "studio-video.png"))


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
  .then((value) => setTimeout(() => { stop(); done({ answer: JSON.stringify(value), event }); }, 500),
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
    time.sleep(1)
    warnings = [line for line in _read(console_path)[len(console_before):].splitlines() if "CRITICAL" in line]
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
