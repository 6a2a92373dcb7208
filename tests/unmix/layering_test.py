#!/usr/bin/env python3
"""Checks the includes between folders against the libraries' links.

Usage: layering_test.py LAYERS_FILE

LAYERS_FILE, written by CMake, has one line per library:
    target<TAB>folder<TAB>link;link;...
A file in a library's folder may include headers of its own folder and of the
folders whose libraries it links directly; every library it links must be
included somewhere in its folder, so that the links say exactly what the
code uses. Libraries that are not one of ours (OpenCV, GMP, LAPACK) are not
folders and are not checked.
"""

import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
SOURCES = {".cpp", ".h"}


def read_layers(path):
    layers = {}
    for line in pathlib.Path(path).read_text().splitlines():
        if not line.strip():
            continue
        target, folder, links = line.split("\t")
        layers[target] = (pathlib.Path(folder), [link for link in links.split(";") if link])
    return layers


def folder_of_include(name, prefixes):
    """The folder prefix (as in the include) an include names, or None."""
    best = None
    for prefix in prefixes:
        if name.startswith(prefix + "/") and (best is None or len(prefix) > len(best)):
            best = prefix
    return best


def main():
    layers = read_layers(sys.argv[1])
    # Each library's folder as its includes name it: the path after src/,
    # or the public headers' own prefix for the library that holds them.
    prefix_of = {}
    for target, (folder, _) in layers.items():
        parts = folder.parts
        prefix_of[target] = "/".join(parts[parts.index("src") + 1:])
    extra_folders = {"tolvaran_engine": [pathlib.Path(layers["tolvaran_engine"][0]).parents[1] / "include"]}
    extra_prefix = {"tolvaran": "tolvaran_engine"}
    target_of = {prefix: target for target, prefix in prefix_of.items()}
    target_of.update(extra_prefix)

    faults = []
    for target, (folder, links) in sorted(layers.items()):
        allowed = {target} | set(links)
        used = set()
        roots = [folder] + extra_folders.get(target, [])
        files = [f for root in roots for f in sorted(root.rglob("*")) if f.suffix in SOURCES]
        # A folder that is a library of its own (refine/ under unmix/) is checked as that library.
        nested = [layers[t][0] for t in layers if t != target and layers[t][0] != folder and folder in layers[t][0].parents]
        files = [f for f in files if not any(n in f.parents for n in nested)]
        for path in files:
            for name in INCLUDE.findall(path.read_text(errors="replace")):
                prefix = folder_of_include(name, target_of)
                if prefix is None:
                    continue  # a header of no library of ours
                included = target_of[prefix]
                used.add(included)
                if included not in allowed:
                    faults.append(f"{path}: includes {name}, but {target} does not link {included}")
        for link in links:
            if link in layers and link not in used:
                faults.append(f"{target} links {link}, but nothing in {folder} includes it")
    for fault in faults:
        print(fault)
    print(f"{len(layers)} libraries checked, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
