"""End-to-end check of an installed darud: build a small container and count its instructions."""

import zlib

import darud
from darud.asm import instruction_count


def container(code: bytes) -> bytes:
    header = b"DUVO\x01\x00\x00" + len(code).to_bytes(4, "big") + zlib.crc32(code).to_bytes(4, "big")
    return header + code


# PUSH1 2; PUSH1 3; ADD; HALT
program = container(bytes([0x11, 2, 0x11, 3, 0x20, 0xFF]))
print("submodules:", darud.__all__)
print("instructions:", instruction_count(program))
