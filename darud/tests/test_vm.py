import pytest

from conftest import make_container
from darud.vm import TnmxModel, TnmxSample, Vm

MIN = -(2**63)
MAX = 2**63 - 1

OPS = {
    "TARGET": 0x00, "JUMP1": 0x01, "JUMPI1": 0x02, "JUMP2": 0x03, "JUMPI2": 0x04, "LIDX": 0x05, "LVAL": 0x06,
    "NEXT": 0x07, "RANGE": 0x08, "ITER": 0x09, "LOAD": 0x0A, "STOW": 0x0B, "DROP": 0x0C, "INPUT": 0x0E,
    "OUTPUT": 0x0F, "POP": 0x10, "SCLR": 0x1A, "SWAP": 0x1B, "COPY": 0x1C, "ADD": 0x20, "SUB": 0x21, "MUL": 0x22,
    "DIV": 0x23, "MOD": 0x24, "SQR": 0x25, "ABS": 0x26, "NEG": 0x27, "MIN": 0x28, "MAX": 0x29, "INC": 0x2A,
    "DEC": 0x2B, "BITLEN": 0x2C, "EQ": 0x30, "LT": 0x31, "GT": 0x32, "LTE": 0x33, "GTE": 0x34, "NOT": 0x36,
    "AND": 0x37, "OR": 0x38, "XOR": 0x39, "BAND": 0x3A, "BOR": 0x3B, "BXOR": 0x3C, "BNOT": 0x3D, "SHL": 0x3E,
    "SHR": 0x3F, "VEC": 0x4A, "VECI": 0x4B, "VECX": 0x4C, "VECPUSH": 0x50, "VECGET": 0x51, "VECSET": 0x52,
    "VECLEN": 0x53, "NOP": 0xF0, "HALT": 0xFF,
}


def asm(*lines: str) -> bytes:
    """Instruction bytes for lines like "PUSH -7", "PUSH2 5", "LOAD r3", "JUMP2 258"."""
    out = bytearray()
    for line in lines:
        name, *args = line.split()
        if name.startswith("PUSH"):
            v = int(args[0], 0)
            n = int(name[4:]) if name != "PUSH" else next(n for n in range(1, 9) if -(2 ** (8 * n - 1)) <= v < 2 ** (8 * n - 1))
            out += bytes([0x10 + n]) + v.to_bytes(n, "big", signed=True)
        else:
            out.append(OPS[name])
            for a in args:
                out += int(a).to_bytes(2, "big") if name in ("JUMP2", "JUMPI2") else bytes([int(a.lstrip("r"))])
    return bytes(out)


def run(vm: Vm, *lines: str):
    """Runs the lines; returns None on success or the RuntimeError's message."""
    try:
        vm.run(make_container(asm(*lines)))
    except RuntimeError as e:
        return str(e)
    return None


def run_code(vm: Vm, code: bytes):
    try:
        vm.run(make_container(code))
    except RuntimeError as e:
        return str(e)
    return None


# ---- machine lifecycle --------------------------------------------------------------------


def test_new_machine_is_empty():
    vm = Vm()
    assert (vm.outputs(), vm.stack(), vm.steps(), vm.instructions(), vm.memory_used()) == ([], [], 0, 0, 0)
    assert run(vm, "LOAD r255") == "UnsetRegister { pos: 0, reg: 255 }"
    assert run(vm, "PUSH 0", "INPUT r0") == "CallDataIndex { index: 0, len: 0 }"
    vm.set_output_slots(3)
    assert vm.outputs() == [None, None, None]
    vm.set_output_slots(0)
    assert vm.outputs() == []


def test_state_carries_across_runs_and_counters_restart():
    vm = Vm()
    vm.set_output_slots(1)
    assert run(vm, "PUSH 4", "STOW r1", "PUSH 7") is None
    assert run(vm, "PUSH 7") is None
    assert vm.stack() == [7, 7]
    assert (vm.steps(), vm.instructions()) == (1, 1)
    assert run(vm, "LOAD r1", "PUSH 0", "OUTPUT r1") is None
    assert vm.outputs() == [4]
    assert vm.stack() == [7, 7, 4]


def test_reset_clears_everything_but_the_budgets():
    vm = Vm()
    vm.set_calldata([1])
    vm.set_output_slots(1)
    vm.set_step_limit(4)
    assert run(vm, "PUSH 0", "INPUT r0", "PUSH 0", "OUTPUT r0") is None
    assert run(vm, "PUSH 0", "PUSH 5", "RANGE") is None  # leaves an open loop
    vm.reset()
    assert (vm.outputs(), vm.stack(), vm.steps(), vm.instructions(), vm.memory_used()) == ([], [], 0, 0, 0)
    assert run(vm, "LOAD r0") == "UnsetRegister { pos: 0, reg: 0 }"
    assert run(vm, "NEXT") == "NoActiveLoop { pos: 0 }"
    assert run(vm, "PUSH 0", "INPUT r0") == "CallDataIndex { index: 0, len: 0 }"
    assert run(vm, "NOP", "NOP", "NOP", "NOP", "NOP") == "StepLimitExceeded { pos: None, requested: 1, used: 4, limit: 4 }"


