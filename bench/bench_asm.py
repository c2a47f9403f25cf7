"""Parser and assembler throughput on generated `.vuvid` sources of growing size.

Run by hand: .venv/bin/python bench/bench_asm.py [megabytes ...]
Linear time shows as a steady MB/s from the smallest source to the largest.
"""

import random
import sys
import time

from darud.asm import assemble_source, parse_vuvid


def generate(size: int, seed: int = 1) -> str:
    rng = random.Random(seed)
    parts = []
    total = 0
    block = 0
    while total < size:
        # Label numbers are 16-bit names, so only some blocks carry one.
        labelled = block % 4 == 0 and block // 4 < 65536
        lines = []
        if labelled:
            lines.append(f".{block // 4}:  ; block {block}")
        lines += [
            f"PUSH {rng.randint(-(2**40), 2**40)}",
            f"  load r{rng.randrange(256)}",
            "ADD",
            f"STOW r{rng.randrange(256)}",
            f"EQUALITY r{rng.randrange(256)} r{rng.randrange(256)} r{rng.randrange(256)}",
            "PUSHC 0x7f ; small",
        ]
        if labelled:
            lines.append(f"JUMPI .{block // 4}")
        text = "\n".join(lines) + "\n"
        parts.append(text)
        total += len(text)
        block += 1
    return "".join(parts)


def measure(fn, source: str, repeat: int = 3) -> float:
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn(source)
        best = min(best, time.perf_counter() - start)
    return best


def main(sizes_mb):
    print(f"{'MB':>6} {'assemble_source MB/s':>22} {'parse_vuvid MB/s':>18}")
    rates = []
    for mb in sizes_mb:
        source = generate(int(mb * 1_000_000))
        n = len(source.encode()) / 1e6
        a = n / measure(assemble_source, source)
        p = n / measure(parse_vuvid, source)
        rates.append(a)
        print(f"{n:6.1f} {a:22.1f} {p:18.1f}")
    print(f"largest/smallest throughput ratio: {rates[-1] / rates[0]:.2f} (about 1 when linear)")


if __name__ == "__main__":
    main([float(a) for a in sys.argv[1:]] or [1, 2, 5, 10])
