"""The endpoints page names every endpoint with its request, and no function the modules lack.

The page's reference is made from the stubs, module by module; its table of
requests is written by hand: an entry per endpoint that names the function
(a reference to it) and its request as the row makes it, {API_VERSION}
written as v1.
"""

from __future__ import annotations

import re
from pathlib import Path

import pytest
from endpoint_table import ENDPOINTS

PAGE = Path(__file__).resolve().parent.parent / "docs" / "endpoints.md"
REFERENCE = re.compile(r"\{py:func\}`[^`<]*<(lumaro_sdk\.sync\._client\.resources\.\w+\.\w+)>`")

pytestmark = pytest.mark.skipif(not PAGE.is_file(), reason="the documentation's sources are not here")


def entries() -> dict[str, list[str]]:
    """The page's entries by the function each names: the text from its reference to the next."""
    text = PAGE.read_text()
    found = list(REFERENCE.finditer(text))
    made: dict[str, list[str]] = {}
    for match, after in zip(found, [*found[1:], None], strict=True):
        made.setdefault(match.group(1), []).append(text[match.end() : after.start() if after else None])
    return made


def test_every_endpoint_has_an_entry_with_its_request():
    made = entries()
    for endpoint in ENDPOINTS:
        request = endpoint.request.replace("{API_VERSION}", "v1")
        assert any(f"`{request}`" in text for text in made.get(endpoint.full_name, [])), (
            f"docs/endpoints.md: no entry names {endpoint.name} with its request `{request}`"
        )


def test_no_entry_names_a_function_the_modules_do_not_have():
    assert set(entries()) <= {endpoint.full_name for endpoint in ENDPOINTS}
