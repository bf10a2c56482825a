"""Append DuckDB's extension metadata footer to a linked extension binary.

The footer is 512 bytes: eight 32-byte NUL-padded fields written last-to-first (so that reading
back from the end of the file yields field 0 first), then a 256-byte signature, all zeros for an
unsigned build. Field 0 is the magic "4", then platform, DuckDB (or C API) version, extension
version and ABI type; fields 5 to 7 are empty.

usage: append_metadata.py INPUT OUTPUT PLATFORM DUCKDB_VERSION EXTENSION_VERSION ABI_TYPE
"""
from __future__ import annotations

import pathlib
import sys

_FIELD = 32
_SIGNATURE = 256


def footer(platform: str, duckdb_version: str, extension_version: str, abi_type: str) -> bytes:
    fields = ["4", platform, duckdb_version, extension_version, abi_type, "", "", ""]
    out = bytearray()
    for value in reversed(fields):
        raw = value.encode("ascii")
        if len(raw) > _FIELD:
            raise ValueError(f"metadata field {value!r} is longer than {_FIELD} bytes")
        out += raw.ljust(_FIELD, b"\0")
    out += b"\0" * _SIGNATURE
    return bytes(out)


def main(argv: list[str]) -> int:
    if len(argv) != 7:
        print(__doc__, file=sys.stderr)
        return 2
    src, dst = pathlib.Path(argv[1]), pathlib.Path(argv[2])
    data = src.read_bytes() + footer(*argv[3:7])
    tmp = dst.with_name(dst.name + ".tmp")
    tmp.write_bytes(data)
    tmp.replace(dst)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
