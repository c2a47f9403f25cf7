"""Verifier throughput on generated programs of growing size.

Run by hand: .venv/bin/python bench/bench_verifier.py [million-instructions ...]
Each shape is verified at 1/8, 1/4, 1/2 and 1 times the largest size; linear
time shows as a steady instructions-per-second figure down each column.
"""

import sys
import time
import zlib

from darud.verifier import verify


def container(code: bytes) -> bytes:
    return b"DUVO\x01\x00\x00" + len(code).to_bytes(4, "big") + zlib.crc32(code).to_bytes(4, "big") + code


def straight(n: int) -> tuple[bytes, int]:
    # PUSH1 k; STOW r; LOAD r; PUSH1 3; MUL; POP; VEC v; VECLEN v; POP  (9 instructions)
    out = bytearray()
    count = 0
    i = 0
    while count < n:
        r, v = i % 200, 200 + i % 56
        out += bytes([0x11, i & 0x7F, 0x0B, r, 0x0A, r, 0x11, 3, 0x22, 0x10, 0x4A, v, 0x53, v, 0x10])
        count += 9
        i += 1
    return bytes(out + b"\xff"), count + 1


def loops(n: int) -> tuple[bytes, int]:
    # PUSH1 0; PUSH1 3; RANGE; { LIDX r; LOAD r; POP; } NEXT  (7 instructions, 3 blocks)
    out = bytearray()
    count = 0
    i = 0
    while count < n:
        r = i % 256
        out += bytes([0x11, 0, 0x11, 3, 0x08, 0x05, r, 0x0A, r, 0x10, 0x07])
        count += 7
        i += 1
    return bytes(out + b"\xff"), count + 1


def branches(n: int) -> tuple[bytes, int]:
    # A diamond per 12 instructions: LOAD c; JUMPI2 t; PUSH1 1; STOW r; JUMP2 u;
    # t: TARGET; PUSH1 2; STOW r; u: TARGET; LOAD r; POP; NOP. Labels are 16-bit,
    # so the diamonds stop at 32768 and straight code fills the rest.
    out = bytearray([0x11, 1, 0x0B, 0])  # r0: the condition
    count = 2
    label = 0
    while count < n:
        if label + 2 <= 65536:
            r = 1 + label // 2 % 255
            out += bytes([0x0A, 0, 0x04, label >> 8, label & 255, 0x11, 1, 0x0B, r])
            out += bytes([0x03, (label + 1) >> 8, (label + 1) & 255, 0x00, 0x11, 2, 0x0B, r, 0x00, 0x0A, r, 0x10, 0xF0])
            count += 12
            label += 2
        else:
            out += bytes([0x11, 1, 0x10])
            count += 2
    return bytes(out + b"\xff"), count + 1


SHAPES = {"straight": straight, "loops": loops, "branches": branches}


def measure(data: bytes, repeat: int = 3) -> float:
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        verify(data)
        best = min(best, time.perf_counter() - start)
    return best


def main() -> None:
    largest = [float(a) for a in sys.argv[1:]] or [1.0]
    for millions in largest:
        top = int(millions * 1_000_000)
        print(f"{'shape':<10} {'instructions':>12} {'seconds':>9} {'instr/s':>14}")
        for name, make in SHAPES.items():
            for part in (8, 4, 2, 1):
                code, count = make(top // part)
                seconds = measure(container(code))
                print(f"{name:<10} {count:>12,} {seconds:>9.4f} {count / seconds:>14,.0f}")


if __name__ == "__main__":
    main()
