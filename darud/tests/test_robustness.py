"""Arbitrary input never crashes or hangs the module: every entry point either
succeeds or raises one of its documented exceptions."""

import random

import pytest

from conftest import make_container
from darud.asm import assemble_source, disassemble, instruction_count, parse_vuvid
from darud.verifier import verify, verify_source
from darud.vm import TnmxModel, TnmxSample, Vm

OPCODES = bytes.fromhex(
    "000102030405060708090a0b0c0e0f101112131415161718 1a1b1c 202122232425262728292a2b2c 3031323334 363738393a3b3c3d3e3f"
    "404142434445 4a4b4c 5051525354 5a5b 606162636465666768696a 7071727374757677 7f f0ff".replace(" ", "")
)
OPERAND_BYTES = {0x01: 1, 0x02: 1, 0x03: 2, 0x04: 2, 0x54: 2, 0x74: 3, 0x75: 2, 0x76: 3, 0x7F: 2}
OPERAND_BYTES.update({0x11 + n: n + 1 for n in range(8)})
NO_OPERAND = {0x00, 0x07, 0x08, 0x10, 0x1A, 0x1B, 0x1C, 0x5A, 0x5B, 0xF0, 0xFF}
NO_OPERAND |= set(range(0x20, 0x2D)) | (set(range(0x30, 0x40)) - {0x35})


def random_code(rng: random.Random, length: int) -> bytes:
    # Copy the calldata into r0..r4 first, then mostly well-formed instructions
    # on those registers with small immediates, so runs reach loops, models and
    # penalties instead of failing at the first byte.
    out = bytearray()
    for slot in range(5):
        out += bytes([0x11, slot, 0x0E, slot])
    while len(out) < length:
        op = rng.choice(OPCODES)
        if rng.random() < 0.55:
            out += bytes([0x11, rng.choice([0, 1, 2, 3, 4, 255])])
            continue
        out.append(op)
        if op in OPERAND_BYTES and 0x11 <= op <= 0x18:
            out += bytes(rng.randrange(256) for _ in range(OPERAND_BYTES[op]))
        elif op not in NO_OPERAND:
            out += bytes(rng.randrange(6) for _ in range(OPERAND_BYTES.get(op, 1)))
        if rng.random() < 0.02:
            out.append(rng.randrange(256))  # the odd undecodable or stray byte
    return bytes(out)


def calldata(rng: random.Random):
    model = TnmxModel("binary", 4, rows=2, cols=2)
    model.set_quad(0, 3, -2)
    return [rng.randrange(-3, 8), [1, 0, 2], model, TnmxSample("binary", [1, 0, 1, 1]), None]


@pytest.mark.parametrize("seed", range(4))
def test_random_bytecode_runs_verifies_and_lists(seed):
    rng = random.Random(seed)
    for _ in range(500):
        bytecode = make_container(random_code(rng, rng.randrange(20, 80)))
        vm = Vm()
        vm.set_step_limit(20_000)
        vm.set_memory_limit(1 << 20)
        vm.set_calldata(calldata(rng))
        vm.set_output_slots(2)
        for _ in range(2):  # the second run starts from what the first left
            try:
                vm.run(bytecode)
            except RuntimeError:
                pass
        vm.outputs()
        vm.stack()
        try:
            verify(bytecode)
        except ValueError:
            pass
        assert isinstance(disassemble(bytecode), str)
        assert instruction_count(bytecode) >= 1


def test_random_bytes_as_containers():
    rng = random.Random(7)
    for _ in range(2000):
        data = bytes(rng.randrange(256) for _ in range(rng.randrange(40)))
        if rng.random() < 0.5:
            data = b"DUVO\x01" + data
        for call in (instruction_count, disassemble, verify):
            try:
                call(data)
            except ValueError:
                pass
        try:
            Vm().run(data)
        except RuntimeError:
            pass


def test_random_source_text():
    rng = random.Random(11)
    pieces = ["PUSH", "JUMP", "JUMPI", ".0:", ".1", "r1", "r999", "0x", "-", "7", "ADD", "RANGE", "NEXT",
              "EQUALITY r1, r2, r3", ";c", "\n", "\r", " ", ",", ":", "é", "\x00", "TARGET .0", "PUSHC"]
    for _ in range(2000):
        source = "".join(rng.choice(pieces) for _ in range(rng.randrange(12)))
        for call in (parse_vuvid, assemble_source, verify_source):
            try:
                call(source)
            except ValueError:
                pass
