import pytest

from conftest import make_container
from darud.asm import assemble_source
from darud.verifier import verify, verify_source

OPCODES = {
    "TARGET": 0x00, "JUMP1": 0x01, "JUMPI1": 0x02, "JUMP2": 0x03, "JUMPI2": 0x04, "LIDX": 0x05, "NEXT": 0x07,
    "RANGE": 0x08, "ITER": 0x09, "LOAD": 0x0A, "STOW": 0x0B, "DROP": 0x0C, "INPUT": 0x0E,
    "OUTPUT": 0x0F, "POP": 0x10, "PUSH1": 0x11, "PUSH2": 0x12, "SCLR": 0x1A, "ADD": 0x20,
    "BQMX": 0x40, "BSMX": 0x43, "VEC": 0x4A, "VECX": 0x4C, "VECGET": 0x51, "VECLEN": 0x53,
    "GETLINE": 0x60, "GETQUAD": 0x63, "ENERGY": 0x7F, "NOP": 0xF0, "HALT": 0xFF,
}


def code(text: str) -> bytes:
    """'PUSH1 1; LOAD r3; 0x0d' -> bytes; every operand is one byte, a bare 0xNN is a raw byte."""
    out = bytearray()
    for statement in filter(None, (s.strip() for s in text.split(";"))):
        name, *operands = statement.split()
        out.append(int(name, 16) if name.startswith("0x") else OPCODES[name])
        out.extend(int(o[1:]) if o.startswith("r") else int(o) & 0xFF for o in operands)
    return bytes(out)


def check(text: str):
    """None when the program passes, else the ValueError message."""
    try:
        verify(make_container(code(text)))
    except ValueError as e:
        return str(e)
    return None


PUSHES_8193 = "PUSH1 1; " * 8193 + "HALT"

# One program per violation, with its complete message.
@pytest.mark.parametrize(
    "program, message",
    [
        ("PUSH1 1; TARGET; JUMP1 2",
         "UndefinedJumpTarget: jump at byte 0x0003 references undefined target label 2 (program has 1 targets)"),
        ("POP; NEXT", "NoActiveLoop: loop instruction at byte 0x0001 executed outside any active loop"),
        ("RANGE; RANGE; NEXT",
         "UnmatchedLoop: unmatched loop: RANGE/ITER at byte 0x0000 has no corresponding NEXT "
         "(1 loop(s) still open at end of program)"),
        ("PUSH2 1", "TruncatedInstruction: truncated instruction at byte 0x0000"),
        ("POP; POP; POP; 0x0d", "BadOpcode: unknown opcode 0x0d at byte 0x0003"),
        ("LOAD r0", "ReadUnsetRegister: register r0 read at byte 0x0000 before being written"),
        ("PUSH1 1; BQMX r7; " + "NOP; " * 12 + "LOAD r7",
         "RegisterTypeMismatch: register r7 at byte 0x0010: expected int, got model"),
        ("POP", "StackUnderflow: stack underflow at byte 0x0000"),
        (PUSHES_8193, "StackOverflowRisk: potential stack overflow at byte 0x0000 (depth 8193)"),
        ("PUSH1 0; PUSH1 3; RANGE; PUSH1 1; NEXT; HALT",
         "LoopStackImbalance: loop starting at byte 0x0004 has non-zero stack effect (entry depth 0, exit depth 1)"),
        ("PUSH1 1; JUMPI1 0; PUSH1 5; TARGET; HALT",
         "StackDepthMismatch: stack depth mismatch at join point byte 0x0006: one path has depth 0, "
         "another has depth 1"),
    ],
)
def test_each_violation_message(program, message):
    assert check(program) == message


@pytest.mark.parametrize(
    "program",
    [
        "",
        "HALT",
        "PUSH1 1; " * 8192 + "HALT",
        "PUSH1 0; PUSH1 3; RANGE; LIDX r0; NEXT; HALT",
        "PUSH1 1; SCLR; PUSH1 2; HALT",
        "PUSH1 1; ADD; HALT",  # net effect only; the run fails instead
        "PUSH1 7; STOW r3; PUSH1 1; JUMPI1 0; PUSH1 5; STOW r3; TARGET; LOAD r3; HALT",
        "VECX r1; VECLEN r1; POP",
        "PUSH1 0; INPUT r4; PUSH1 0; PUSH1 0; GETQUAD r4; POP",
        "HALT; TARGET; POP; JUMP1 0",  # the popping block is never reached
        "JUMP1 0; TARGET; HALT",  # a jump may name a target after it
    ],
)
def test_programs_that_pass(program):
    assert check(program) is None


