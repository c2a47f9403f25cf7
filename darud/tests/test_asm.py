import pytest

from darud.asm import assemble_source, disassemble, parse_vuvid


def instrs(source):
    return parse_vuvid(source)["instructions"]


def code_of(source):
    return b"".join(bytes([op]) + ops for op, ops, _ in instrs(source))


def error_of(source):
    with pytest.raises(ValueError) as info:
        parse_vuvid(source)
    with pytest.raises(ValueError) as again:
        assemble_source(source)
    assert str(again.value) == str(info.value)
    return str(info.value)


class TestSyntax:
    @pytest.mark.parametrize(
        "source, expected",
        [
            ("HALT x", "EOI or operand"),
            ("5", "program"),
            ("HALT\n5", "EOI, label_id, or mnemonic"),
            ("JUMP .", "EOI or operand"),
            ("PUSH 0X1F", "EOI or operand"),
            ("LOAD R1", "EOI or operand"),
            ("PUSH -", "EOI or operand"),
            (".0: .1:", "EOI or mnemonic"),
            ("HALT\n.0: .1:", "EOI or mnemonic"),
            (".5 x", "program"),
            ("HALT\n.5 x", "EOI, mnemonic, or label_def"),
            ("HALT\n.5", "EOI, mnemonic, or label_def"),
            ("HALT\rHALT", "EOI or operand"),
            ("\ufeffHALT", "program"),
            ("\x0c", "program"),
            ("HALT\n\x0c", "EOI, label_id, or mnemonic"),
            ("HALT é", "EOI or operand"),
            ("HALT\nHALT:", "EOI or operand"),
            (".1: HALT .", "EOI or operand"),
            ("HALT ; ok\n  LOAD r1 r2 ,", "EOI or operand"),
            ("HALT\n\n.3: ;c\n  _x", "EOI, label_id, or mnemonic"),
        ],
    )
    def test_expected_lists(self, source, expected):
        assert error_of(source) == "parsing error: expected " + expected

    def test_syntax_error_anywhere_wins_over_conversion_and_assembly_errors(self):
        assert error_of("LOAD r999\nFOO\nHALT x") == "parsing error: expected EOI or operand"

    @pytest.mark.parametrize(
        "source, items",
        [
            ("", []),
            ("\n  \n; only a comment\n\t;another\n", []),
            ("halt\nHalt\nHALT", [(255, b"", 0), (255, b"", 1), (255, b"", 2)]),
            ("PUSH-1", [(0x11, b"\xff", 0)]),
            ("PUSHC\t+0x7f", [(0x11, b"\x7f", 0)]),
            ("LOAD r1234", None),  # register r123 then integer 4: an operand count error
            ("SLACK r1r2", [(0x54, b"\x01\x02", 0)]),
            ("loAD r007 ; é ✓ \r not a line break", [(0x0A, b"\x07", 0)]),
            ("NOP\r\nNOP\r\n", [(0xF0, b"", 0), (0xF0, b"", 1)]),
            ("  .3 :  ; c\n JUMP .3", [(0x00, b"", 0), (0x01, b"\x00", 1)]),
            ("NOP;x\nNOP", [(0xF0, b"", 0), (0xF0, b"", 1)]),
        ],
    )
    def test_accepted_forms(self, source, items):
        if items is None:
            assert error_of(source) == "'LOAD' expects 1 operand(s), got 2"
        else:
            assert instrs(source) == items

    def test_mnemonic_swallows_letters_and_digits(self):
        assert error_of("ADDr1") == "unknown mnemonic `ADDR1`"
        assert error_of("r1") == "unknown mnemonic `R1`"
        assert error_of("load r1.2") == "'LOAD' expects 1 operand(s), got 2"


