"""Dispatch cost of the run loop: nanoseconds per executed instruction.

A counted loop whose body does a few stack and register operations, and a
jump-driven countdown, each run with an unlimited step budget. Usage:

    python bench/bench_dispatch.py [iterations]
"""

import sys
import time
import zlib

from darud.vm import Vm


def container(code: bytes) -> bytes:
    return b"DUVO\x01\x00\x00" + len(code).to_bytes(4, "big") + zlib.crc32(code).to_bytes(4, "big") + code


def push4(v: int) -> bytes:
    return b"\x14" + v.to_bytes(4, "big", signed=True)


def range_loop(n: int) -> bytes:
    # PUSH 0; PUSH n; RANGE; { LIDX r0; LOAD r0; PUSH 3; MUL; STOW r1; LOAD r1; POP; } NEXT
    body = bytes([0x05, 0, 0x0A, 0, 0x11, 3, 0x22, 0x0B, 1, 0x0A, 1, 0x10])
    return b"\x11\x00" + push4(n) + b"\x08" + body + b"\x07"


def countdown(n: int) -> bytes:
    # PUSH n; STOW r0; TARGET; LOAD r0; DEC; COPY; STOW r0; JUMPI1 .0
    return push4(n) + bytes([0x0B, 0, 0x00, 0x0A, 0, 0x2B, 0x1C, 0x0B, 0, 0x02, 0])


def measure(name: str, code: bytes, repeats: int = 3) -> None:
    vm = Vm()
    vm.set_unlimited_steps()
    best = float("inf")
    for _ in range(repeats):
        vm.reset()
        start = time.perf_counter_ns()
        vm.run(container(code))
        best = min(best, time.perf_counter_ns() - start)
    n = vm.instructions()
    print(f"{name:<10} {n:>12,d} instructions  {best / 1e6:9.1f} ms  {best / n:6.2f} ns/instruction")


def main() -> None:
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 2_000_000
    measure("range", range_loop(n))
    measure("countdown", countdown(n))


if __name__ == "__main__":
    main()
