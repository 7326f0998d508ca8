"""Clients of the WebSocket chat example, run by test_examples.py with a Python that has the
`websockets` package: one scenario per run, its outcome printed as lines.

    chat_clients.py crowd PORT CLIENTS MESSAGES   every client sends MESSAGES lines; prints what
                                                  each received, checked against what was sent
    chat_clients.py browser PORT                  two tabs of headless Chromium join the page;
                                                  prints what each tab shows
"""

import asyncio
import contextlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import websockets

TIMEOUT = 60


async def crowd(port, clients, messages):
    url = f"ws://127.0.0.1:{port}/chat"
    members = [await websockets.connect(url, max_size=None) for _ in range(clients)]
    # A member is in the room once its first message has come back to it: the room adds it
    # before it reads anything from it.
    for index, member in enumerate(members):
        await member.send(f"hello {index}")
        while await member.recv() != f"hello {index}":
            pass

    async def take_part(index, member):
        for number in range(messages):
            await member.send(f"{index} {number}")
        received = {}
        while sum(received.values()) < clients * messages:
            sender, number = (await member.recv()).split()
            if sender == "hello":
                continue
            if int(number) != received.get(sender, 0):
                return f"out of order from {sender}"
            received[sender] = int(number) + 1
        return "all"

    outcomes = await asyncio.wait_for(
        asyncio.gather(*(take_part(index, member) for index, member in enumerate(members))),
        TIMEOUT)
    for member in members:
        await member.close()
    print(f"{outcomes.count('all')} of {clients} received every message in order")


def chromium():
    return os.environ.get("CHROMIUM") or shutil.which("chromium")


class Tab:
    """One page of the browser, driven over the DevTools protocol."""

    def __init__(self, connection):
        self.connection = connection
        self.next_id = 0

    async def call(self, method, **params):
        self.next_id += 1
        await self.connection.send(json.dumps({"id": self.next_id, "method": method,
                                               "params": params}))
        while True:
            reply = json.loads(await self.connection.recv())
            if reply.get("id") == self.next_id:
                return reply

    async def evaluate(self, expression):
        reply = await self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        return reply["result"]["result"].get("value")

    async def lines(self):
        return await self.evaluate(
            "[...document.querySelectorAll('#messages li')].map(item => item.textContent)")

    async def wait_for_lines(self, wanted):
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            shown = await self.lines() or []
            if all(line in shown for line in wanted):
                return shown
            await asyncio.sleep(0.05)
        return await self.lines()


@contextlib.asynccontextmanager
async def devtools(profile, url="about:blank", flags=()):
    """Headless Chromium with its profile in `profile`, opened on `url`: yields the DevTools
    connection to the browser and the port that its pages are reached on, and ends the browser,
    helpers and all, after."""
    command = [
        chromium(), "--headless", "--disable-gpu", "--no-first-run", "--disable-extensions",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--disable-default-apps", "--disable-dev-shm-usage", "--no-proxy-server",
        "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
        "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0",
        f"--user-data-dir={profile}", *flags, url,
    ]
    if os.geteuid() == 0:
        command.insert(1, "--no-sandbox")
    # A group of its own, so that its helper processes end with it.
    browser = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        # The browser writes the port it listens on, and its own endpoint, once it is up.
        active = os.path.join(profile, "DevToolsActivePort")
        deadline = time.monotonic() + TIMEOUT
        while not os.path.exists(active) or len(open(active).read().split()) < 2:
            if time.monotonic() > deadline or browser.poll() is not None:
                raise SystemExit("chromium did not start")
            await asyncio.sleep(0.05)
        debug_port, browser_path = open(active).read().split()[:2]
        async with websockets.connect(f"ws://127.0.0.1:{debug_port}{browser_path}",
                                      max_size=None) as control:
            yield control, debug_port
    finally:
        os.killpg(browser.pid, signal.SIGKILL)
        browser.wait()


async def open_tab(control, debug_port, url):
    """A new page of the browser, loading `url`."""
    target = await Tab(control).call("Target.createTarget", url=url)
    page = await websockets.connect(
        f"ws://127.0.0.1:{debug_port}/devtools/page/{target['result']['targetId']}",
        max_size=None)
    return Tab(page)


async def browse(port, profile):
    async with devtools(profile) as (control, debug_port):
        tabs = []
        for name in ("ann", "bob"):
            tabs.append(await open_tab(control, debug_port,
                                       f"http://127.0.0.1:{port}/?name={name}"))
            # Each in the room before the next joins, so that it sees the next join.
            await tabs[-1].wait_for_lines([f"{name} joined"])
        ann, bob = tabs
        await ann.evaluate("document.getElementById('text').value = 'hi bob';"
                           "document.getElementById('form').requestSubmit()")
        await bob.wait_for_lines(["ann: hi bob"])
        await bob.evaluate("document.getElementById('text').value = 'hi ann';"
                           "document.getElementById('form').requestSubmit()")
        wanted = ["bob joined", "ann: hi bob", "bob: hi ann"]
        for name, tab in zip(("ann", "bob"), tabs):
            print(name, "sees", " | ".join(await tab.wait_for_lines(wanted)))
            await tab.connection.close()


def main():
    scenario, port = sys.argv[1], int(sys.argv[2])
    if scenario == "crowd":
        asyncio.run(crowd(port, int(sys.argv[3]), int(sys.argv[4])))
    elif scenario == "browser":
        profile = tempfile.mkdtemp(prefix="vantor-chromium-")
        try:
            asyncio.run(asyncio.wait_for(browse(port, profile), 3 * TIMEOUT))
        finally:
            shutil.rmtree(profile, ignore_errors=True)
    sys.stdout.flush()


if __name__ == "__main__":
    main()