class TestLiterals:
    @pytest.mark.parametrize(
        "source, message",
        [
            ("PUSH 9223372036854775808", "integer literal '9223372036854775808' overflows i64"),
            ("PUSH +0x8000000000000000", "integer literal '+0x8000000000000000' overflows i64"),
            ("PUSH 0xFFFFFFFFFFFFFFFF", "integer literal '0xFFFFFFFFFFFFFFFF' overflows i64"),
            ("PUSH -9223372036854775809", "integer literal '-9223372036854775809' underflows i64"),
            ("PUSH -0x8000000000000001", "integer literal '-0x8000000000000001' underflows i64"),
            ("PUSH 18446744073709551616", "invalid integer literal '18446744073709551616'"),
            ("PUSH -0x10000000000000000", "invalid integer literal '-0x10000000000000000'"),
            ("LOAD r256", "register index 256 is out of range [0, 255]"),
            ("LOAD r999", "register index 999 is out of range [0, 255]"),
            ("JUMP .65536", "label index '.65536' is not a valid u16"),
            (".99999999999999999999999:", "label index '.99999999999999999999999' is not a valid u16"),
            # The first bad literal in source order wins, and conversion wins over assembly.
            ("FOO\nLOAD r300 .70000", "register index 300 is out of range [0, 255]"),
        ],
    )
    def test_conversion_errors(self, source, message):
        assert error_of(source) == message

    @pytest.mark.parametrize(
        "literal, value",
        [
            ("0x1F", 31), ("+31", 31), ("31", 31), ("-0", 0), ("0x00000000000000000001", 1),
            ("-0x8000000000000000", -(2**63)), ("9223372036854775807", 2**63 - 1), ("-128", -128),
        ],
    )
    def test_integer_values(self, literal, value):
        (op, ops, _), = instrs("PUSH " + literal)
        assert op == 0x10 + len(ops)
        assert int.from_bytes(ops, "big", signed=True) == value

    def test_register_and_label_bounds(self):
        assert instrs("LOAD r255") == [(0x0A, b"\xff", 0)]
        assert instrs("JUMP2 .65535") == [(0x03, b"\xff\xff", 0)]