@pytest.mark.parametrize(
    "program, message",
    [
        # Several problems: the first check in the fixed order wins.
        ("POP; 0x0d", "BadOpcode: unknown opcode 0x0d at byte 0x0001"),
        ("NOP; NOP; NEXT; 0x0d", "NoActiveLoop: loop instruction at byte 0x0002 executed outside any active loop"),
        ("0x0d; NEXT", "BadOpcode: unknown opcode 0x0d at byte 0x0000"),
        ("JUMP1 5; RANGE",
         "UnmatchedLoop: unmatched loop: RANGE/ITER at byte 0x0002 has no corresponding NEXT "
         "(1 loop(s) still open at end of program)"),
        ("JUMP1 3; JUMP1 4; TARGET",
         "UndefinedJumpTarget: jump at byte 0x0000 references undefined target label 3 (program has 1 targets)"),
        ("POP; VEC r2; LOAD r2", "RegisterTypeMismatch: register r2 at byte 0x0003: expected int, got vec<int>"),
        ("DROP r4; OUTPUT r4", "ReadUnsetRegister: register r4 read at byte 0x0002 before being written"),
        # r3 is unset on the jump path only: the type check accepts it, the write check does not.
        ("PUSH1 1; JUMPI1 0; PUSH1 5; STOW r3; TARGET; LOAD r3; HALT",
         "ReadUnsetRegister: register r3 read at byte 0x0009 before being written"),
        # Register types come before possibly unset registers.
        ("PUSH1 1; JUMPI1 0; PUSH1 5; STOW r3; TARGET; LOAD r3; VEC r1; LOAD r1",
         "RegisterTypeMismatch: register r1 at byte 0x000d: expected int, got vec<int>"),
        # The loop body is also a join point; loop balance is checked first.
        ("PUSH1 0; PUSH1 3; RANGE; PUSH1 1; NEXT; HALT",
         "LoopStackImbalance: loop starting at byte 0x0004 has non-zero stack effect (entry depth 0, exit depth 1)"),
        # A join mismatch comes before an underflow elsewhere.
        ("PUSH1 1; JUMPI1 0; PUSH1 5; TARGET; HALT; TARGET; POP; POP; JUMP1 1",
         "StackDepthMismatch: stack depth mismatch at join point byte 0x0006: one path has depth 0, "
         "another has depth 1"),
        ("PUSH1 1; PUSH1 2; SCLR; POP", "StackUnderflow: stack underflow at byte 0x0000"),
        # Back to the start with one value left: the entry is a join point.
        ("TARGET; PUSH1 1; PUSH1 1; JUMPI1 0; HALT",
         "StackDepthMismatch: stack depth mismatch at join point byte 0x0000: one path has depth 0, "
         "another has depth 1"),
    ],
)
def test_order_of_reports(program, message):
    assert check(program) == message


@pytest.mark.parametrize(
    "program, message",
    [
        ("PUSH1 1; BQMX r1; PUSH1 1; JUMPI1 0; PUSH1 1; BSMX r1; TARGET; PUSH1 0; GETLINE r1; POP", None),
        ("PUSH1 1; BQMX r1; PUSH1 1; JUMPI1 0; PUSH1 1; BSMX r1; TARGET; GETQUAD r1",
         "RegisterTypeMismatch: register r1 at byte 0x000d: expected model, got model or sample"),
        ("PUSH1 1; STOW r1; PUSH1 1; JUMPI1 0; VEC r1; TARGET; LOAD r1",
         "RegisterTypeMismatch: register r1 at byte 0x000b: expected int, got conflicting types"),
        ("VECX r1; VECGET r1", "RegisterTypeMismatch: register r1 at byte 0x0002: expected vec<int>, got vec<tnmx>"),
        ("VECX r1; PUSH1 1; JUMPI1 0; VEC r1; TARGET; VECGET r1",
         "RegisterTypeMismatch: register r1 at byte 0x0009: expected vec<int>, got vec<int> or vec<tnmx>"),
        ("PUSH1 1; BQMX r1; ENERGY r1 r2", "ReadUnsetRegister: register r2 read at byte 0x0004 before being written"),
        ("PUSH1 1; BSMX r1; ENERGY r1 r2",
         "RegisterTypeMismatch: register r1 at byte 0x0004: expected model, got sample"),
        ("HALT; LOAD r0", "ReadUnsetRegister: register r0 read at byte 0x0001 before being written"),
        ("PUSH1 1; BQMX r255; LOAD r255",
         "RegisterTypeMismatch: register r255 at byte 0x0004: expected int, got model"),
    ],
)
def test_register_kinds(program, message):
    assert check(program) == message