# ---- run loop, counters and the step budget ---------------------------------------------


@pytest.mark.parametrize(
    "code, steps, instructions",
    [
        (b"", 0, 0),
        (bytes.fromhex("1100110308050007FF"), 10, 10),  # three passes
        (bytes.fromhex("1105110008050007FF"), 6, 4),  # zero passes: LIDX and NEXT skipped but charged
        (asm("PUSH 1", "HALT", "PUSH 2"), 2, 2),
    ],
)
def test_counters(code, steps, instructions):
    vm = Vm()
    assert run_code(vm, code) is None
    assert (vm.steps(), vm.instructions()) == (steps, instructions)


def test_loop_runs_body_per_value_and_skip_leaves_register_unset():
    vm = Vm()
    assert run_code(vm, bytes.fromhex("1100110308050007FF")) is None
    assert run(vm, "LOAD r0") is None
    assert vm.stack() == [2]
    vm = Vm()
    assert run_code(vm, bytes.fromhex("1105110008050007FF")) is None
    assert run(vm, "LOAD r0") == "UnsetRegister { pos: 0, reg: 0 }"


def test_step_limit_is_inclusive_and_failure_keeps_progress():
    prog = ("PUSH 1", "PUSH 2", "ADD", "HALT")
    vm = Vm()
    vm.set_step_limit(4)
    assert run(vm, *prog) is None
    vm = Vm()
    vm.set_step_limit(3)
    assert run(vm, *prog) == "StepLimitExceeded { pos: None, requested: 1, used: 3, limit: 3 }"
    assert (vm.stack(), vm.steps(), vm.instructions()) == ([3], 3, 3)
    vm = Vm()
    vm.set_step_limit(0)
    assert run(vm, "NOP") == "StepLimitExceeded { pos: None, requested: 1, used: 0, limit: 0 }"
    assert (vm.steps(), vm.instructions()) == (0, 0)


def test_unlimited_steps_and_restoring_a_limit():
    vm = Vm()
    vm.set_step_limit(2)
    vm.set_unlimited_steps()
    assert run(vm, "NOP", "NOP", "NOP") is None
    vm.set_step_limit(2)
    assert run(vm, "NOP", "NOP", "NOP") == "StepLimitExceeded { pos: None, requested: 1, used: 2, limit: 2 }"


@pytest.mark.parametrize(
    "code, error, steps, instructions",
    [
        (asm("PUSH 1", "PUSH 2") + b"\x0d", "BadOpcode { pos: 4, byte: 13 }", 3, 3),
        (asm("PUSH 1") + b"\x12\x00", "TruncatedInstruction { pos: 2 }", 2, 2),
        (b"\xee", "BadOpcode { pos: 0, byte: 238 }", 1, 1),
        # inside a skipped body the bad byte is still reported where it sits
        (asm("PUSH 0", "PUSH 0", "RANGE") + b"\x0d", "BadOpcode { pos: 5, byte: 13 }", 4, 3),
    ],
)
def test_undecodable_bytes_fail_when_reached_after_being_charged(code, error, steps, instructions):
    vm = Vm()
    assert run_code(vm, code) == error
    assert (vm.steps(), vm.instructions()) == (steps, instructions)