class TestAssembly:
    @pytest.mark.parametrize(
        "source, message",
        [
            ("foo", "unknown mnemonic `FOO`"),
            ("ADD r1", "'ADD' expects 0 operand(s), got 1"),
            ("LOAD", "'LOAD' expects 1 operand(s), got 0"),
            ("LOAD 5", "operand 'reg' of 'LOAD' must be a register (e.g. r0)"),
            ("JUMP1 .300", "operand 'label' of 'JUMP1' must be a u8 label reference (id < 256, e.g. .0)"),
            ("JUMPI1 r1", "operand 'label' of 'JUMPI1' must be a label reference (e.g. .0)"),
            ("JUMP2 5", "operand 'label' of 'JUMP2' must be a label reference (e.g. .0)"),
            ("PUSH r1", "operand 'imm' of 'PUSH' must be a integer literal"),
            ("pushc .1", "operand 'imm' of 'PUSHC' must be a integer literal"),
            ("PUSH", "'PUSH' expects 1 operand(s), got 0"),
            ("JUMP .1 .2", "'JUMP' expects 1 operand(s), got 2"),
            ("JUMPI 3", "operand 'label' of 'JUMPI' must be a label reference (e.g. .0)"),
            ("TARGET .1 .2", "'TARGET' expects 1 operand(s), got 2"),
            ("TARGET r1", "operand 'label' of 'TARGET' must be a label reference (e.g. .0)"),
            ("PUSH1 5", "unknown mnemonic `PUSH1`"),
            ("PUSH8 r1", "unknown mnemonic `PUSH8`"),
            ("PUSH1", "'PUSH1' expects 1 operand(s), got 0"),
            ("PUSH4 1 2", "'PUSH4' expects 1 operand(s), got 2"),
            ("REDUCE 1", "operand 'model' of 'REDUCE' must be a register (e.g. r0)"),
            ("SLACK r1 .2", "operand 'coeffs' of 'SLACK' must be a register (e.g. r0)"),
            ("ATLEAST r1 7", "operand 'indices' of 'ATLEAST' must be a register (e.g. r0)"),
            ("ENERGY r0 -1", "operand 'sample' of 'ENERGY' must be a register (e.g. r0)"),
            ("EQUALITY r0 r1 .1", "operand 'coeffs' of 'EQUALITY' must be a register (e.g. r0)"),
            ("ATLEASTW r0 1 r2", "operand 'indices' of 'ATLEASTW' must be a register (e.g. r0)"),
            ("EQUALITY r0 r1", "'EQUALITY' expects 3 operand(s), got 2"),
            ("JUMP .4", "undefined label '.4'"),
            (".1:\nJUMP .1\nJUMPI .4\n.2:", "undefined label '.4'"),
            (".2:\n.2:", "label '.2' is defined more than once"),
            ("TARGET .5\n.5:", "label '.5' is defined more than once"),
            (".5:\nTARGET .5", "label '.5' is defined more than once"),
            ("HALT\n.3:", "label '.3' is defined but never used"),
            (".0:\n.9:\nJUMP .0", "label '.9' is defined but never used"),
            # Item order decides; count before kind within an item.
            ("LOAD 5\nfoo", "operand 'reg' of 'LOAD' must be a register (e.g. r0)"),
            ("JUMP .7\n.1:\n.1:", "label '.1' is defined more than once"),
            ("ADD .1 .2", "'ADD' expects 0 operand(s), got 2"),
        ],
    )
    def test_errors(self, source, message):
        assert error_of(source) == message

    def test_unused_label_at_offset_zero_is_allowed(self):
        assert parse_vuvid(".0:\nHALT") == {"instructions": [(0, b"", 0), (255, b"", 1)], "jump_targets": {0: 0}}

    @pytest.mark.parametrize(
        "source, code",
        [
            ("JUMP .9\n.9:\nHALT", b"\x01\x00\x00\xff"),
            (".40:\n.3:\nJUMP .3\nJUMP .40", b"\x00\x00\x01\x01\x01\x00"),
            ("TARGET .5\nJUMPI .5", b"\x00\x02\x00"),
            ("JUMP1 .3\nJUMPI2 .300\nJUMPI1 .255", b"\x01\x03\x04\x01\x2c\x02\xff"),
            ("TARGET\nTARGET", b"\x00\x00"),
            ("PUSH 0\nPUSHC -129\npush 300", b"\x11\x00\x12\xff\x7f\x12\x01\x2c"),
            ("EQUALITY r1 r2 r3\nSLACK r4 r5\nENERGY r6 r7", b"\x74\x01\x02\x03\x54\x04\x05\x7f\x06\x07"),
        ],
    )
    def test_encodings(self, source, code):
        assert code_of(source) == code

    @pytest.mark.parametrize(
        "operands, mnemonics",
        [
            ("", "TARGET NEXT RANGE POP SCLR SWAP COPY ADD SUB MUL DIV MOD SQR ABS NEG MIN MAX INC DEC BITLEN EQ LT "
                 "GT LTE GTE NOT AND OR XOR BAND BOR BXOR BNOT SHL SHR IDXGRID IDXTRIU NOP HALT"),
            ("r9", "LIDX LVAL ITER LOAD STOW DROP INPUT OUTPUT BQMX SQMX TNMX BSMX SSMX XSMX VEC VECI VECX VECPUSH "
                   "VECGET VECSET VECLEN GETLINE SETLINE ADDLINE GETQUAD SETQUAD ADDQUAD RESIZE ROWFIND COLFIND "
                   "ROWSUM COLSUM ONEHOTR ONEHOTC EXCLUDE IMPLIES REDUCE"),
            ("r1 r2", "SLACK ATLEAST ENERGY"),
            ("r1 r2 r3", "EQUALITY ATLEASTW"),
            (".7", "JUMP1 JUMPI1 JUMP2 JUMPI2"),
        ],
    )
    def test_every_table_mnemonic_round_trips_through_the_listing(self, operands, mnemonics, container):
        for m in mnemonics.split():
            listing = disassemble(assemble_source(f"{m.lower()} {operands}"))
            body = listing[len("  0x0000:  "):].removeprefix(".0:  ").rstrip("\n")
            assert body.split(None, 1)[0].startswith(m), m
            assert listing.count("\n") == 1, m


