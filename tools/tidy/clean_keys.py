#!/usr/bin/env python3
"""Prints one line per source: a key and the source path.

The key is a SHA-256 over what the naming check of that source reads: the source, every
header of this repository that it includes (directly or through other headers), every
.clang-tidy of the tree and the clang-tidy version line given as the first argument. A key
seen before with no finding lets the check skip the source.

  clean_keys.py VERSION_LINE ROOT FILE...
"""
import hashlib
import os
import re
import sys

INCLUDE = re.compile(rb'^\s*#\s*include\s*"([^"]+)"', re.M)


def main(argv):
    version, root, files = argv[1], argv[2], argv[3:]
    common = hashlib.sha256(version.encode())
    for folder, dirs, names in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in (".git", "build"))
        if ".clang-tidy" in names:
            path = os.path.join(folder, ".clang-tidy")
            common.update(os.path.relpath(path, root).encode() + b"\0")
            with open(path, "rb") as f:
                common.update(f.read() + b"\0")
    contents = {}

    def read(rel):
        if rel not in contents:
            try:
                with open(os.path.join(root, rel), "rb") as f:
                    contents[rel] = f.read()
            except OSError:
                contents[rel] = None
        return contents[rel]

    for source in files:
        rel = os.path.relpath(source, root)
        seen, todo = set(), [rel]
        while todo:
            name = todo.pop()
            if name in seen:
                continue
            seen.add(name)
            text = read(name)
            if text is None:
                continue
            here = os.path.dirname(name)
            for inc in INCLUDE.findall(text):
                inc = inc.decode(errors="replace")
                for candidate in (inc, os.path.normpath(os.path.join(here, inc))):
                    if read(candidate) is not None:
                        todo.append(candidate)
                        break
        key = common.copy()
        for name in sorted(seen):
            text = read(name)
            key.update(name.encode() + b"\0" + (text if text is not None else b"-") + b"\0")
        print(key.hexdigest(), source)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
