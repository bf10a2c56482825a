"""Operating-system limits for the child process that runs a question in isolation.

Generated code is confined by the sandbox's own rules; these limits hold even if a
library bug let code past them. They are applied in the child once its database is open
and before anything caller- or model-supplied runs there:

- address space (`RLIMIT_AS`): what the child has mapped at that point plus
  `ADDRESS_SPACE_HEADROOM`; an allocation beyond it fails (`MemoryError` in Python code);
- CPU time (`RLIMIT_CPU`): `CPU_SECONDS_PER_CORE` for each processor, counted over all
  threads (the database runs one per processor, and the child's own alarm stops a run
  after 30 seconds); at the soft limit the run is interrupted with
  `SandboxExecutionError`, `CPU_GRACE_SECONDS` later the kernel kills the child, so code
  that catches the interruption still ends;
- file size (`RLIMIT_FSIZE` 0): no regular file can be written or grown; core dumps off;
- new processes (`RLIMIT_NPROC` 0): no fork or thread can be made. The kernel does not
  apply this limit to root or to a process with the capabilities to exceed it;
- a system call filter (`syscall_filter`): the kernel refuses new processes, running
  programs, tracing and signals to other processes for every user, root included, and
  whatever the caller, native code included; threads still start. Where the kernel or
  the architecture offers no such filter, the process goes on without it (a debug log
  line says so, and the returned names lack it);
- an audit hook that refuses, for every user root included, what Python offers for
  starting processes, writing or removing files, opening sockets, calling native code
  through `ctypes`, tracing frames and raising limits. It cannot be removed once added.

The limits bind root as well, except `RLIMIT_NPROC`, whose place the filter takes there;
root (and only root) could raise them again with `setrlimit`, which the audit hook
refuses to Python code.
"""
from __future__ import annotations

import os
import signal
import sys
from typing import Any

from tolvin_duckdb.nlq import syscall_filter

ADDRESS_SPACE_HEADROOM = 2 * 1024**3
CPU_SECONDS_PER_CORE = 40
CPU_GRACE_SECONDS = 10
CPU_LIMIT_MESSAGE = "isolated query used up its CPU time limit and was stopped"

_REFUSED_EVENTS = frozenset(
    {
        # processes and signals
        "os.exec", "os.fork", "os.forkpty", "os.killpg", "os.posix_spawn",
        "os.spawn", "os.startfile", "os.system", "pty.spawn", "subprocess.Popen",
        # the file system
        "os.chflags", "os.chmod", "os.chown", "os.link", "os.lchflags", "os.lchmod",
        "os.lchown", "os.mkdir", "os.mkfifo", "os.mknod", "os.remove", "os.removexattr",
        "os.rename", "os.rmdir", "os.setxattr", "os.symlink", "os.truncate", "os.utime",
        "shutil.chown", "shutil.copyfile", "shutil.copymode", "shutil.copystat",
        "shutil.copytree", "shutil.make_archive", "shutil.move", "shutil.rmtree",
        # the network
        "socket.__new__", "socket.bind", "socket.connect", "socket.sendmsg", "socket.sendto",
        # frames and limits
        "sys.setprofile", "sys.settrace", "resource.prlimit",
    }
)

_WRITE_FLAGS = os.O_WRONLY | os.O_RDWR | os.O_CREAT | os.O_TRUNC | os.O_APPEND


class _Refused(PermissionError):
    pass


def _refuse(event: str) -> None:
    raise _Refused(f"{event} is not allowed in the isolated question process")


def _opens_for_writing(args: tuple) -> bool:
    mode = args[1] if len(args) > 1 else None
    flags = args[2] if len(args) > 2 else None
    if isinstance(mode, str) and any(c in mode for c in "wax+"):
        return True
    return isinstance(flags, int) and flags >= 0 and bool(flags & _WRITE_FLAGS)


def _raises_a_limit(args: tuple) -> bool:
    import resource

    which, wanted = args
    soft, hard = resource.getrlimit(which)
    return any(
        current != resource.RLIM_INFINITY and (new == resource.RLIM_INFINITY or new > current)
        for new, current in zip(wanted, (soft, hard))
    )


def _audit(event: str, args: tuple) -> None:
    if event in _REFUSED_EVENTS or event.startswith("ctypes."):
        _refuse(event)
    if event == "os.kill" and args[0] != os.getpid():
        _refuse("signalling another process")
    if event == "open" and _opens_for_writing(args):
        _refuse(f"opening {args[0]!r} for writing")
    if event == "resource.setrlimit" and _raises_a_limit(args):
        _refuse("raising a resource limit")


def _address_space_in_use() -> int | None:
    try:
        with open("/proc/self/statm", "rb") as handle:
            pages = int(handle.read().split()[0])
    except (OSError, ValueError, IndexError):
        return None
    return pages * os.sysconf("SC_PAGE_SIZE")


def _lower(resource: Any, which: int, soft: int, hard: int, applied: list, name: str) -> None:
    current_soft, current_hard = resource.getrlimit(which)
    if current_hard != resource.RLIM_INFINITY:
        hard = min(hard, current_hard)
        soft = min(soft, hard)
    try:
        resource.setrlimit(which, (soft, hard))
    except (ValueError, OSError):
        return
    applied.append(name)


def _on_cpu_limit(signum: int, frame: Any) -> None:
    from tolvin_duckdb.nlq.sandbox import SandboxExecutionError

    raise SandboxExecutionError(CPU_LIMIT_MESSAGE)


def apply_child_limits() -> list[str]:
    """Confine the calling process for good; returns the names of the limits set.

    Only for a process of its own: nothing of this can be undone by Python code.
    """
    applied: list[str] = []
    try:
        import resource
    except ImportError:  # pragma: no cover - not a POSIX platform
        resource = None
    if resource is not None:
        in_use = _address_space_in_use()
        if in_use is not None:
            ceiling = in_use + ADDRESS_SPACE_HEADROOM
            _lower(resource, resource.RLIMIT_AS, ceiling, ceiling, applied, "RLIMIT_AS")
        if hasattr(signal, "SIGXCPU"):
            signal.signal(signal.SIGXCPU, _on_cpu_limit)
        cpu_used = int(sum(os.times()[:2]))
        cpu_allowed = CPU_SECONDS_PER_CORE * (os.cpu_count() or 1)
        _lower(
            resource, resource.RLIMIT_CPU, cpu_used + cpu_allowed,
            cpu_used + cpu_allowed + CPU_GRACE_SECONDS, applied, "RLIMIT_CPU",
        )
        if hasattr(signal, "SIGXFSZ"):
            # A refused write then fails with an error instead of killing the process.
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        _lower(resource, resource.RLIMIT_FSIZE, 0, 0, applied, "RLIMIT_FSIZE")
        _lower(resource, resource.RLIMIT_CORE, 0, 0, applied, "RLIMIT_CORE")
        if hasattr(resource, "RLIMIT_NPROC"):
            _lower(resource, resource.RLIMIT_NPROC, 0, 0, applied, "RLIMIT_NPROC")
    # Before the audit hook, which refuses the native calls that install the filter.
    if syscall_filter.install():
        applied.append("system call filter")
    sys.addaudithook(_audit)
    applied.append("audit hook")
    return applied
