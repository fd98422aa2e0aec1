"""Read every page of the built documentation in a headless browser, at a phone's width and a desktop's.

    python scripts/package/check_pages.py HTML_DIR SHOTS_DIR [--browser PROGRAM]

For each page and width the browser lays the page out as a reader's would
(a narrow one as a phone, with the page's viewport settings), takes a
screenshot of the whole page (SHOTS_DIR/WIDTH/PAGE.png) and checks what a
reader would otherwise meet:

- the page does not scroll sideways (what sticks out is named);
- no table cell is narrower than its longest word: its content does not
  overflow it;
- no word is broken across two lines, in a table or anywhere else on the
  page outside a code block (a word: letters, digits and underscores, so an
  identifier counts whole; a path or a dotted name may break at its "/"
  and "."; a code block scrolls instead).

It talks to the browser over the DevTools protocol on a pipe
(``--remote-debugging-pipe``: JSON messages ended by NUL on descriptors 3
and 4), so it needs nothing but the standard library and the browser. It
prints one line a page and width, and every problem; the exit status is 1
when there is one.
"""

from __future__ import annotations

import argparse
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Any

WIDTHS = (420, 1280)
HEIGHT = 900
# A screenshot longer than this is cut there; the checks still see the whole page.
LONGEST_SHOT = 16_000

# Runs in the page; returns its size and what a reader would meet.
CHECK = r"""
(() => {
  const problems = [];
  const where = (element) => {
    const heading = element.closest('section')?.querySelector('h1, h2, h3');
    const name = element.tagName.toLowerCase() + (element.className ? '.' + String(element.className).split(' ')[0] : '');
    return `${name}${heading ? ' under "' + heading.textContent.replace(/[¶#]/g, '').trim() + '"' : ''}`;
  };
  const root = document.documentElement;
  const width = window.innerWidth;
  if (root.scrollWidth > width + 1) {
    problems.push(`the page scrolls sideways: ${root.scrollWidth} px wide in a ${width} px window`);
    // The outermost elements that stick out, so the cause is named.
    const out = [...document.querySelectorAll('body *')].filter((e) => {
      const box = e.getBoundingClientRect();
      return box.width > 0 && box.right > width + 1 && !e.closest('pre, .highlight, .table-wrapper');
    });
    for (const e of out.filter((e) => !out.includes(e.parentElement)).slice(0, 5)) {
      problems.push(`  sticks out: ${where(e)}, right edge at ${Math.round(e.getBoundingClientRect().right)} px`);
    }
  }
  for (const cell of document.querySelectorAll('article td, article th')) {
    if (cell.scrollWidth > cell.clientWidth + 1) {
      problems.push(`a table cell narrower than its content (${cell.clientWidth} px for ${cell.scrollWidth}): ` +
        `"${cell.textContent.trim().slice(0, 60)}" in ${where(cell)}`);
    }
  }
  // Words broken across lines, outside code blocks (which scroll).
  const walker = document.createTreeWalker(document.querySelector('article') || document.body, NodeFilter.SHOW_TEXT);
  const range = document.createRange();
  const broken = new Set();
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const parent = node.parentElement;
    if (!parent || parent.closest('pre, .highlight, script, style') || !parent.getClientRects().length) continue;
    for (const match of node.textContent.matchAll(/\w{2,}/g)) {
      range.setStart(node, match.index);
      range.setEnd(node, match.index + match[0].length);
      const tops = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
      if (tops.size > 1) broken.add(`a word broken across lines: "${match[0]}" in ${where(parent)}`);
    }
  }
  problems.push(...broken);
  return {problems, height: root.scrollHeight, width: root.scrollWidth};
})()
"""


