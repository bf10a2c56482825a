"""A kernel filter on the system calls of the isolated question process.

The process limit (`RLIMIT_NPROC`) does not bind root, and the audit hook sees only what
Python audits: native code (`_posixsubprocess.fork_exec` called directly, say) passes it.
This filter makes the kernel itself refuse, for every thread of the process and any user:

- running a program (`execve`, `execveat`) and starting a process (`fork`, `vfork`,
  `clone` without `CLONE_THREAD`): EPERM. Threads still start; the database and Arrow
  use them;
- `clone3`: ENOSYS. Its flags lie in memory a filter cannot read; the C library then
  falls back to `clone`, whose flags it can;
- tracing (`ptrace`) and writing into another process's memory (`process_vm_writev`):
  EPERM;
- signals to another process: `kill`, `tgkill`, `rt_sigqueueinfo` and
  `rt_tgsigqueueinfo` are let through only for the process's own id; `tkill` and
  `pidfd_send_signal`, which name a thread or a descriptor the filter cannot tell apart
  from another process's, are refused (the C library signals its own threads with
  `tgkill`).

System calls of another ABI than the interpreter's (32-bit calls from a 64-bit process,
x32 calls) are refused alike. The filter is classic BPF, installed with `seccomp(2)` for
all threads at once (with `prctl(2)` for the calling thread only where that call is
missing), after `PR_SET_NO_NEW_PRIVS`; it cannot be removed. On architectures other than
x86-64 and AArch64 (little-endian) nothing is installed.
"""
from __future__ import annotations

import errno
import logging
import os
import platform
import sys
from dataclasses import dataclass

logger = logging.getLogger(__name__)

# struct seccomp_data: int nr; u32 arch; u64 instruction_pointer; u64 args[6].
_NR_OFFSET = 0
_ARCH_OFFSET = 4
_FIRST_ARGUMENT_OFFSET = 16  # its low 32 bits, on a little-endian machine

_LOAD_WORD = 0x20  # BPF_LD | BPF_W | BPF_ABS
_JUMP_IF_EQUAL = 0x15  # BPF_JMP | BPF_JEQ | BPF_K
_JUMP_IF_AT_LEAST = 0x35  # BPF_JMP | BPF_JGE | BPF_K
_JUMP_IF_ANY_BIT = 0x45  # BPF_JMP | BPF_JSET | BPF_K
_RETURN = 0x06  # BPF_RET | BPF_K

_ALLOW = 0x7FFF0000  # SECCOMP_RET_ALLOW
_FAIL_WITH = 0x00050000  # SECCOMP_RET_ERRNO | errno

_CLONE_THREAD = 0x00010000

_PR_SET_NO_NEW_PRIVS = 38
_PR_SET_SECCOMP = 22
_SECCOMP_MODE_FILTER = 2
_SECCOMP_SET_MODE_FILTER = 1
_SECCOMP_FILTER_FLAG_TSYNC = 1


@dataclass(frozen=True)
class Abi:
    """System call numbers of one architecture, as the filter needs them."""

    audit_arch: int
    seccomp: int
    refused: tuple[int, ...]
    clone: int
    clone3: int
    signals_by_process_id: tuple[int, ...]
    foreign_from: int | None = None  # numbers at or above this belong to another ABI


X86_64 = Abi(
    audit_arch=0xC000003E,
    seccomp=317,
    # execve, execveat, fork, vfork, ptrace, process_vm_writev, tkill, pidfd_send_signal
    refused=(59, 322, 57, 58, 101, 311, 200, 424),
    clone=56,
    clone3=435,
    # kill, tgkill, rt_sigqueueinfo, rt_tgsigqueueinfo
    signals_by_process_id=(62, 234, 129, 297),
    foreign_from=0x40000000,  # the x32 ABI
)

AARCH64 = Abi(
    audit_arch=0xC00000B7,
    seccomp=277,
    # execve, execveat, ptrace, process_vm_writev, tkill, pidfd_send_signal (no fork, vfork)
    refused=(221, 281, 117, 271, 130, 424),
    clone=220,
    clone3=435,
    # kill, tgkill, rt_sigqueueinfo, rt_tgsigqueueinfo
    signals_by_process_id=(129, 131, 138, 240),
)

_ABIS = {"x86_64": X86_64, "amd64": X86_64, "aarch64": AARCH64, "arm64": AARCH64}


def native_abi() -> Abi | None:
    """The ABI of this interpreter, when the filter knows it."""
    if not sys.platform.startswith("linux") or sys.byteorder != "little" or sys.maxsize < 2**32:
        return None
    return _ABIS.get(platform.machine().lower())


Instruction = tuple[int, int, int, int]  # code, jump if true, jump if false, operand

# A step before its jumps are resolved: label, code, operand, target if true, target if false.
_Step = tuple[str | None, int, int, str | None, str | None]


