"""Headless Chromium opens a page of the static_site example with a <video> element, seeks near
the end of its media once the metadata is in, and prints what the page then shows. Run by
test_examples.py with a Python that has the `websockets` package.

    media_seek.py PORT PATH     prints the page's #state text once it says "seeked", or at the
                                time limit
"""

import asyncio
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import websockets

from chat_clients import TIMEOUT, Tab, chromium


async def seek(port, path, profile):
    command = [
        chromium(), "--headless", "--disable-gpu", "--no-first-run", "--disable-extensions",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--disable-default-apps", "--disable-dev-shm-usage", "--no-proxy-server",
        "--autoplay-policy=no-user-gesture-required",
        "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
        "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0",
        f"--user-data-dir={profile}", f"http://127.0.0.1:{port}{path}",
    ]
    if os.geteuid() == 0:
        command.insert(1, "--no-sandbox")
    browser = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        active = os.path.join(profile, "DevToolsActivePort")
        deadline = time.monotonic() + TIMEOUT
        while not os.path.exists(active) or len(open(active).read().split()) < 2:
            if time.monotonic() > deadline or browser.poll() is not None:
                raise SystemExit("chromium did not start")
            await asyncio.sleep(0.05)
        debug_port, browser_path = open(active).read().split()[:2]
        async with websockets.connect(f"ws://127.0.0.1:{debug_port}{browser_path}",
                                      max_size=None) as control:
            targets = await Tab(control).call("Target.getTargets")
            page = next(target for target in targets["result"]["targetInfos"]
                        if target["type"] == "page")
        async with websockets.connect(
                f"ws://127.0.0.1:{debug_port}/devtools/page/{page['targetId']}",
                max_size=None) as connection:
            tab = Tab(connection)
            state = None
            while time.monotonic() < deadline:
                state = await tab.evaluate(
                    "document.getElementById('state') && "
                    "document.getElementById('state').textContent")
                if state and state.startswith(("seeked", "error")):
                    break
                await asyncio.sleep(0.05)
            print(state)
    finally:
        os.killpg(browser.pid, signal.SIGKILL)
        browser.wait()


def main():
    profile = tempfile.mkdtemp(prefix="vantor-chromium-")
    try:
        asyncio.run(asyncio.wait_for(seek(int(sys.argv[1]), sys.argv[2], profile), 3 * TIMEOUT))
    finally:
        shutil.rmtree(profile, ignore_errors=True)
    sys.stdout.flush()


if __name__ == "__main__":
    main()
