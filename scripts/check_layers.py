#!/usr/bin/env python3
"""Fails when a file includes a header of a layer above its own.

The folders form one order (docs/architecture.md): a file may include
headers of its own layer and of the layers below it, never above. A public
header (include/ravodur/) belongs to the layer that implements it.

Usage: check_layers.py [ROOT]   (default: the repository this script is in)
"""
import pathlib
import re
import subprocess
import sys

# Bottom first. A folder's files may include only from its own and earlier
# entries. The benchmarks come after the tests: they start the same real
# brokers, databases and faulty peers through the tests' harnesses.
LAYERS = [
    "util",
    "frame",
    "host",
    "transport",
    "exchange",
    "control",
    "client",
    "shell",
    "collect",
    "sim",
    "tools",
    "bindings",
    "tests",
    "bench",
    "examples",
]

# The public headers, by the layer whose code they declare.
PUBLIC = {
    "export.h": "util",
    "error.h": "util",
    "host.h": "host",
    "endpoint.h": "host",
    "variant.h": "control",
    "property_bag.h": "control",
    "messages.h": "control",
    "kerrow.h": "control",
    "client.h": "client",
    "dispatch.h": "shell",
    "component.h": "shell",
    "ravodur.h": "shell",
    "version.h": "shell",
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
SOURCES = ("*.c", "*.cc", "*.h")


def layer_of_header(path):
    """The layer of an included path, None for a file beside the includer."""
    parts = path.split("/")
    if parts[0] == "ravodur" and len(parts) == 2:
        if parts[1] not in PUBLIC:
            raise KeyError(f"public header {path} has no layer in check_layers.py")
        return PUBLIC[parts[1]]
    if parts[0] in LAYERS and len(parts) > 1:
        return parts[0]
    return None


def layer_of_file(path):
    parts = path.split("/")
    if parts[0] == "include":
        return PUBLIC.get(parts[-1])
    return parts[0] if parts[0] in LAYERS else None


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent)
    files = subprocess.run(["git", "ls-files", "--cached", "--others", "--exclude-standard",
                            *SOURCES], cwd=root, check=True, capture_output=True,
                           text=True).stdout.split()
    rank = {name: i for i, name in enumerate(LAYERS)}
    bad = []
    for name in files:
        own = layer_of_file(name)
        if own is None:
            continue
        text = (root / name).read_text(errors="replace")
        for match in INCLUDE.finditer(text):
            try:
                target = layer_of_header(match.group(1))
            except KeyError as e:
                bad.append(f"{name}: {e.args[0]}")
                continue
            if target is not None and rank[target] > rank[own]:
                line = text.count("\n", 0, match.start()) + 1
                bad.append(f"{name}:{line}: {own} includes {match.group(1)} of {target}, "
                           "a layer above it")
    if bad:
        print("includes against the layer order (" + " < ".join(LAYERS) + "):", file=sys.stderr)
        print("\n".join(bad), file=sys.stderr)
        return 1
    print(f"layers: {len(files)} files follow " + " < ".join(LAYERS))
    return 0


if __name__ == "__main__":
    sys.exit(main())
