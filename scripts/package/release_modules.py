"""The compiled modules of a release wheel and the libraries each needs.

    python release_modules.py WHEEL ARCH

Prints one line per module: its file name, then its DT_NEEDED entries. Fails
unless the wheel holds exactly the two modules, both for ARCH (x86_64,
aarch64), and no library bundled beside them. Needs pyelftools (installed
with auditwheel); reads any machine's files on any machine.
"""

import io
import sys
import zipfile

from elftools.elf.dynamic import DynamicSection
from elftools.elf.elffile import ELFFile

MACHINES = {"x86_64": "EM_X86_64", "aarch64": "EM_AARCH64"}

wheel, arch = sys.argv[1:3]
archive = zipfile.ZipFile(wheel)
names = archive.namelist()
modules = sorted(name for name in names if name.endswith(".so"))
bundled = sorted(name for name in names if ".libs/" in name)
if len(modules) != 2 or bundled:
    sys.exit(f"{wheel}: modules {modules}, bundled libraries {bundled}")
for name in modules:
    elf = ELFFile(io.BytesIO(archive.read(name)))
    if elf["e_machine"] != MACHINES[arch]:
        sys.exit(f"{name} is for {elf['e_machine']}, not {arch}")
    needed = [
        tag.needed
        for section in elf.iter_sections()
        if isinstance(section, DynamicSection)
        for tag in section.iter_tags("DT_NEEDED")
    ]
    print(name.rsplit("/", 1)[1], *needed)
