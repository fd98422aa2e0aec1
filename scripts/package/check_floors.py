"""Checks that the wheel was made by the lowest scikit-build-core and that each
floor whose marker applies is the version installed.

    check_floors.py WHEEL CONSTRAINTS BUILD_CONSTRAINTS
"""

import sys
import zipfile
from importlib.metadata import version

from packaging.requirements import Requirement

wheel, floors, build_floors = sys.argv[1:]


def applying(path):
    requirements = (Requirement(line) for line in open(path).read().splitlines() if line.strip())
    return [requirement for requirement in requirements if requirement.marker is None or requirement.marker.evaluate()]


archive = zipfile.ZipFile(wheel)
(name,) = [name for name in archive.namelist() if name.endswith(".dist-info/WHEEL")]
generator = next(line.split()[1:] for line in archive.read(name).decode().splitlines() if line.startswith("Generator:"))
wrong = []
for requirement in applying(build_floors) + applying(floors):
    if requirement.name == "scikit-build-core":
        found, note = (generator[1] if generator[0] == requirement.name else " ".join(generator)), " (made the wheel)"
    else:
        found, note = version(requirement.name), ""
    print(f"   {requirement.name} {found}{note}")
    if not requirement.specifier.contains(found, prereleases=True):
        wrong.append(f"{requirement.name} {found} instead of {requirement.specifier}")
if wrong:
    sys.exit("error: not the floors: " + ", ".join(wrong))
