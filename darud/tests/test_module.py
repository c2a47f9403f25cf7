import subprocess
import sys

import pytest

import darud


def test_module_tree():
    assert darud.__all__ == ["asm", "vm", "verifier"]
    for name in darud.__all__:
        sub = getattr(darud, name)
        assert sub.__name__ == "darud." + name
        assert sys.modules["darud." + name] is sub
    assert darud.vm.DEFAULT_STEP_LIMIT == 10000000
    assert darud.vm.DEFAULT_MEMORY_LIMIT == 1073741824
    assert "sys.modules" in darud.__doc__


def test_from_import_of_submodule_member_in_fresh_interpreter():
    code = "from darud.asm import instruction_count; import sys; print('darud.vm' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "True"


class TestInstructionCount:
    def test_counts_instructions_and_undecodable_bytes(self, container):
        from darud.asm import instruction_count

        assert instruction_count(container(b"")) == 0
        assert instruction_count(container(bytes([0x11, 2, 0x11, 3, 0x20, 0xFF]))) == 4
        assert instruction_count(container(b"\xee")) == 1
        assert instruction_count(container(b"\x0d\x10")) == 2
        assert instruction_count(container(b"\x11")) == 1
        assert instruction_count(bytecode=container(b"\x10")) == 1

    def test_accepts_the_legacy_magic_and_bytes_subclasses(self, container):
        from darud.asm import instruction_count

        class B(bytes):
            pass

        legacy = bytes.fromhex("544E42430100000000000000000000")
        assert instruction_count(legacy) == 0
        assert instruction_count(B(container(b"\x10\x10"))) == 2

    @pytest.mark.parametrize(
        "data, message",
        [
            (b"", "decode error: TruncatedHeader"),
            (b"x" * 14, "decode error: TruncatedHeader"),
            (b"TNBD\x01" + bytes(10), "decode error: BadMagic"),
            (b"DUVO\x02" + bytes(10), "decode error: UnsupportedVersion { found: 2, expected: 1 }"),
            (b"DUVO\x01\x00\x00\x00\x00\x00\x0a" + bytes(4) + bytes(9), "decode error: LengthMismatch { expected: 10, got: 9 }"),
            (b"DUVO\x01\x00\x00\x00\x00\x00\x01" + bytes(4) + b"\xff", "decode error: ChecksumMismatch { expected: 0, got: 4278190080 }"),
        ],
    )
    def test_decode_errors(self, data, message):
        from darud.asm import instruction_count

        with pytest.raises(ValueError) as exc:
            instruction_count(data)
        assert str(exc.value) == message

    @pytest.mark.parametrize("bad", [bytearray(b"DUVO"), memoryview(b"DUVO"), "DUVO", 5, None])
    def test_refuses_non_bytes_with_note(self, bad):
        from darud.asm import instruction_count

        with pytest.raises(TypeError) as exc:
            instruction_count(bad)
        assert exc.value.__notes__ == ["while processing 'bytecode'"]

    def test_argument_errors(self, container):
        from darud.asm import instruction_count

        assert instruction_count.__text_signature__ == "(bytecode)"
        assert instruction_count.__doc__.startswith("Count decoded instructions")
        for args, kwargs in [((), {}), ((b"", b""), {}), ((), {"code": b""}), ((b"",), {"bytecode": b""})]:
            with pytest.raises(TypeError):
                instruction_count(*args, **kwargs)