# ---- scalar opcodes -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "lines, stack",
    [
        (("PUSH 1", "PUSH 2", "LT"), [1]),
        (("PUSH 1", "PUSH 2", "SUB"), [-1]),
        (("PUSH 1", "PUSH 2", "GT"), [0]),
        (("PUSH 2", "PUSH 2", "LTE", "PUSH 3", "PUSH 2", "GTE", "PUSH 3", "PUSH 4", "EQ"), [1, 1, 0]),
        (("PUSH -7", "PUSH 2", "DIV", "PUSH -7", "PUSH 2", "MOD"), [-4, 1]),
        (("PUSH 7", "PUSH -2", "DIV", "PUSH 7", "PUSH -2", "MOD"), [-4, -1]),
        (("PUSH 6", "PUSH -3", "DIV", "PUSH 6", "PUSH -3", "MOD"), [-2, 0]),
        ((f"PUSH {MIN}", "PUSH -1", "MOD"), [0]),
        (("PUSH 3037000499", "SQR"), [9223372030926249001]),
        (("PUSH -5", "ABS", "PUSH 5", "NEG", "PUSH 41", "INC", "PUSH 0", "DEC"), [5, -5, 42, -1]),
        (("PUSH 3", "PUSH -4", "MIN", "PUSH 3", "PUSH -4", "MAX"), [-4, 3]),
        (("PUSH 0", "BITLEN", "PUSH -1", "BITLEN", "PUSH 1", "BITLEN", "PUSH 256", "BITLEN"), [0, 0, 1, 9]),
        ((f"PUSH {MAX}", "BITLEN", "PUSH 255", "BITLEN"), [63, 8]),
        (("PUSH 2", "PUSH 3", "AND", "PUSH 5", "PUSH 7", "XOR", "PUSH 5", "PUSH 0", "XOR"), [1, 0, 1]),
        (("PUSH 5", "NOT", "PUSH 0", "NOT", "PUSH 0", "PUSH 0", "OR", "PUSH -3", "PUSH 0", "OR"), [0, 1, 0, 1]),
        (("PUSH 12", "PUSH 10", "BAND", "PUSH 12", "PUSH 10", "BOR", "PUSH 12", "PUSH 10", "BXOR", "PUSH 0", "BNOT"), [8, 14, 6, -1]),
        (("PUSH 1", "PUSH 62", "SHL", "PUSH -1", "PUSH 63", "SHL"), [2**62, MIN]),
        (("PUSH -8", "PUSH 1", "SHR", "PUSH -5", "PUSH 63", "SHR", "PUSH 5", "PUSH 0", "SHR"), [-4, -1, 5]),
        (("PUSH 1", "PUSH 2", "SWAP", "COPY"), [2, 1, 1]),
        (("PUSH 1", "PUSH 2", "POP", "PUSH 3", "SCLR", "SCLR"), []),
        (("PUSH2 0x80", "PUSH2 -32768", "PUSH3 -2", "PUSH1 127", f"PUSH8 {MIN}", f"PUSH {MAX}"),
         [128, -32768, -2, 127, MIN, MAX]),
    ],
)
def test_scalar_results(lines, stack):
    vm = Vm()
    assert run(vm, *lines) is None
    assert vm.stack() == stack


@pytest.mark.parametrize(
    "lines, error, stack",
    [
        (("PUSH 9", "ADD"), "StackUnderflow { pos: 2 }", []),
        (("PUSH 9", "SWAP"), "StackUnderflow { pos: 2 }", [9]),
        (("COPY",), "StackUnderflow { pos: 0 }", []),
        (("POP",), "StackUnderflow { pos: 0 }", []),
        (("NEG",), "StackUnderflow { pos: 0 }", []),
        (("PUSH 9", "PUSH 5", "PUSH 0", "DIV"), "DivisionByZero { pos: 6 }", [9]),
        (("PUSH 0", "PUSH 0", "MOD"), "DivisionByZero { pos: 4 }", []),
        ((f"PUSH {MIN}", "PUSH -1", "DIV"), "ArithmeticOverflow { pos: Some(11) }", []),
        (("PUSH 3037000500", "SQR"), "ArithmeticOverflow { pos: Some(6) }", []),
        ((f"PUSH {MIN}", "ABS"), "ArithmeticOverflow { pos: Some(9) }", []),
        ((f"PUSH {MIN}", "NEG"), "ArithmeticOverflow { pos: Some(9) }", []),
        ((f"PUSH {MIN}", "DEC"), "ArithmeticOverflow { pos: Some(9) }", []),
        ((f"PUSH {MAX}", "INC"), "ArithmeticOverflow { pos: Some(9) }", []),
        ((f"PUSH {MAX}", "PUSH 1", "ADD"), "ArithmeticOverflow { pos: Some(11) }", []),
        ((f"PUSH {MIN}", "PUSH 1", "SUB"), "ArithmeticOverflow { pos: Some(11) }", []),
        ((f"PUSH {2**62}", "PUSH 2", "MUL"), "ArithmeticOverflow { pos: Some(11) }", []),
        (("PUSH 1", "PUSH 63", "SHL"), "ArithmeticOverflow { pos: Some(4) }", []),
        (("PUSH -3", "PUSH 62", "SHL"), "ArithmeticOverflow { pos: Some(4) }", []),
        (("PUSH 1", "PUSH 64", "SHL"), "InvalidShift { pos: 4, amount: 64 }", []),
        (("PUSH 1", "PUSH -1", "SHL"), "InvalidShift { pos: 4, amount: -1 }", []),
        (("PUSH 1", "PUSH 64", "SHR"), "InvalidShift { pos: 4, amount: 64 }", []),
    ],
)
def test_scalar_failures(lines, error, stack):
    vm = Vm()
    assert run(vm, *lines) == error
    assert vm.stack() == stack