class TestParseVuvid:
    def test_dict_shape(self):
        d = parse_vuvid(".0:\nJUMP .0")
        assert list(d) == ["instructions", "jump_targets"]
        assert d == {"instructions": [(0, b"", 0), (1, b"\x00", 1)], "jump_targets": {0: 0}}
        assert parse_vuvid("PUSH 300") == {"instructions": [(18, b"\x01\x2c", 0)], "jump_targets": {}}
        assert parse_vuvid(source="") == {"instructions": [], "jump_targets": {}}

    def test_narrowing_keeps_wide_jumps_beyond_target_255(self):
        lines = [f".{n}:\nJUMPI .{n}" for n in range(300)] + ["JUMP .0", "JUMPI .299", "JUMP .255", "JUMPI .256"]
        d = parse_vuvid("\n".join(lines))
        # Targets 0..255 are followed by a narrowed jump (3 bytes a block), the rest by a wide one.
        starts = [3 * k if k < 256 else 768 + 4 * (k - 256) for k in range(300)]
        assert d["jump_targets"] == dict(enumerate(starts))
        assert d["instructions"][511] == (0x02, b"\xff", 766)
        assert d["instructions"][513] == (0x04, b"\x01\x00", 769)
        assert d["instructions"][-4:] == [
            (0x01, b"\x00", 944),
            (0x04, b"\x01\x2b", 946),
            (0x01, b"\xff", 949),
            (0x04, b"\x01\x00", 951),
        ]

    def test_targets_follow_narrowed_jumps(self):
        d = parse_vuvid("JUMP .2\nJUMP .1\n.1:\nJUMPI .2\n.2:\nHALT")
        assert d["instructions"] == [(1, b"\x01", 0), (1, b"\x00", 2), (0, b"", 4), (2, b"\x01", 5), (0, b"", 7), (255, b"", 8)]
        assert d["jump_targets"] == {0: 4, 1: 7}

    def test_assemble_source_writes_a_container(self, container):
        source = ".0:\nPUSH 1\nINPUT r1\nOUTPUT r1\nJUMP .0"
        assert assemble_source(source) == container(code_of(source), 1, 1)
        assert assemble_source("") == container(b"")


class TestArguments:
    @pytest.mark.parametrize("fn", [parse_vuvid, assemble_source])
    def test_source_must_be_str(self, fn):
        with pytest.raises(TypeError) as info:
            fn(5)
        assert "while processing 'source'" in getattr(info.value, "__notes__", [])
        with pytest.raises(TypeError):
            fn(b"HALT")
        with pytest.raises(UnicodeEncodeError):
            fn("HALT ; \ud800")
        with pytest.raises(TypeError):
            fn()
        with pytest.raises(TypeError):
            fn("HALT", "HALT")
        with pytest.raises(TypeError):
            fn(text="HALT")

        class S(str):
            pass

        assert fn(S("HALT")) == fn("HALT")

    def test_disassemble_takes_only_bytes(self, container):
        good = container(b"\xff")
        for bad in (bytearray(good), memoryview(good), "x", None):
            with pytest.raises(TypeError) as info:
                disassemble(bad)
            assert "while processing 'bytecode'" in getattr(info.value, "__notes__", [])
        assert disassemble(bytecode=good) == "  0x0000:  HALT    \n"

    def test_text_signatures(self):
        assert parse_vuvid.__text_signature__ == "(source)"
        assert assemble_source.__text_signature__ == "(source)"
        assert disassemble.__text_signature__ == "(bytecode)"
        assert parse_vuvid.__doc__ == (
            "Parse `.vuvid` source and return a dict consumable by\n`zeva_py.program.program_from_vuvid`.\n\n"
            "# Errors\n\nRaises `ValueError` on any parse or assembly failure; the message\n"
            "includes the offending line/column."
        )
        assert assemble_source.__doc__ == (
            "Assemble `.vuvid` source and return the raw wire-format bytes.\n\n"
            "# Errors\n\nRaises `ValueError` on any parse or assembly failure."
        )
        assert disassemble.__doc__ == (
            "Disassemble ZEVA bytecode into a human-readable listing.\n\n"
            "The listing format matches `tarnel dism`: one instruction per line\n"
            "with pc offsets and `.N` labels for jump targets. It is **not**\n"
            "round-trippable through [`parse_vuvid`] \u2014 use it for display only.\n\n"
            "# Errors\n\nRaises `ValueError` if `bytecode` is not a valid DUVO file, or on any\n"
            "write error (which should not occur as the underlying writer is an\nin-memory buffer)."
        )


