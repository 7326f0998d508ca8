"""Headless Chromium posts the form of the upload_form example as a user would: it types into
the text fields, has a file chosen for the file input (DevTools' DOM.setFileInputFiles, what the
file dialog does), and submits. Prints the text of the page that the server answers with. Run by
test_examples.py with a Python that has the `websockets` package.

    upload_browser.py PORT FILE TITLE
"""

import asyncio
import json
import shutil
import sys
import tempfile
import time

from chat_clients import TIMEOUT, devtools, open_tab


async def wait_for(tab, expression):
    """The value of `expression` in the page, once it is truthy."""
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        value = await tab.evaluate(expression)
        if value:
            return value
        await asyncio.sleep(0.05)
    raise SystemExit(f"the page never came to: {expression}")


async def upload(port, path, title, profile):
    async with devtools(profile) as (control, debug_port):
        tab = await open_tab(control, debug_port, f"http://127.0.0.1:{port}/")
        await wait_for(tab, "document.readyState === 'complete' && !!document.forms[0]")
        document = await tab.call("DOM.getDocument")
        file_input = await tab.call("DOM.querySelector", selector="input[type=file]",
                                    nodeId=document["result"]["root"]["nodeId"])
        await tab.call("DOM.setFileInputFiles", files=[path],
                       nodeId=file_input["result"]["nodeId"])
        await tab.evaluate(f"document.forms[0].title.value = {json.dumps(title)};"
                           "document.forms[0].note.value = 'line one\\nline two';"
                           "document.forms[0].requestSubmit()")
        print(await wait_for(tab, "location.pathname === '/upload' && "
                                  "document.readyState === 'complete' && document.body.innerText"),
              end="")
        await tab.connection.close()


def main():
    port, path, title = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    profile = tempfile.mkdtemp(prefix="vantor-chromium-")
    try:
        asyncio.run(asyncio.wait_for(upload(port, path, title, profile), 3 * TIMEOUT))
    finally:
        shutil.rmtree(profile, ignore_errors=True)
    sys.stdout.flush()


if __name__ == "__main__":
    main()