def fill_stack(vm: Vm):
    assert run(vm, "PUSH 0", "PUSH2 8192", "RANGE", "PUSH 1", "NEXT") is None
    assert len(vm.stack()) == 8192


@pytest.mark.parametrize(
    "lines, error",
    [
        (("PUSH 1",), "StackOverflow { pos: 0 }"),
        (("COPY",), "StackOverflow { pos: 0 }"),
        (("LOAD r0",), "StackOverflow { pos: 0 }"),
        (("VECLEN r1",), "StackOverflow { pos: 0 }"),
        (("ADD",), None),
    ],
)
def test_full_stack(lines, error):
    vm = Vm()
    assert run(vm, "PUSH 3", "STOW r0", "VEC r1") is None
    fill_stack(vm)
    assert run(vm, *lines) == error
    assert len(vm.stack()) == (8192 if error else 8191)


# ---- registers, calldata, output slots and vectors -------------------------------------------


@pytest.mark.parametrize(
    "lines, error",
    [
        (("LOAD r7",), "UnsetRegister { pos: 0, reg: 7 }"),
        (("PUSH 0", "VECGET r7"), 'RegisterType { reg: 7, expected: "vec<int>", got: "unset" }'),
        (("PUSH 0", "PUSH 1", "VECSET r7"), 'RegisterType { reg: 7, expected: "vec<int>", got: "unset" }'),
        (("VECLEN r7",), 'RegisterType { reg: 7, expected: "vec", got: "unset" }'),
        (("VEC r2", "LOAD r2"), 'RegisterType { reg: 2, expected: "int", got: "vec<int>" }'),
        (("VECX r2", "LOAD r2"), 'RegisterType { reg: 2, expected: "int", got: "vec<tnmx>" }'),
        (("PUSH 1", "STOW r2", "VECLEN r2"), 'RegisterType { reg: 2, expected: "vec", got: "int" }'),
        (("VECX r2", "PUSH 1", "VECPUSH r2"), 'RegisterType { reg: 2, expected: "vec<int>", got: "vec<tnmx>" }'),
        (("PUSH 1", "STOW r0", "DROP r0", "LOAD r0"), "UnsetRegister { pos: 6, reg: 0 }"),
        (("VEC r1", "PUSH 5", "VECPUSH r1", "PUSH 1", "VECGET r1"), "IndexOutOfBounds { pos: 8, index: 1, len: 1 }"),
        (("VEC r1", "PUSH -1", "VECGET r1"), "IndexOutOfBounds { pos: 4, index: -1, len: 0 }"),
        (("VEC r1", "PUSH 0", "PUSH 9", "VECSET r1"), "IndexOutOfBounds { pos: 6, index: 0, len: 0 }"),
        (("STOW r0",), "StackUnderflow { pos: 0 }"),
        (("VEC r1", "VECPUSH r1"), "StackUnderflow { pos: 2 }"),
        (("VEC r1", "PUSH 0", "VECSET r1"), "StackUnderflow { pos: 4 }"),
        (("PUSH -1", "INPUT r0"), "CallDataIndex { index: -1, len: 0 }"),
        (("OUTPUT r0",), "StackUnderflow { pos: 0 }"),
        (("PUSH 99", "OUTPUT r0"), "UnsetRegister { pos: 2, reg: 0 }"),  # before the slot check
        (("PUSH 1", "STOW r0", "PUSH 2", "OUTPUT r0"), "OutputIndex { index: 2, len: 2 }"),
        (("PUSH 1", "STOW r0", "PUSH -1", "OUTPUT r0"), "OutputIndex { index: -1, len: 2 }"),
    ],
)
def test_register_failures(lines, error):
    vm = Vm()
    vm.set_output_slots(2)
    assert run(vm, *lines) == error
    assert vm.outputs() == [None, None]


def test_vector_opcodes():
    vm = Vm()
    lines = [
        "PUSH 1", "STOW r0", "VEC r0",  # replaces an int
        "PUSH 10", "VECPUSH r0", "PUSH 20", "VECPUSH r0", "PUSH 30", "VECPUSH r0",
        "PUSH 1", "PUSH -5", "VECSET r0",
        "PUSH 1", "VECGET r0", "VECLEN r0", "VECX r1", "VECLEN r1", "VECI r1", "VECLEN r1",
    ]
    assert run(vm, *lines) is None
    assert vm.stack() == [-5, 3, 0, 0]
    assert vm.memory_used() == 48


def test_vecpush_pays_and_pops_before_the_kind_check():
    vm = Vm()
    assert run(vm, "PUSH 1", "STOW r0", "PUSH 9", "VECPUSH r0") == 'RegisterType { reg: 0, expected: "vec<int>", got: "int" }'
    assert (vm.stack(), vm.memory_used()) == ([], 16)


