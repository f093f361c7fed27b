#!/usr/bin/env python3
"""Fails when a file under src/ includes a header of a layer above its own.

The link checks of CMakeLists.txt catch a call against the layer order, but
not a header that only declares or inlines: this script catches those. The
order is read from CMakeLists.txt (KRUNE_SUBSYSTEMS and the KRUNE_USES_<layer>
lists), never repeated here. A file of src/<layer>/ may include
"<layer>/..." and "<lower>/..." for every <lower> that KRUNE_USES_<layer>
names; an include of another layer's folder is reported with its line.

Usage: tools/check_layers.py [ROOT]   (ROOT defaults to the repository)
"""
import pathlib
import re
import sys

SET_RE = re.compile(r"^\s*set\(\s*(KRUNE_USES_(\w+)|KRUNE_SUBSYSTEMS)\b([^)]*)\)", re.M)
INCLUDE_RE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]*"', re.M)


def read_layers(cmake_text):
    """Returns (subsystems in order, {layer: set of layers it uses})."""
    subsystems = None
    uses = {}
    for match in SET_RE.finditer(cmake_text):
        names = match.group(3).split()
        if match.group(1) == "KRUNE_SUBSYSTEMS":
            subsystems = names
        else:
            uses[match.group(2)] = set(names)
    if not subsystems:
        raise SystemExit("check_layers: no set(KRUNE_SUBSYSTEMS ...) in CMakeLists.txt")
    for layer in subsystems:
        if layer not in uses:
            raise SystemExit(f"check_layers: CMakeLists.txt has no set(KRUNE_USES_{layer} ...)")
    return subsystems, uses


def violations(root, subsystems, uses):
    found = []
    for layer in subsystems:
        folder = root / "src" / layer
        if not folder.is_dir():
            continue
        allowed = uses[layer] | {layer}
        for path in sorted(folder.rglob("*")):
            if path.suffix not in (".hpp", ".cpp", ".h", ".cc"):
                continue
            text = path.read_text(encoding="utf-8")
            for match in INCLUDE_RE.finditer(text):
                target = match.group(1)
                if target in subsystems and target not in allowed:
                    line = text.count("\n", 0, match.start()) + 1
                    found.append(f"{path.relative_to(root)}:{line}: {layer} includes "
                                 f"{match.group(0).strip()}, but {layer} does not use {target}")
    return found


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    subsystems, uses = read_layers((root / "CMakeLists.txt").read_text(encoding="utf-8"))
    found = violations(root, subsystems, uses)
    for line in found:
        print(line)
    if found:
        print(f"check_layers: {len(found)} include(s) against the layer order of CMakeLists.txt",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
