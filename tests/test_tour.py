"""The tour, end to end against the local service, through the compiled endpoint modules."""

from __future__ import annotations

import io
import re
import subprocess
import sys

import pytest
from endpoint_table import BY_NAME, ENDPOINTS, SOURCE
from standin_helpers import TOKEN, closed_port, package_env, token_service  # noqa: F401

from lumaro_sdk import tour
from lumaro_sdk.local_service import LocalSyncService


@pytest.fixture
def compiled() -> None:
    try:
        from lumaro_sdk.sync._client.resources import connectors, items  # noqa: F401
    except ImportError as exc:
        pytest.skip(f"the compiled endpoint modules are not built ({exc}); run ./run build")


def run_tour(argv: list[str]) -> tuple[int, str]:
    out = io.StringIO()
    return tour.main(argv, out=out), out.getvalue()


def test_tour_against_its_own_local_service(compiled: None, capsys: pytest.CaptureFixture[str]) -> None:
    status, output = run_tour([])
    assert status == 0, capsys.readouterr().err
    assert "local stand-in service at http://127.0.0.1:" in output
    for endpoint in ENDPOINTS:
        called = f"{endpoint.module.rsplit('.', 1)[1]}.{endpoint.name}"
        assert f">>> {called}(client" in output, f"the tour does not call {called}"
    assert ">>> items.sync_item_list(client, 1, order_by=SyncItemSortKey.UPDATED_AT, " \
        "order_direction=OrderDirection.DESC, limit=5)" in output  # fmt: skip
    headings = re.findall(r"^== (\d+)\. ", output, re.MULTILINE)
    assert headings == [str(number) for number in range(1, len(headings) + 1)] and len(headings) >= 19

    # The failure: the traceback's last entry is the endpoint at its binding line.
    failure = output.split(">>> items.sync_item_get(client)\n", 1)[1]
    entries = re.findall(r'^\s+File "([^"]+)", line (\d+), in (\S+)$', failure, re.MULTILINE)
    endpoint = BY_NAME["sync_item_get"]
    assert entries[-1] == (SOURCE[endpoint.module], str(endpoint.def_line), endpoint.full_name)
    assert "TypeError: sync_item_get() takes exactly 2 positional arguments (1 given)" in failure
    assert (
        "LumaroAPIError: GET http://127.0.0.1:" in output and "/api/v1/sync/items/987654321 returned HTTP 404" in output
    )
    assert "Stored error: lumaro-sdk tour: demo error report" in output  # the report text is shown
    assert output.rstrip().endswith(f"all {len(ENDPOINTS)} endpoint functions called.")


def test_tour_tables_are_aligned(compiled: None) -> None:
    status, output = run_tour([])
    assert status == 0
    lines = output.splitlines()
    header = next(index for index, line in enumerate(lines) if line.strip().startswith("ID  Identifier"))
    rule = lines[header + 1]
    starts = [match.start() for match in re.finditer(r"-+", rule)]
    for row in lines[header + 2 : header + 14]:
        for start in starts[1:]:
            assert row[start - 2 : start] == "  " and row[start] != " ", (row, start)


def test_tour_against_a_given_service_with_token_from_environment(
    compiled: None,
    token_service: LocalSyncService,  # noqa: F811
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    monkeypatch.setenv("LUMARO_TOKEN", TOKEN)
    before = token_service.state.list_connectors()
    status, output = run_tour(["--base-url", token_service.base_url, "--source-id", "2", "--item-id", "16"])
    assert status == 0
    assert f"the sync service at {token_service.base_url}" in output
    assert ">>> items.sync_item_list(client, 2)" in output and ">>> items.sync_item_get(client, 16)" in output
    assert TOKEN not in output
    # The demo item got the demo error; the demo connectors are gone again.
    assert token_service.state.items[16].error_message == tour.DEMO_ERROR_MESSAGE
    assert token_service.state.list_connectors() == before


@pytest.mark.parametrize(
    ("argv", "reason"),
    [
        (
            ["--token", "wrong"],
            "/api/v1/sync/items returned HTTP 401: Not authenticated (the service refused the client's token)\n"
            "the tour sends the token of --token, or of LUMARO_TOKEN when --token is not given",
        ),
        (["--source-id", "99"], "HTTP 404: Source 99 not found"),
    ],
)
def test_tour_failing_step_exits_nonzero_with_a_message(
    compiled: None,
    token_service: LocalSyncService,  # noqa: F811
    capsys: pytest.CaptureFixture[str],
    argv: list[str],
    reason: str,
) -> None:
    extra = [] if "--token" in argv else ["--token", TOKEN]
    status, _ = run_tour(["--base-url", token_service.base_url, *extra, *argv])
    assert status == 1
    err = capsys.readouterr().err
    assert "tour failed at step 1 (List the sync items of source" in err and reason in err


@pytest.mark.parametrize(
    ("argv", "reason"),
    [
        (["--base-url", "http://127.0.0.1:{port}"], "tour: cannot reach the sync service at http://127.0.0.1:{port}: "
         "GET http://127.0.0.1:{port}/api/v1/sync/items failed: ConnectError: [Errno 111] Connection refused"),
        (["--base-url", "127.0.0.1:{port}"], "tour: cannot use --base-url or --token: base_url must be an absolute"),
        (["--token", "two words"], "tour: cannot use --base-url or --token: token must be a bearer token"),
    ],
    ids=["stopped-service", "bad-base-url", "bad-token"],
)  # fmt: skip
def test_tour_that_cannot_start_exits_2(compiled: None, capsys: pytest.CaptureFixture[str], argv, reason) -> None:
    port = closed_port()
    status, _ = run_tour([arg.format(port=port) for arg in argv] + ["--timeout", "2"])
    assert status == 2
    assert capsys.readouterr().err.startswith(reason.format(port=port))


def test_tour_as_a_command(compiled: None) -> None:
    result = subprocess.run(
        [sys.executable, "-m", "lumaro_sdk.tour"], env=package_env(), capture_output=True, text=True, timeout=120
    )
    assert result.returncode == 0, result.stderr
    assert "Tour complete" in result.stdout


def test_help_explains_the_options() -> None:
    result = subprocess.run(
        [sys.executable, "-m", "lumaro_sdk.tour", "--help"],
        env=package_env(),
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert result.returncode == 0
    for option in ("--base-url", "--token", "LUMARO_TOKEN", "--source-id", "--item-id", "local stand-in"):
        assert option in result.stdout