class TestListing:
    def test_layout_with_labels(self, container):
        code = bytes([0x00, 0x11, 0xFF, 0x02, 0x00, 0x0A, 0x07, 0xEE])
        assert disassemble(container(code)) == (
            "  0x0000:  .0:  TARGET  \n"
            "  0x0001:       PUSH1   -1\n"
            "  0x0003:       JUMPI1  .0\n"
            "  0x0005:       LOAD    r7\n"
            "  0x0007:       .byte    0xee\n"
        )

    def test_operand_forms_without_labels(self, container):
        code = bytes.fromhex("74010203" "76fffe00" "54090a" "7f0102" "0301 2c" "040000" "18 8000000000000000" "12012c" "0d")
        assert disassemble(container(code)) == (
            "  0x0000:  EQUALITYr1, r2, r3\n"
            "  0x0004:  ATLEASTWr255, r254, r0\n"
            "  0x0008:  SLACK   r9, r10\n"
            "  0x000b:  ENERGY  r1, r2\n"
            "  0x000e:  JUMP2   .300\n"
            "  0x0011:  JUMPI2  .0\n"
            "  0x0014:  PUSH8   -9223372036854775808\n"
            "  0x001d:  PUSH2   300\n"
            "  0x0020:  .byte    0x0d\n"
        )

    def test_eleven_targets_widen_the_label_column(self, container):
        listing = disassemble(container(bytes(11) + b"\xf0"))
        lines = listing.splitlines()
        assert lines[0] == "  0x0000:  .0:   TARGET  "
        assert lines[10] == "  0x000a:  .10:  TARGET  "
        assert lines[11] == "  0x000b:        NOP     "

    def test_truncated_instruction_and_resynchronisation(self, container):
        assert disassemble(container(b"\x18\x0a\x10\xff")) == (
            "  0x0000:  .byte    0x18\n"
            "  0x0001:  LOAD    r16\n"
            "  0x0003:  HALT    \n"
        )

    def test_offsets_beyond_four_digits(self, container):
        code = b"\xf0" * 0x10000 + b"\x00\x01\x00"
        tail = disassemble(container(code)).splitlines()[-2:]
        assert tail == ["  0x10000:  .0:  TARGET  ", "  0x10001:       JUMP1   .0"]

    def test_empty_code_gives_empty_listing(self, container):
        assert disassemble(container(b"")) == ""

    @pytest.mark.parametrize(
        "data, message",
        [
            (b"", "DUVO header is truncated"),
            (b"TNBD\x01" + bytes(10), "not an DUVO file (wrong magic bytes)"),
            (b"DUVO\x02" + bytes(10), "unsupported DUVO version 2 (expected 1)"),
            (b"DUVO\x01\x00\x00\x00\x00\x00\x0a" + bytes(4) + bytes(11), "instruction stream length mismatch: header says 10 bytes, got 11"),
            (b"DUVO\x01\x00\x00\x00\x00\x00\x01" + bytes(4) + b"\xff", "CRC-32 mismatch: expected 0x00000000, computed 0xFF000000"),
        ],
    )
    def test_decode_errors_use_the_message_form(self, data, message):
        with pytest.raises(ValueError) as info:
            disassemble(data)
        assert str(info.value) == "decode error: " + message

    def test_listing_of_assembled_source(self):
        source = "JUMP .1\n.1:\nPUSH 2\nADD\nJUMPI .1\nHALT"
        assert disassemble(assemble_source(source)) == (
            "  0x0000:       JUMP1   .0\n"
            "  0x0002:  .0:  TARGET  \n"
            "  0x0003:       PUSH1   2\n"
            "  0x0005:       ADD     \n"
            "  0x0006:       JUMPI1  .0\n"
            "  0x0008:       HALT    \n"
        )


def test_example_program_assembles_and_runs():
    from pathlib import Path

    from darud.vm import Vm

    source = (Path(__file__).resolve().parents[2] / "examples" / "sum.vuvid").read_text()
    vm = Vm()
    vm.set_calldata([27])
    vm.set_output_slots(2)
    vm.run(assemble_source(source))
    assert vm.outputs() == [sum(i * i for i in range(1, 28)), 111]


@pytest.mark.host_memory
def test_instruction_count_out_of_memory_raises_memory_error():
    # Room for the container but not for the decoder's copy of its code: the
    # failed allocation must surface as MemoryError, not end the process.
    import subprocess
    import sys

    script = """
import resource, struct, zlib
from darud.asm import instruction_count
n = 64 << 20
data = b"DUVO" + bytes([1, 0, 0]) + struct.pack(">II", n, zlib.crc32(bytes(n))) + bytes(n)
size = int(open("/proc/self/status").read().split("VmSize:")[1].split()[0]) * 1024
resource.setrlimit(resource.RLIMIT_AS, (size + (16 << 20), resource.RLIM_INFINITY))
try:
    instruction_count(data)
except MemoryError:
    print("MemoryError")
"""
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert (out.returncode, out.stdout.strip()) == (0, "MemoryError")