@pytest.mark.parametrize("offset, text", [(0, "0x0000"), (4095, "0x0fff"), (65536, "0x10000"), (0x12345, "0x12345")])
def test_offsets_print_at_least_four_hex_digits(offset, text):
    assert check("NOP; " * offset + "0x0d") == f"BadOpcode: unknown opcode 0x0d at byte {text}"


# As written, the register type-state fixpoint never settles on this graph;
# the check must still end and leave the stack check to report.
SWINGING = bytes.fromhex("0805030007" "08ff000701" "00")


def test_swinging_type_state_terminates():
    with pytest.raises(ValueError) as e:
        verify(make_container(SWINGING))
    assert str(e.value) == "StackUnderflow: stack underflow at byte 0x0000"


def test_swinging_graph_with_balanced_stack():
    # The second loop's body jumps back into the first one's: r2 keeps
    # swinging, the program passes, and a read of r2 at the end is still caught.
    program = (
        "TARGET; PUSH1 2; BQMX r1; PUSH1 0; PUSH1 2; RANGE; PUSH1 7; STOW r2; TARGET; NEXT; "
        "PUSH1 0; PUSH1 2; RANGE; JUMP1 1; NEXT; TARGET"
    )
    assert check(program) is None
    assert check(program + "; LOAD r2") == "ReadUnsetRegister: register r2 read at byte 0x0019 before being written"


def test_many_swinging_loops():
    # The swinging shape over and over, each copy on its own register and
    # reached from the one before.
    parts = []
    for i in range(200):
        t = 2 * i
        parts.append(
            f"PUSH1 0; PUSH1 1; RANGE; LIDX r{i}; TARGET; NEXT; PUSH1 0; PUSH1 1; RANGE; HALT; TARGET; NEXT; "
            f"PUSH1 1; JUMPI2 {t >> 8} {t & 255}"
        )
    program = "; ".join(parts)
    assert check(program + "; HALT") is None
    assert check(program + "; LOAD r7") == "ReadUnsetRegister: register r7 read at byte 0x1130 before being written"


@pytest.mark.parametrize("n, message", [(120, "expected int, got conflicting types"), (121, "before being written")])
def test_long_acyclic_settling_is_exact(n, message):
    # A chain of n blocks runs from high offsets to low ones, so the work list
    # learns one link per pass; every link also jumps to .0, whose r1 flips
    # with each pass. Without a cycle the fixpoint settles, and the read after
    # .0 must see the settled join: conflicting for even n, int for odd n (then
    # the write check reports the drops).
    def write(k):
        if k == 2 or (k > 2 and k % 2):
            return "VEC r1" if k == 2 else "DROP r1"
        return "PUSH 1\nSTOW r1"

    lines = ["JUMP .1", ".0:", "PUSH 1", f"JUMPI .{n + 1}", f".{n + 1}:", "LOAD r1", "POP", "HALT"]
    for k in range(n, 0, -1):
        lines += [f".{k}:", write(k), "PUSH 1", "JUMPI .0", f"JUMP .{k + 1}" if k < n else "HALT"]
    with pytest.raises(ValueError) as e:
        verify_source("\n".join(lines))
    assert message in str(e.value)


@pytest.mark.parametrize(
    "data, message",
    [
        (b"", "decode error: TruncatedHeader"),
        (b"TNBD" + bytes(11), "decode error: BadMagic"),
        (b"DUVO\x02" + bytes(10), "decode error: UnsupportedVersion { found: 2, expected: 1 }"),
        (make_container(b"\x10")[:-1], "decode error: LengthMismatch { expected: 1, got: 0 }"),
        (make_container(b"\xff")[:11] + bytes(4) + b"\xff", "decode error: ChecksumMismatch { expected: 0, got: 4278190080 }"),
    ],
)
def test_decode_errors(data, message):
    with pytest.raises(ValueError) as e:
        verify(data)
    assert str(e.value) == message
    assert e.value.args == (message,)


