#!/usr/bin/env bash
# Packaging check: the wheel that `pip wheel .` builds installs into a fresh
# virtual environment and works there (imports, one request per module
# against the local stand-in service, the tour, the type stubs); the sdist
# that `python -m build --sdist` makes builds again, here with the lenient
# build option, and that build accepts subclasses of str.
#
# Each build is made once, in an isolated build environment (so the build
# requirements of pyproject.toml are tested too); pip's cache is reused.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
python=${PYTHON:-python3.11}
command -v "$python" >/dev/null 2>&1 || python=python3
export PIP_DISABLE_PIP_VERSION_CHECK=1

work=$(mktemp -d "${TMPDIR:-/tmp}/lumaro-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
dist=$work/dist

# A CMake that isolated build environments can run, so that they do not
# install one of their own each time.
if cmake_bin=$("$python" -c 'import cmake, os; print(os.path.join(cmake.CMAKE_BIN_DIR, "cmake"))' 2>/dev/null); then
  export CMAKE_EXECUTABLE=$cmake_bin
fi

step() { echo "-- $*"; }

step "pip wheel ."
"$python" -m pip wheel -q --no-deps -w "$dist" -Cbuild-dir="$work/build-wheel" .
wheel=$(ls "$dist"/lumaro_sdk-*.whl)
echo "   $(basename "$wheel")"

step "the wheel's contents and metadata"
"$python" - "$wheel" <<'EOF'
import sys
import zipfile
from email.parser import Parser

wheel = zipfile.ZipFile(sys.argv[1])
names = set(wheel.namelist())
resources = "lumaro_sdk/sync/_client/resources/"
required = {
    "lumaro_sdk/py.typed",
    "lumaro_sdk/_client/client.py",
    "lumaro_sdk/sync/_client/schemas/__init__.py",
    "lumaro_sdk/sync/_client/schemas/enums.py",
    "lumaro_sdk/local_service.py",
    "lumaro_sdk/tour.py",
    resources + "items.pyi",
    resources + "connectors.pyi",
}
missing = sorted(required - names)
for module in ("items", "connectors"):
    if not any(n.startswith(resources + module + ".") and n.endswith(".so") for n in names):
        missing.append(f"{resources}{module}.*.so")
stray = sorted(n for n in names if n.startswith(("tests/", "bench/", "src/")) or "__pycache__" in n)
metadata_name = next(n for n in names if n.endswith(".dist-info/METADATA"))
metadata = Parser().parsestr(wheel.read(metadata_name).decode())
fields = ("Name", "Version", "Summary", "License-Expression", "Requires-Python")
empty = [field for field in fields if not metadata.get(field)]
requires = " ".join(metadata.get_all("Requires-Dist") or [])
empty += [dep for dep in ("httpx", "pydantic") if dep not in requires]
if missing or stray or empty:
    sys.exit(f"wheel: missing {missing}, stray {stray}, metadata lacks {empty}")
print(f"   {len(names)} files; " + ", ".join(f"{field}: {metadata[field]}" for field in fields))
EOF

step "install into a fresh virtual environment"
"$python" -m venv "$work/venv"
venv_python=$work/venv/bin/python
"$venv_python" -m pip install -q "$wheel"

# The smoke test; its argument names the build (strict or lenient). It runs
# outside the source tree, so that nothing is imported from there.
cat >"$work/smoke.py" <<'EOF'
import importlib.metadata
import sys
import traceback
from pathlib import Path

import lumaro_sdk
from lumaro_sdk._client.client import LumaroHTTPClient
from lumaro_sdk.local_service import LocalSyncService
from lumaro_sdk.sync._client.resources import connectors, items
from lumaro_sdk.sync._client.schemas import ConnectorRead, SyncItemReadSummary

package = Path(lumaro_sdk.__file__).parent
assert Path(sys.prefix) in package.parents, f"imported from {package}, not from the environment"
assert importlib.metadata.version("lumaro-sdk") == lumaro_sdk.__version__
for name in ("py.typed", "sync/_client/resources/items.pyi", "sync/_client/resources/connectors.pyi"):
    assert (package / name).is_file(), f"{name} is not installed"

class Text(str):
    pass

service = LocalSyncService(token="smoke-token").start()
try:
    with LumaroHTTPClient(service.base_url, "smoke-token") as client:
        listed = items.sync_item_list(client, 1, limit=3)
        assert listed and all(type(m) is SyncItemReadSummary for m in listed), listed
        found = connectors.connector_list(client)
        assert found and all(type(m) is ConnectorRead for m in found), found
        try:
            items.sync_item_get(client, "7")
        except TypeError as exc:
            last = traceback.extract_tb(exc.__traceback__)[-1]
            assert last.name == "lumaro_sdk.sync._client.resources.items.sync_item_get", last
            assert (last.filename, last.lineno) == ("src/lumaro_sdk/sync/_client/resources/items", 51), last
        else:
            raise AssertionError("a str item_id was accepted")
        try:
            items.sync_item_report_error(client, listed[0].id, Text("subclass of str"))
            accepted = True
        except TypeError as exc:
            accepted = False
            assert "strict annotation typing" in str(exc), exc
        assert accepted == (sys.argv[1] == "lenient"), f"{sys.argv[1]} build, subclass accepted: {accepted}"
finally:
    service.stop()
print(f"   {sys.argv[1]} lumaro-sdk {lumaro_sdk.__version__} from {package}: {len(listed)} items, "
      f"{len(found)} connectors, str subclass {'accepted' if accepted else 'rejected'}")
EOF
smoke() { (cd "$work" && "$venv_python" smoke.py "$1"); }

step "smoke test in the virtual environment"
smoke strict

step "the tour in the virtual environment"
(cd "$work" && "$venv_python" -m lumaro_sdk.tour >"$work/tour.log" 2>&1) || {
  cat "$work/tour.log"
  exit 1
}
tail -n 1 "$work/tour.log" | sed 's/^/   /'

step "python -m build --sdist"
"$venv_python" -m pip install -q build
"$venv_python" -m build --sdist --outdir "$dist" . >"$work/sdist.log" 2>&1 || {
  cat "$work/sdist.log"
  exit 1
}
sdist=$(ls "$dist"/lumaro_sdk-*.tar.gz)
echo "   $(basename "$sdist"): $(tar -tzf "$sdist" | wc -l) files"

step "the sdist builds again (with LUMARO_STRICT_ANNOTATION_TYPING=OFF)"
"$python" -m pip wheel -q --no-deps -w "$work/dist-sdist" -Cbuild-dir="$work/build-sdist" \
  -Ccmake.define.LUMARO_STRICT_ANNOTATION_TYPING=OFF "$sdist"
sdist_wheel=$(ls "$work"/dist-sdist/lumaro_sdk-*.whl)
"$python" - "$wheel" "$sdist_wheel" <<'EOF'
import sys
import zipfile

first, second = ({n for n in zipfile.ZipFile(path).namelist() if ".dist-info/" not in n} for path in sys.argv[1:])
if first != second:
    sys.exit(f"the wheel from the sdist differs: only in the first {sorted(first - second)}, "
             f"only in the second {sorted(second - first)}")
EOF
"$venv_python" -m pip install -q --no-deps --force-reinstall "$sdist_wheel"
smoke lenient
echo "== packaging: wheel, fresh environment, tour, sdist and lenient build all passed"
