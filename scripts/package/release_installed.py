"""Is the installed package the release wheel meant for this interpreter?

    python release_installed.py MACHINE PLATFORM_TAG

Checks that it runs on MACHINE (x86_64, aarch64: an emulated run says so),
that the installed lumaro-sdk came from a wheel tagged for this CPython and
PLATFORM_TAG (manylinux_2_17_aarch64, ...), and that its modules are the ones
built for this interpreter and machine; the smoke test of the packaging check
(scripts/package/smoke.py) then tries the package itself.
"""

import importlib.metadata
import platform
import sys
import sysconfig
from pathlib import Path

machine, platform_tag = sys.argv[1:3]
if platform.machine() != machine:
    sys.exit(f"running on {platform.machine()}, not {machine}")

distribution = importlib.metadata.distribution("lumaro-sdk")
tags = [
    line.split(":", 1)[1].strip() for line in distribution.read_text("WHEEL").splitlines() if line.startswith("Tag:")
]
interpreter = f"cp{sys.version_info.major}{sys.version_info.minor}"
if f"{interpreter}-{interpreter}-{platform_tag}" not in tags or not all(
    tag.startswith(f"{interpreter}-{interpreter}-") and tag.endswith(f"_{machine}") for tag in tags
):
    sys.exit(f"installed from a wheel tagged {tags}, not {interpreter}-{interpreter}-{platform_tag}")

suffix = sysconfig.get_config_var("EXT_SUFFIX")
modules = sorted(str(file) for file in distribution.files or () if str(file).endswith(".so"))
expected = [f"lumaro_sdk/sync/_client/resources/{name}{suffix}" for name in ("connectors", "items")]
if modules != expected or not all(Path(distribution.locate_file(module)).is_file() for module in modules):
    sys.exit(f"installed modules {modules}, not {expected}")
print(f"   CPython {platform.python_version()} on {machine}: {', '.join(tags)}")
