"""Builds and loads the test-only extension tests/failalloc/failalloc.c.

It is compiled on first use with the interpreter's own compiler settings
(sysconfig) into build/test-native/, keyed by the source and the
interpreter, and never installed.
"""

from __future__ import annotations

import hashlib
import importlib.util
import os
import shlex
import subprocess
import sys
import sysconfig
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE = HERE / "failalloc" / "failalloc.c"


def _build_dir() -> Path:
    root = Path(os.environ.get("LUMARO_TEST_NATIVE_DIR", HERE.parent / "build" / "test-native"))
    key = hashlib.sha256(SOURCE.read_bytes() + sys.version.encode() + sys.executable.encode())
    return root / key.hexdigest()[:16]


def load_failalloc():
    module = sys.modules.get("failalloc")
    if module is not None:
        return module
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    target = _build_dir() / f"failalloc{suffix}"
    if not target.exists():
        target.parent.mkdir(parents=True, exist_ok=True)
        compiler = shlex.split(sysconfig.get_config_var("CC") or "cc")
        include = sysconfig.get_paths()["include"]
        partial = target.with_name(f"{target.name}.{os.getpid()}.tmp")
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        subprocess.run(
            [*compiler, "-shared", "-fPIC", "-O1", "-g", f"-I{include}", str(SOURCE), "-o", str(partial)],
            check=True,
            env=env,
        )
        os.replace(partial, target)
    spec = importlib.util.spec_from_file_location("failalloc", target)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    sys.modules["failalloc"] = module
    return module