def test_input_output_copy_values_and_leave_sources_alone():
    vm = Vm()
    vm.set_calldata([[1, 2, 3], 7, None])
    vm.set_output_slots(3)
    prog = [
        "PUSH 0", "INPUT r0", "PUSH 0", "OUTPUT r0",  # vec: 48 bytes, 3 steps, twice
        "PUSH 0", "PUSH 4", "VECSET r0",  # the slot keeps its copy
        "PUSH 1", "OUTPUT r0",
        "PUSH 1", "INPUT r1", "PUSH 2", "OUTPUT r1",  # int: 8 bytes, twice
        "PUSH 2", "INPUT r1",  # unset slot: free, and r1 becomes unset
    ]
    assert run(vm, *prog) is None
    assert vm.outputs() == [[1, 2, 3], [4, 2, 3], 7]
    assert vm.memory_used() == 3 * 48 + 2 * 8
    assert (vm.instructions(), vm.steps()) == (15, 15 + 3 * 3)
    assert run(vm, "LOAD r1") == "UnsetRegister { pos: 0, reg: 1 }"
    assert run(vm, "PUSH 0", "INPUT r0", "PUSH 0", "VECGET r0") is None
    assert vm.stack() == [1]


def test_models_and_samples_pass_through_calldata_and_outputs():
    m = TnmxModel("integer", 5, rows=1, cols=5, k=3)
    m.set_linear(0, 4)
    m.set_linear(3, -2)
    m.set_quad(4, 1, 6)
    s = TnmxSample("spin", [1, -1, 1])
    vm = Vm()
    vm.set_calldata([m, s])
    vm.set_output_slots(3)
    assert run(vm, "PUSH 0", "INPUT r0", "PUSH 0", "OUTPUT r0", "PUSH 1", "INPUT r1", "PUSH 1", "OUTPUT r1") is None
    # model: 8*5 + 32*2 + 48*1 bytes and 13*3 steps per copy; sample: 8 bytes and 1 step per value
    assert vm.memory_used() == 2 * 152 + 2 * 24
    assert vm.steps() == 8 + 2 * 39 + 2 * 3
    out_m, out_s, _ = vm.outputs()
    assert isinstance(out_m, TnmxModel) and isinstance(out_s, TnmxSample)
    assert (out_m.domain, out_m.k, out_m.size, out_m.rows, out_m.cols) == ("integer", 3, 5, 1, 5)
    assert out_m.linear_items() == [(0, 4), (3, -2)]
    assert out_m.quadratic_items() == [((1, 4), 6)]
    assert (out_s.domain, out_s.values) == ("spin", [1, -1, 1])
    m.set_linear(0, 99)  # the machine holds its own copy
    out_m.set_linear(1, 5)
    assert vm.outputs()[0].linear_items() == [(0, 4), (3, -2)]
    assert run(vm, "PUSH 0", "INPUT r0", "LOAD r0") == 'RegisterType { reg: 0, expected: "int", got: "model" }'


def test_memory_limit_is_inclusive_and_a_failed_charge_changes_nothing():
    vm = Vm()
    vm.set_calldata([[1, 2, 3, 4]])  # 64 bytes, 4 steps
    vm.set_memory_limit(64)
    assert run(vm, "PUSH 0", "INPUT r0") is None
    assert vm.memory_used() == 64
    vm = Vm()
    vm.set_calldata([[1, 2, 3, 4]])
    vm.set_memory_limit(63)
    assert run(vm, "PUSH 0", "INPUT r0") == "MemoryLimitExceeded { pos: 2, requested: 64, used: 0, limit: 63 }"
    assert (vm.memory_used(), vm.steps()) == (0, 2)
    assert run(vm, "VECLEN r0") == 'RegisterType { reg: 0, expected: "vec", got: "unset" }'


def test_step_charge_of_a_copy_is_inclusive_and_memory_stays_charged():
    vm = Vm()
    vm.set_calldata([[1, 2, 3, 4]])
    vm.set_step_limit(6)
    assert run(vm, "PUSH 0", "INPUT r0") is None
    vm = Vm()
    vm.set_calldata([[1, 2, 3, 4]])
    vm.set_step_limit(5)
    assert run(vm, "PUSH 0", "INPUT r0") == "StepLimitExceeded { pos: Some(2), requested: 4, used: 2, limit: 5 }"
    assert (vm.memory_used(), vm.steps()) == (64, 2)


# ---- control flow and loops ------------------------------------------------------------------


@pytest.mark.parametrize("cond, stack, instructions", [(0, [1, 2], 5), (1, [2], 4), (-3, [2], 4)])
def test_conditional_jump_consumes_its_value(cond, stack, instructions):
    vm = Vm()
    assert run(vm, f"PUSH {cond}", "JUMPI1 0", "PUSH 1", "TARGET", "PUSH 2") is None
    assert (vm.stack(), vm.instructions(), vm.steps()) == (stack, instructions, instructions)


