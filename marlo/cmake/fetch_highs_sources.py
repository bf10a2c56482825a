"""Fetch the C++ sources of the embedded LP/MIP library for the engine build.

They are taken from the Python binding's source distribution (which carries the library's full
sources), downloaded with pip so that the index pip is configured with is the one used. Only the
library's own folders and its source list are extracted; nothing of it is ever committed.

usage: fetch_highs_sources.py VERSION DEST_DIR
"""
from __future__ import annotations

import pathlib
import shutil
import sys
import tarfile
import tempfile

from pip_sdist import download_sdist

_KEEP = ("highs/", "extern/", "cmake/sources.cmake", "LICENSE.txt")


def _extract(sdist: pathlib.Path, dest: pathlib.Path) -> None:
    staging = dest.with_name(dest.name + ".partial")
    shutil.rmtree(staging, ignore_errors=True)
    staging.mkdir(parents=True)
    with tarfile.open(sdist, "r:gz") as tar:
        for member in tar:
            inner = member.name.split("/", 1)[-1]
            if not member.isfile() or ".." in pathlib.PurePosixPath(inner).parts:
                continue
            if any(inner == k or (k.endswith("/") and inner.startswith(k)) for k in _KEEP):
                target = staging / inner
                target.parent.mkdir(parents=True, exist_ok=True)
                target.write_bytes(tar.extractfile(member).read())
    if not (staging / "cmake" / "sources.cmake").exists() or not (staging / "highs" / "Highs.h").exists():
        raise SystemExit(f"{sdist.name} does not hold the library sources")
    # a complete tree appears at once, so an interrupted fetch is never taken for a cached one
    shutil.rmtree(dest, ignore_errors=True)
    staging.rename(dest)


def main(argv: list[str]) -> int:
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    version, dest = argv[1], pathlib.Path(argv[2])
    with tempfile.TemporaryDirectory() as tmp:
        _extract(download_sdist("highspy", version, ":all:", pathlib.Path(tmp)), dest)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
