"""The dependency floors of pyproject.toml as pip constraints.

    floors.py PYPROJECT CONSTRAINTS BUILD_CONSTRAINTS

Every requirement of [project] dependencies and of the test extra carries one
">=" bound, its floor; each becomes "NAME==FLOOR; MARKER".  The lowest
scikit-build-core of [build-system] requires becomes a build constraint.
"""

import re
import sys
import tomllib

with open(sys.argv[1], "rb") as file:
    pyproject = tomllib.load(file)


def floors(requirements, where):
    lines = []
    for requirement in requirements:
        match = re.fullmatch(r"\s*([A-Za-z0-9][A-Za-z0-9._-]*)\s*([^;]*?)\s*(?:;\s*(.+))?", requirement)
        if not match:
            sys.exit(f"{where}: cannot read the requirement {requirement!r}")
        name, specifiers, marker = match.groups()
        low = [spec.strip()[2:].strip() for spec in specifiers.split(",") if spec.strip().startswith(">=")]
        if len(low) != 1:
            sys.exit(f"{where}: {requirement!r} needs one '>=' bound, its floor")
        lines.append(f"{name}=={low[0]}" + (f"; {marker}" if marker else ""))
    return lines


project = pyproject["project"]
runtime = floors(project["dependencies"], "[project] dependencies")
test = floors(project["optional-dependencies"]["test"], "the test extra")
build = floors(pyproject["build-system"]["requires"], "[build-system] requires")
with open(sys.argv[2], "w") as file:
    file.write("\n".join(runtime + test) + "\n")
with open(sys.argv[3], "w") as file:
    file.write("\n".join(build) + "\n")