def test_backward_jumps_and_long_labels():
    vm = Vm()
    # the countdown's landing TARGET is executed and charged every time
    assert run(vm, "PUSH 3", "TARGET", "DEC", "COPY", "JUMPI2 0") is None
    assert (vm.stack(), vm.instructions()) == ([0], 1 + 3 * 4)


@pytest.mark.parametrize(
    "lines, error",
    [
        (("JUMP1 0",), "InvalidLabel { pos: 0, label: 0 }"),
        (("TARGET", "JUMP2 258"), "InvalidLabel { pos: 1, label: 258 }"),
        (("PUSH 1", "TARGET", "JUMPI1 1"), "InvalidLabel { pos: 3, label: 1 }"),
        (("JUMPI1 0",), "StackUnderflow { pos: 0 }"),
        (("NEXT",), "NoActiveLoop { pos: 0 }"),
        (("LIDX r0",), "NoActiveLoop { pos: 0 }"),
        (("LVAL r0",), "NoActiveLoop { pos: 0 }"),
        (("PUSH 5", "RANGE"), "StackUnderflow { pos: 2 }"),
        ((f"PUSH {MAX}", "PUSH 1", "RANGE"), "ArithmeticOverflow { pos: Some(11) }"),
        (("PUSH 0", "PUSH 0", "RANGE", "LIDX r0"), "UnmatchedLoop { pos: 4 }"),
        (("PUSH 0", "PUSH 0", "RANGE", "RANGE", "NEXT"), "UnmatchedLoop { pos: 4 }"),
        (("PUSH 0", "PUSH 1", "ITER r3"), "UnsetRegister { pos: 4, reg: 3 }"),
        (("PUSH 0", "STOW r3", "PUSH 0", "PUSH 1", "ITER r3"), 'RegisterType { reg: 3, expected: "vec", got: "int" }'),
        (("VEC r3", "PUSH 0", "PUSH 1", "ITER r3"), "IndexOutOfBounds { pos: 6, index: 1, len: 0 }"),
        (("VEC r3", "PUSH -1", "PUSH 0", "ITER r3"), "IndexOutOfBounds { pos: 6, index: -1, len: 0 }"),
        (("PUSH 0", "ITER r3"), "StackUnderflow { pos: 2 }"),
    ],
)
def test_control_failures(lines, error):
    assert run(Vm(), *lines) == error


def test_skipped_loops_pass_over_nested_loops_without_running_them():
    vm = Vm()
    lines = ["PUSH 0", "PUSH -2", "RANGE", "PUSH 0", "PUSH 5", "RANGE", "LIDX r0", "NEXT", "NEXT", "PUSH 7"]
    assert run(vm, *lines) is None
    assert (vm.stack(), vm.steps(), vm.instructions()) == ([7], 10, 4)


def test_nested_range_loops():
    vm = Vm()
    body = ["PUSH 0", "PUSH 2", "RANGE", "PUSH 10", "PUSH 2", "RANGE", "LIDX r0", "LOAD r0", "NEXT", "LVAL r1", "LOAD r1", "NEXT"]
    assert run(vm, *body) is None
    assert vm.stack() == [10, 11, 0, 10, 11, 1]


def test_iter_walks_its_own_copy_of_the_slice():
    vm = Vm()
    prog = [
        "VEC r0", "PUSH 10", "VECPUSH r0", "PUSH 20", "VECPUSH r0", "PUSH 30", "VECPUSH r0", "PUSH 40", "VECPUSH r0",
        "PUSH 1", "PUSH 3", "ITER r0",
        "LVAL r1", "LOAD r1", "LIDX r2", "LOAD r2", "DROP r0",
        "NEXT",
    ]
    assert run(vm, *prog) is None
    assert vm.stack() == [20, 1, 30, 2]
    # 4 pushes of 16 bytes, then the 2-element slice: 8 bytes and 1 step each
    assert vm.memory_used() == 64 + 16
    assert vm.steps() == vm.instructions() + 2


@pytest.mark.parametrize("start, end", [(3, 3), (9, 2), (-5, -5)])
def test_empty_iter_range_skips_whatever_the_vector(start, end):
    vm = Vm()
    assert run(vm, "VEC r0", f"PUSH {start}", f"PUSH {end}", "ITER r0", "LIDX r1", "NEXT", "PUSH 1") is None
    assert vm.stack() == [1]