class Browser:
    """A headless browser on the DevTools pipe, with one page."""

    def __init__(self, program: str, profile: str) -> None:
        to_browser_read, self._to_browser = os.pipe()
        self._from_browser, from_browser_write = os.pipe()

        def onto_3_and_4() -> None:
            # The browser reads its commands on descriptor 3 and writes its answers on 4.
            reading, writing = os.dup(to_browser_read), os.dup(from_browser_write)
            os.dup2(reading, 3)
            os.dup2(writing, 4)

        self._process = subprocess.Popen(
            [
                program,
                "--headless",
                "--remote-debugging-pipe",
                "--no-sandbox",
                "--disable-gpu",
                "--hide-scrollbars",
                "--no-first-run",
                "--no-default-browser-check",
                "--allow-file-access-from-files",
                f"--user-data-dir={profile}",
                "about:blank",
            ],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            pass_fds=(3, 4),
            preexec_fn=onto_3_and_4,
        )
        os.close(to_browser_read)
        os.close(from_browser_write)
        self._buffer = b""
        self._next_id = 0
        self._events: list[dict[str, Any]] = []
        target = self.send("Target.createTarget", url="about:blank")["targetId"]
        self._session = self.send("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
        self.send("Page.enable", session=True)

    def _message(self) -> dict[str, Any]:
        while b"\0" not in self._buffer:
            chunk = os.read(self._from_browser, 1 << 16)
            if not chunk:
                raise RuntimeError("the browser closed its pipe")
            self._buffer += chunk
        text, self._buffer = self._buffer.split(b"\0", 1)
        return json.loads(text)

    def send(self, method: str, *, session: bool = False, **params: Any) -> dict[str, Any]:
        self._next_id += 1
        message: dict[str, Any] = {"id": self._next_id, "method": method, "params": params}
        if session:
            message["sessionId"] = self._session
        os.write(self._to_browser, json.dumps(message).encode() + b"\0")
        while True:
            answer = self._message()
            if answer.get("id") == self._next_id:
                if "error" in answer:
                    raise RuntimeError(f"{method}: {answer['error'].get('message')}")
                return answer.get("result", {})
            if "method" in answer:
                self._events.append(answer)

    def wait_for(self, event: str) -> None:
        while True:
            while self._events:
                if self._events.pop(0)["method"] == event:
                    return
            answer = self._message()
            if "method" in answer:
                self._events.append(answer)

    def open(self, url: str, width: int) -> None:
        self.send(
            "Emulation.setDeviceMetricsOverride",
            session=True,
            width=width,
            height=HEIGHT,
            deviceScaleFactor=1,
            mobile=width < 600,
        )
        self._events.clear()
        self.send("Page.navigate", session=True, url=url)
        self.wait_for("Page.loadEventFired")

    def evaluate(self, expression: str) -> Any:
        result = self.send("Runtime.evaluate", session=True, expression=expression, returnByValue=True)
        if "exceptionDetails" in result:
            raise RuntimeError(f"the page's check failed: {result['exceptionDetails']}")
        return result["result"]["value"]

    def screenshot(self, width: int, height: int) -> bytes:
        clip = {"x": 0, "y": 0, "width": width, "height": min(height, LONGEST_SHOT), "scale": 1}
        shot = self.send("Page.captureScreenshot", session=True, format="png", clip=clip, captureBeyondViewport=True)
        return base64.b64decode(shot["data"])

    def close(self) -> None:
        try:
            self.send("Browser.close")
        except RuntimeError:
            pass
        os.close(self._to_browser)
        os.close(self._from_browser)
        try:
            self._process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self._process.kill()
            self._process.wait()


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("html", type=Path, help="the built site (scripts/docs's output)")
    parser.add_argument("shots", type=Path, help="where the screenshots go: SHOTS/WIDTH/PAGE.png")
    parser.add_argument("--browser", default=shutil.which("chromium") or "chromium", help="the browser to run")
    options = parser.parse_args(argv)
    pages = sorted(p for p in options.html.rglob("*.html") if "_static" not in p.parts)
    failed = 0
    with tempfile.TemporaryDirectory(prefix="lumaro-docs-browser-") as profile:
        browser = Browser(options.browser, profile)
        try:
            for width in WIDTHS:
                for page in pages:
                    name = page.relative_to(options.html).with_suffix("")
                    browser.open(page.resolve().as_uri(), width)
                    found = browser.evaluate(CHECK)
                    shot = options.shots / str(width) / f"{name}.png"
                    shot.parent.mkdir(parents=True, exist_ok=True)
                    shot.write_bytes(browser.screenshot(width, found["height"]))
                    verdict = "ok" if not found["problems"] else f"{len(found['problems'])} problems"
                    print(f"   {width:>4} px  {str(name) + '.html':34} {found['height']:>6} px tall  {verdict}")
                    for problem in found["problems"]:
                        print(f"           {problem}")
                    failed += bool(found["problems"])
        finally:
            browser.close()
    if failed:
        print(f"{failed} page views with problems; the screenshots are in {options.shots}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
