"""Verifier throughput on generated programs of growing size.

Run by hand: .venv/bin/python bench/bench_verifier.py [million-instructions ...]
The last fourteen are crafted worst cases for the stack-depth analysis: a
cycle that drains the stack one value per turn, deeply nested loops, deeply
nested loops with jumps out of them (from the innermost body past the nest,
from every body past the nest, from the innermost body back before the nest),
nests entered from before them at the innermost body, and nests whose every
body jumps back to the start (the "-1" variants push one value in the
innermost body, so that loop alone is unbalanced), and a nest entered from
the outer body below cleared inner headers, and a comb: a chain whose
blocks each jump, one value lower than the last, to the head of a long
tail, a nest whose bodies leak into their own exits below a side entry
that lowers the depths, and nests below cleared headers whose bodies leak
back to the start, returning there or entered from the outer body. Each shape is verified at 1/8, 1/4, 1/2 and 1
times the largest size; linear time shows as a steady instructions-per-second
figure down each column.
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


def draining(n: int) -> tuple[bytes, int]:
    # k pushes feed a cycle of k blocks that pops one value per turn:
    # PUSH1 1 (k times); TARGET; POP; TARGET (k - 1 times); JUMP1 0.
    k = max(1, n // 2)
    out = b"\x11\x01" * k + b"\x00\x10" + b"\x00" * (k - 1) + b"\x02\x00"
    return out, 2 * k + 2


def nested(n: int) -> tuple[bytes, int]:
    # k loops, each inside the one before: (PUSH1 0; PUSH1 2; RANGE) k times,
    # then NEXT k times and HALT.
    k = max(1, n // 4)
    return b"\x11\x00\x11\x02\x08" * k + b"\x07" * k + b"\xff", 4 * k + 1


def nested_leaky(n: int) -> tuple[bytes, int]:
    # Nested loops whose innermost body jumps past them all, so no loop's
    # code is closed: (PUSH1 0; PUSH1 2; RANGE) k times, PUSH1 1; JUMPI1 0;
    # NEXT k times; TARGET; HALT.
    k = max(1, n // 4)
    return b"\x11\x00\x11\x02\x08" * k + b"\x11\x01\x02\x00" + b"\x07" * k + b"\x00\xff", 4 * k + 5


def leaky_every_level(n: int) -> tuple[bytes, int]:
    # As leaky, but every body jumps past the nest: (PUSH1 0; PUSH1 2; RANGE;
    # PUSH1 1; JUMPI1 0) k times, NEXT k times, TARGET, HALT.
    k = max(1, n // 6)
    return b"\x11\x00\x11\x02\x08\x11\x01\x02\x00" * k + b"\x07" * k + b"\x00\xff", 6 * k + 2


def leaky_back(n: int) -> tuple[bytes, int]:
    # The innermost body jumps back before the nest: TARGET; (PUSH1 0; PUSH1 2;
    # RANGE) k times; PUSH1 1; JUMPI1 0; NEXT k times; HALT.
    k = max(1, n // 4)
    return b"\x00" + b"\x11\x00\x11\x02\x08" * k + b"\x11\x01\x02\x00" + b"\x07" * k + b"\xff", 4 * k + 4


def entered(n: int, push: bool = False) -> tuple[bytes, int]:
    # Nested loops entered from before them at the innermost body: PUSH1 1;
    # JUMPI1 0; (PUSH1 0; PUSH1 2; RANGE) k times; TARGET; [PUSH1 7;] NEXT k
    # times; HALT. With the push, only the innermost loop is unbalanced.
    k = max(1, n // 4)
    inner = b"\x00" + (b"\x11\x07" if push else b"")
    return b"\x11\x01\x02\x00" + b"\x11\x00\x11\x02\x08" * k + inner + b"\x07" * k + b"\xff", 4 * k + 4 + push


def returning(n: int, push: bool = False) -> tuple[bytes, int]:
    # Every body ends in a jump back to the start, so no NEXT is reached:
    # TARGET; (PUSH1 0; PUSH1 2; RANGE) k times; [PUSH1 7;] (JUMP1 0; NEXT) k
    # times; HALT. With the push, only the innermost loop is unbalanced.
    k = max(1, n // 5)
    inner = b"\x11\x07" if push else b""
    return b"\x00" + b"\x11\x00\x11\x02\x08" * k + inner + b"\x01\x00\x07" * k + b"\xff", 5 * k + 2 + push


def cleared_entered(n: int) -> tuple[bytes, int]:
    # An outer loop whose body jumps into the innermost of k loops that each
    # start from a cleared stack one value deep, so the jump's lower depth
    # reaches every inner body through the NEXT chain while their headers
    # stay at 1: PUSH1 0; PUSH1 2; RANGE; PUSH1 1; JUMPI1 0; (SCLR; PUSH1 9;
    # PUSH1 0; PUSH1 2; RANGE) k times; TARGET; NEXT k times; SCLR; NEXT;
    # HALT. Rejected, at a join point.
    k = max(1, n // 6)
    code = b"\x11\x00\x11\x02\x08\x11\x01\x02\x00" + b"\x1a\x11\x09\x11\x00\x11\x02\x08" * k
    return code + b"\x00" + b"\x07" * k + b"\x1a\x07\xff", 6 * k + 9


def comb(n: int) -> tuple[bytes, int]:
    # A chain of k blocks, each one value lower, all jumping to the head of a
    # tail of k blocks, so the head is reached with k ever lower depths:
    # PUSH1 1 (k + 2 times); (POP; PUSH1 0; JUMPI1 0) k times; HALT; TARGET;
    # TARGET (k times); HALT. Rejected, at the head.
    k = max(1, n // 5)
    code = b"\x11\x01" * (k + 2) + b"\x10\x11\x00\x02\x00" * k + b"\xff\x00" + b"\x00" * k + b"\xff"
    return code, 5 * k + 5


def exit_leaking(n: int) -> tuple[bytes, int]:
    # k nested loops one value deep, also entered at the innermost body from
    # the start with an empty stack; each body leaks to a block past the end
    # that jumps into that loop's own exit, and the end jumps back to the
    # start after popping from what is an empty stack on the lowered path:
    # TARGET; PUSH1 1; JUMPI2 1; PUSH1 9; (PUSH1 0; PUSH1 2; RANGE; PUSH1 1;
    # JUMPI2 2 + k + i) for i < k; TARGET; (NEXT; TARGET) k times; POP;
    # PUSH1 1; JUMPI2 0; HALT; then for i < k: TARGET; JUMP2 1 + k - i.
    # Labels are 16-bit, so k stops below 32767. Rejected, at a join point.
    k = max(1, min(n // 9, 32000))
    code = bytearray(b"\x00\x11\x01\x04\x00\x01\x11\x09")
    for i in range(k):
        label = 2 + k + i
        code += b"\x11\x00\x11\x02\x08\x11\x01\x04" + label.to_bytes(2, "big")
    code += b"\x00" + b"\x07\x00" * k + b"\x10\x11\x01\x04\x00\x00\xff"
    for i in range(k):
        code += b"\x00\x03" + (1 + k - i).to_bytes(2, "big")
    return bytes(code), 9 * k + 9


def cleared_leaky(n: int, entered: bool = False) -> tuple[bytes, int]:
    # k nested loops whose inner headers clear the stack and push one value;
    # every body leaks back to the start, so each body's own walk comes round
    # through the start: TARGET; PUSH1 0; PUSH1 2; RANGE; [PUSH1 1; JUMPI1 1;]
    # PUSH1 1; JUMPI1 0; (SCLR; PUSH1 9; PUSH1 0; PUSH1 2; RANGE; PUSH1 1;
    # JUMPI1 0) k - 1 times; TARGET; (JUMP1 0; NEXT) k times; PUSH1 1;
    # JUMPI1 0; HALT. Without the entry, every body ends in a jump back to
    # the start; with it, the outer body jumps into the innermost one one
    # value lower, and the NEXTs are reached. Rejected, at a join point.
    k = max(1, n // 9)
    level = b"\x11\x00\x11\x02\x08\x11\x01\x02\x00"
    first = level[:5] + b"\x11\x01\x02\x01" + level[5:] if entered else level
    ends = b"\x07" * k if entered else b"\x01\x00\x07" * k
    code = b"\x00" + first + (b"\x1a\x11\x09" + level) * (k - 1) + b"\x00" + ends + b"\x11\x01\x02\x00\xff"
    return code, 9 * k + 3 + (2 - k if entered else 0)


SHAPES = {
    "straight": straight,
    "loops": loops,
    "branches": branches,
    "draining": draining,
    "nested": nested,
    "leaky": nested_leaky,
    "leaky-all": leaky_every_level,
    "leaky-back": leaky_back,
    "entered": entered,
    "entered-1": lambda n: entered(n, True),
    "returning": returning,
    "returning-1": lambda n: returning(n, True),
    "cleared-in": cleared_entered,
    "comb": comb,
    "exit-leaky": exit_leaking,
    "cleared-back": cleared_leaky,
    "cleared-in-back": lambda n: cleared_leaky(n, True),
}


def measure(data: bytes, repeat: int = 3) -> float:
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        try:
            verify(data)
        except ValueError:  # the crafted shapes are rejected, after the full analysis
            pass
        best = min(best, time.perf_counter() - start)
    return best


def main() -> None:
    largest = [float(a) for a in sys.argv[1:]] or [1.0]
    for millions in largest:
        top = int(millions * 1_000_000)
        print(f"{'shape':<12} {'instructions':>12} {'seconds':>9} {'instr/s':>14}")
        for name, make in SHAPES.items():
            for part in (8, 4, 2, 1):
                code, count = make(top // part)
                seconds = measure(container(code))
                print(f"{name:<12} {count:>12,} {seconds:>9.4f} {count / seconds:>14,.0f}")


if __name__ == "__main__":
    main()