def test_iter_over_whole_vector_charges_before_the_first_pass():
    vm = Vm()
    vm.set_calldata([[5, 6, 7, 8]])
    prog = ["PUSH 0", "INPUT r0", "PUSH 0", "PUSH 4", "ITER r0", "NEXT"]
    vm.set_memory_limit(64 + 32)
    assert run(vm, *prog) is None
    assert vm.memory_used() == 96
    assert vm.steps() == 9 + 4 + 4  # nine instructions, two copies of four
    vm.set_memory_limit(64 + 31)
    assert run(vm, *prog) == "MemoryLimitExceeded { pos: 8, requested: 32, used: 64, limit: 95 }"


def test_iter_bounds_on_a_vector_of_four():
    vm = Vm()
    vm.set_calldata([[1, 2, 3, 4]])
    assert run(vm, "PUSH 0", "INPUT r0", "PUSH 2", "PUSH 5", "ITER r0") == "IndexOutOfBounds { pos: 8, index: 5, len: 4 }"
    assert run(vm, "PUSH 5", "PUSH 6", "ITER r0") == "IndexOutOfBounds { pos: 4, index: 5, len: 4 }"


def test_iter_over_a_model_vector_with_no_models():
    vm = Vm()
    assert run(vm, "VECX r0", "PUSH 0", "PUSH 0", "ITER r0", "NEXT", "VECLEN r0") is None
    assert vm.stack() == [0]


def test_loop_stack_limit():
    vm = Vm()
    # each pass opens one more loop and jumps back before closing it
    assert run(vm, "TARGET", "PUSH 0", "PUSH 1", "RANGE", "JUMP1 0") == "LoopStackOverflow { pos: 5 }"
    assert vm.instructions() == 8192 * 5 + 4
    assert run(vm, "NEXT") is None  # the innermost frame is still there and closes


def test_open_loops_survive_into_the_next_run():
    vm = Vm()
    assert run(vm, "PUSH 0", "PUSH 3", "RANGE") is None  # body starts at offset 5
    assert run(vm, "LIDX r0", "LOAD r0", "NEXT") is None  # jumps to offset 5 = the end
    assert vm.stack() == [0]
    assert run(vm, "NEXT") == "BadJumpTarget { pos: 0, target: 5 }"


# ---- the Python surface -----------------------------------------------------------------------


class Index:
    def __init__(self, v, hook=None):
        self.v, self.hook = v, hook

    def __index__(self):
        if self.hook:
            self.hook()
        return self.v


class ItemsOnly:
    """Indexable but without a length."""

    def __getitem__(self, i):
        return 1


def read_calldata(vm: Vm, n: int):
    vm.set_output_slots(n)
    lines = []
    for i in range(n):
        lines += [f"PUSH {i}", "INPUT r0", f"PUSH {i}", "OUTPUT r0"]
    assert run(vm, *lines) is None
    return vm.outputs()


def test_set_calldata_conversions():
    vm = Vm()
    vm.set_calldata([5, [1, 2], (3,), b"\x07", True, Index(-4), range(2), [Index(9), False], MIN])
    assert read_calldata(vm, 9) == [5, [1, 2], [3], [7], 1, -4, [0, 1], [9, 0], MIN]
    vm.set_calldata([None])
    assert run(vm, "PUSH 0", "INPUT r0", "PUSH 0", "OUTPUT r0") == "UnsetRegister { pos: 6, reg: 0 }"


@pytest.mark.parametrize(
    "element, type_name",
    [(1.5, "float"), ("a", "str"), (2**63, "int"), (MIN - 1, "int"), ([1, "x"], "list"), ([2**63], "list"),
     ({1: 2}, "dict"), (object(), "object"), ([[1]], "list"), (ItemsOnly(), "ItemsOnly")],
)
def test_set_calldata_rejects_and_keeps_the_old_calldata(element, type_name):
    vm = Vm()
    vm.set_calldata([41])
    with pytest.raises(TypeError) as e:
        vm.set_calldata([1, element])
    assert str(e.value) == (
        f"unsupported calldata element type: {type_name}; expected int, list[int], TnmxModel, TnmxSample, or None"
    )
    assert read_calldata(vm, 1) == [41]


def test_set_calldata_stops_when_the_list_shrinks():
    data = [None, 1, 2]
    data[0] = Index(0, lambda: (data.pop(), data.pop()))
    vm = Vm()
    vm.set_calldata(data)
    assert read_calldata(vm, 1) == [0]
    assert run(vm, "PUSH 1", "INPUT r0") == "CallDataIndex { index: 1, len: 1 }"