def program(abi: Abi, pid: int) -> list[Instruction]:
    """The filter for a process with id `pid`, as classic BPF instructions."""
    steps: list[_Step] = [
        (None, _LOAD_WORD, _ARCH_OFFSET, None, None),
        (None, _JUMP_IF_EQUAL, abi.audit_arch, None, "refuse"),
        (None, _LOAD_WORD, _NR_OFFSET, None, None),
    ]
    if abi.foreign_from is not None:
        steps.append((None, _JUMP_IF_AT_LEAST, abi.foreign_from, "refuse", None))
    steps += [(None, _JUMP_IF_EQUAL, number, "refuse", None) for number in abi.refused]
    steps += [
        (None, _JUMP_IF_EQUAL, abi.clone3, "missing", None),
        (None, _JUMP_IF_EQUAL, abi.clone, "clone", None),
    ]
    steps += [(None, _JUMP_IF_EQUAL, number, "own process", None) for number in abi.signals_by_process_id]
    steps += [
        (None, _RETURN, _ALLOW, None, None),
        ("clone", _LOAD_WORD, _FIRST_ARGUMENT_OFFSET, None, None),
        (None, _JUMP_IF_ANY_BIT, _CLONE_THREAD, "allow", "refuse"),
        ("own process", _LOAD_WORD, _FIRST_ARGUMENT_OFFSET, None, None),
        (None, _JUMP_IF_EQUAL, pid & 0xFFFFFFFF, "allow", "refuse"),
        ("allow", _RETURN, _ALLOW, None, None),
        ("refuse", _RETURN, _FAIL_WITH | errno.EPERM, None, None),
        ("missing", _RETURN, _FAIL_WITH | errno.ENOSYS, None, None),
    ]
    return _resolve(steps)


def _resolve(steps: list[_Step]) -> list[Instruction]:
    """BPF jumps are forward offsets of at most 255 from the next instruction."""
    at = {label: i for i, (label, *_) in enumerate(steps) if label is not None}

    def offset(i: int, target: str | None) -> int:
        if target is None:
            return 0
        distance = at[target] - i - 1
        if not 0 <= distance <= 255:
            raise ValueError(f"filter jump to {target!r} out of reach")
        return distance

    return [
        (code, offset(i, yes), offset(i, no), operand)
        for i, (_, code, operand, yes, no) in enumerate(steps)
    ]


def install(instructions: list[Instruction] | None = None) -> bool:
    """Install the filter on this process for good; False (and a debug log line) when not.

    `instructions` defaults to the filter for this process's ABI and id.
    """
    abi = native_abi()
    if abi is None:
        logger.debug(
            "no system call filter: architecture %s is not known to it; "
            "the other limits of the isolated process still apply", platform.machine(),
        )
        return False
    if instructions is None:
        instructions = program(abi, os.getpid())
    problem = _load(abi, instructions)
    if problem is not None:
        logger.debug(
            "no system call filter: the kernel refused it (%s); "
            "the other limits of the isolated process still apply", problem,
        )
        return False
    return True


def _load(abi: Abi, instructions: list[Instruction]) -> str | None:
    import ctypes

    class SockFilter(ctypes.Structure):
        _fields_ = [
            ("code", ctypes.c_ushort), ("jt", ctypes.c_ubyte), ("jf", ctypes.c_ubyte),
            ("k", ctypes.c_uint),
        ]

    class SockFprog(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.POINTER(SockFilter))]

    try:
        libc = ctypes.CDLL(None, use_errno=True)
    except OSError as exc:
        return f"the C library could not be loaded: {exc}"
    table = (SockFilter * len(instructions))(*(SockFilter(*i) for i in instructions))
    fprog = SockFprog(len(instructions), table)
    ulong = ctypes.c_ulong
    libc.syscall.restype = ctypes.c_long
    if libc.prctl(_PR_SET_NO_NEW_PRIVS, ulong(1), ulong(0), ulong(0), ulong(0)) != 0:
        return f"PR_SET_NO_NEW_PRIVS: {os.strerror(ctypes.get_errno())}"
    result = libc.syscall(
        ctypes.c_long(abi.seccomp), ulong(_SECCOMP_SET_MODE_FILTER),
        ulong(_SECCOMP_FILTER_FLAG_TSYNC), ctypes.byref(fprog),
    )
    if result == 0:
        return None
    if result > 0:
        return f"thread {result} could not take the filter"
    code = ctypes.get_errno()
    if code != errno.ENOSYS:
        return f"seccomp: {os.strerror(code)}"
    # A kernel without the seccomp call: the calling thread only, which is the one that
    # runs generated code; threads it starts later inherit the filter.
    if libc.prctl(_PR_SET_SECCOMP, ulong(_SECCOMP_MODE_FILTER), ctypes.byref(fprog), ulong(0), ulong(0)) != 0:
        return f"PR_SET_SECCOMP: {os.strerror(ctypes.get_errno())}"
    logger.debug("system call filter installed on the calling thread only (no seccomp call)")
    return None