def test_empty_program_and_argument_forms():
    empty = b"DUVO\x01" + bytes(10)
    assert verify(empty) is None
    assert verify(bytecode=empty) is None

    class Bytes(bytes):
        pass

    assert verify(Bytes(empty)) is None
    assert verify_source(source="HALT") is None


@pytest.mark.parametrize(
    "call, kind, note",
    [
        (lambda: verify(bytearray(make_container(b""))), TypeError, "bytecode"),
        (lambda: verify(memoryview(make_container(b""))), TypeError, "bytecode"),
        (lambda: verify("HALT"), TypeError, "bytecode"),
        (lambda: verify_source(b"HALT"), TypeError, "source"),
        (lambda: verify_source("\ud800"), UnicodeEncodeError, "source"),
        (lambda: verify(), TypeError, None),
        (lambda: verify(b"", b""), TypeError, None),
        (lambda: verify(code=b""), TypeError, None),
        (lambda: verify(b"", bytecode=b""), TypeError, None),
        (lambda: verify_source(), TypeError, None),
        (lambda: verify_source("HALT", "HALT"), TypeError, None),
    ],
)
def test_argument_errors(call, kind, note):
    with pytest.raises(Exception) as e:
        call()
    assert type(e.value) is kind
    if note is not None:
        assert f"while processing '{note}'" in getattr(e.value, "__notes__", [])


@pytest.mark.parametrize(
    "source",
    [
        "HALT",
        "PUSH 1\nJUMPI .0\nPUSH 5\nSTOW r3\n.0: LOAD r3\nHALT",
        "PUSH 0\nPUSH 3\nRANGE\nPUSH 1\nNEXT\nHALT",
        "PUSH 1\nBQMX r7\nLOAD r7",
        "POP",
        "PUSH 0\nINPUT r0\nLOAD r0\nPUSH 0\nOUTPUT r0\nHALT",
    ],
)
def test_verify_source_agrees_with_verify_of_assembled_bytes(source):
    def outcome(f, arg):
        try:
            return f(arg)
        except ValueError as e:
            return str(e)

    assert outcome(verify_source, source) == outcome(verify, assemble_source(source))


def test_verify_source_messages():
    with pytest.raises(ValueError) as e:
        verify_source("LOAD r0")
    assert str(e.value) == "ReadUnsetRegister: register r0 read at byte 0x0000 before being written"
    # Assembly and parse failures carry the assembler's own text, unprefixed.
    for bad in ["FROB r1", "PUSH", "LOAD r0 r1 r2 r3 r4 r5 r6 r7 r8 r9 r10", "PUSH @", "JUMP .4"]:
        with pytest.raises(ValueError) as asm:
            assemble_source(bad)
        with pytest.raises(ValueError) as ver:
            verify_source(bad)
        assert str(ver.value) == str(asm.value)
        assert not str(ver.value).startswith("decode error: ")
        assert str(ver.value).split(": ")[0] not in VARIANTS


VARIANTS = {
    "UndefinedJumpTarget", "NoActiveLoop", "UnmatchedLoop", "TruncatedInstruction", "BadOpcode",
    "ReadUnsetRegister", "RegisterTypeMismatch", "StackUnderflow", "StackOverflowRisk",
    "LoopStackImbalance", "StackDepthMismatch",
}


def test_docstrings_and_signatures():
    assert verify.__text_signature__ == "(bytecode)"
    assert verify_source.__text_signature__ == "(source)"
    assert verify.__doc__ == (
        "Run the default bytecode verifier over pre-assembled bytecode bytes.\n\n"
        "Decodes *bytecode* into a [`Program`] and runs all verification phases\n"
        "(structural, jump-target, loop-nesting, register type-state, stack depth).\n\n"
        "# Errors\n\n"
        "Raises ``ValueError`` if the bytecode cannot be decoded, or on the first\n"
        "violation found.  The message starts with the variant name for\n"
        'programmatic dispatch: ``"<Variant>: <description>"``.'
    )
    assert verify_source.__doc__ == (
        "Assemble `.vuvid` source and run the default bytecode verifier.\n\n"
        "Equivalent to assembling with ``darud.asm.assemble_source`` and then\n"
        "calling :func:`verify`, but in a single round-trip.\n\n"
        "# Errors\n\n"
        "Raises ``ValueError`` on assembly failure or any verification violation."
    )