@pytest.mark.parametrize(
    "call, exc, note",
    [
        (lambda vm: vm.set_calldata((1, 2)), TypeError, "data"),
        (lambda vm: vm.run(bytearray(make_container(b""))), TypeError, "bytecode"),
        (lambda vm: vm.run(memoryview(make_container(b""))), TypeError, "bytecode"),
        (lambda vm: vm.set_step_limit(-1), OverflowError, "limit"),
        (lambda vm: vm.set_step_limit(2**64), OverflowError, "limit"),
        (lambda vm: vm.set_step_limit("5"), TypeError, "limit"),
        (lambda vm: vm.set_memory_limit(1.0), TypeError, "bytes"),
        (lambda vm: vm.set_output_slots(-1), OverflowError, "n"),
    ],
)
def test_argument_conversion_errors(call, exc, note):
    with pytest.raises(exc) as e:
        call(Vm())
    assert e.value.__notes__ == [f"while processing '{note}'"]


@pytest.mark.parametrize(
    "call",
    [lambda: Vm(1), lambda: Vm(x=1), lambda: Vm().run(), lambda: Vm().run(b"", b""), lambda: Vm().run(code=b""),
     lambda: Vm().steps(1), lambda: Vm().set_output_slots(1, n=1)],
)
def test_argument_count_errors(call):
    with pytest.raises(TypeError):
        call()


def test_keywords_and_bytes_subclasses():
    class B(bytes):
        pass

    vm = Vm()
    vm.set_step_limit(limit=MAX)
    vm.set_memory_limit(bytes=2**64 - 1)
    vm.set_output_slots(n=Index(1))
    vm.set_calldata(data=[3])
    vm.run(bytecode=B(make_container(asm("PUSH 0", "INPUT r0", "PUSH 0", "OUTPUT r0"))))
    assert vm.outputs() == [3]


@pytest.mark.parametrize(
    "data, message",
    [
        (b"", "decode error: TruncatedHeader"),
        (b"DUVO\x02" + bytes(10), "decode error: UnsupportedVersion { found: 2, expected: 1 }"),
        (b"DUVO\x01\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\xff", "decode error: ChecksumMismatch { expected: 0, got: 4278190080 }"),
    ],
)
def test_decode_errors(data, message):
    vm = Vm()
    with pytest.raises(RuntimeError) as e:
        vm.run(data)
    assert str(e.value) == message


def test_results_are_fresh_objects():
    vm = Vm()
    vm.set_calldata([[1, 2]])
    vm.set_output_slots(2)
    assert run(vm, "PUSH 0", "INPUT r0", "PUSH 0", "OUTPUT r0", "VECX r1", "PUSH 1", "OUTPUT r1", "PUSH 5") is None
    out, stack = vm.outputs(), vm.stack()
    assert out == [[1, 2], []]
    out[0].append(3)
    stack.append(6)
    assert vm.outputs() == [[1, 2], []] and vm.outputs() is not vm.outputs()
    assert vm.stack() == [5]


@pytest.mark.host_memory
def test_huge_output_slot_requests_raise_memory_error():
    vm = Vm()
    vm.set_output_slots(1)
    with pytest.raises(MemoryError):
        vm.set_output_slots(2**63)
    with pytest.raises(MemoryError):
        vm.set_output_slots(2**40)
    assert vm.outputs() == [None]


@pytest.mark.host_memory
def test_huge_calldata_sequences_raise_memory_error():
    vm = Vm()
    vm.set_calldata([3])
    with pytest.raises(MemoryError):
        vm.set_calldata([1, range(2**62)])
    assert read_calldata(vm, 1) == [3]


def test_calls_from_inside_a_conversion_meet_the_borrow_flag():
    vm = Vm()
    vm.set_calldata([7])
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        vm.set_calldata([Index(1, vm.stack)])
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        vm.set_calldata([[Index(1, vm.reset)]])
    assert read_calldata(vm, 1) == [7]


@pytest.mark.parametrize(
    "name, signature",
    [("run", "($self, bytecode)"), ("set_calldata", "($self, data)"), ("set_step_limit", "($self, limit)"),
     ("set_unlimited_steps", "($self)"), ("set_memory_limit", "($self, bytes)"), ("set_output_slots", "($self, n)"),
     ("outputs", "($self)"), ("stack", "($self)"), ("steps", "($self)"), ("instructions", "($self)"),
     ("memory_used", "($self)"), ("reset", "($self)")],
)
def test_text_signatures(name, signature):
    assert getattr(Vm, name).__text_signature__ == signature


def test_class_surface():
    assert Vm.__text_signature__ == "()"
    assert Vm.__doc__ == "Python wrapper around [`zeva::Vm`]."
    assert Vm.__module__ == "darud.vm"
    assert not hasattr(Vm, "DEFAULT_STEP_LIMIT") and not hasattr(Vm, "DEFAULT_MEMORY_LIMIT")
    vm = Vm()
    assert repr(vm).startswith("<darud.vm.Vm object at ")
    with pytest.raises(AttributeError):
        vm.extra = 1
