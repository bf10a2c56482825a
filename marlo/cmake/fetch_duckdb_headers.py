"""Fetch duckdb.h and duckdb_extension.h of one DuckDB version for the engine build.

The headers are taken from the version's source distribution, downloaded with pip so that the
index pip is configured with is the one used. Only the two headers are extracted.

usage: fetch_duckdb_headers.py VERSION DEST_DIR
"""
from __future__ import annotations

import pathlib
import sys
import tarfile
import tempfile

from pip_sdist import download_sdist

_HEADERS = ("duckdb.h", "duckdb_extension.h")


def _extract_headers(sdist: pathlib.Path, dest: pathlib.Path) -> None:
    dest.mkdir(parents=True, exist_ok=True)
    wanted = {f"external/duckdb/src/include/{h}": h for h in _HEADERS}
    got: set[str] = set()
    with tarfile.open(sdist, "r:gz") as tar:
        for member in tar:
            # member names start with "duckdb-<version>/"
            inner = member.name.split("/", 1)[-1]
            if inner in wanted and member.isfile():
                data = tar.extractfile(member).read()
                (dest / wanted[inner]).write_bytes(data)
                got.add(wanted[inner])
    missing = set(_HEADERS) - got
    if missing:
        raise SystemExit(f"{sdist.name} lacks {', '.join(sorted(missing))}")


def main(argv: list[str]) -> int:
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    version, dest = argv[1], pathlib.Path(argv[2])
    with tempfile.TemporaryDirectory() as tmp:
        sdist = download_sdist("duckdb", version, "duckdb", pathlib.Path(tmp))
        _extract_headers(sdist, dest)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
