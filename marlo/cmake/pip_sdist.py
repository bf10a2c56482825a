"""Download one source distribution with pip, for the build steps that take files out of it.

pip is used so that the index it is configured with is the one used.
"""
from __future__ import annotations

import pathlib
import subprocess
import sys


def download_sdist(project: str, version: str, no_binary: str, into: pathlib.Path) -> pathlib.Path:
    cmd = [
        sys.executable, "-m", "pip", "download", f"{project}=={version}",
        "--no-deps", "--no-binary", no_binary,
        "--disable-pip-version-check", "-q", "-d", str(into),
    ]
    # pip reads the sdist's metadata after downloading it. Without build isolation that needs its
    # build requirements here already (the package's own build environment has them); otherwise
    # let pip fetch them into an isolated environment of its own.
    if subprocess.run(cmd + ["--no-build-isolation"], capture_output=True).returncode != 0:
        subprocess.run(cmd, check=True)
    found = sorted(into.glob(f"{project}-{version}.tar.gz"))
    if not found:
        raise SystemExit(f"pip did not produce {project}-{version}.tar.gz")
    return found[0]
