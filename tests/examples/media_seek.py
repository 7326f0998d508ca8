"""Headless Chromium opens a page of the static_site example with a <video> element, seeks near
the end of its media once the metadata is in, and prints what the page then shows. Run by
test_examples.py with a Python that has the `websockets` package.

    media_seek.py PORT PATH     prints the page's #state text once it says "seeked", or at the
                                time limit
"""

import asyncio
import shutil
import sys
import tempfile
import time

import websockets

from chat_clients import TIMEOUT, Tab, devtools


async def seek(port, path, profile):
    flags = ("--autoplay-policy=no-user-gesture-required",)
    async with devtools(profile, f"http://127.0.0.1:{port}{path}", flags) as (control,
                                                                              debug_port):
        targets = await Tab(control).call("Target.getTargets")
        page = next(target for target in targets["result"]["targetInfos"]
                    if target["type"] == "page")
        async with websockets.connect(
                f"ws://127.0.0.1:{debug_port}/devtools/page/{page['targetId']}",
                max_size=None) as connection:
            tab = Tab(connection)
            state = None
            deadline = time.monotonic() + TIMEOUT
            while time.monotonic() < deadline:
                state = await tab.evaluate(
                    "document.getElementById('state') && "
                    "document.getElementById('state').textContent")
                if state and state.startswith(("seeked", "error")):
                    break
                await asyncio.sleep(0.05)
            print(state)


def main():
    profile = tempfile.mkdtemp(prefix="vantor-chromium-")
    try:
        asyncio.run(asyncio.wait_for(seek(int(sys.argv[1]), sys.argv[2], profile), 3 * TIMEOUT))
    finally:
        shutil.rmtree(profile, ignore_errors=True)
    sys.stdout.flush()


if __name__ == "__main__":
    main()
