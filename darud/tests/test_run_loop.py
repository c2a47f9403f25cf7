import re

import pytest

from conftest import make_container
from darud.vm import Vm

# One whole instruction of every operand layout.
WHOLE = [
    bytes.fromhex("0A05"),  # LOAD r5
    bytes.fromhex("540102"),  # SLACK r1 r2
    bytes.fromhex("74010203"),  # EQUALITY r1 r2 r3
    bytes.fromhex("0100"),  # JUMP1 .0
    bytes.fromhex("030000"),  # JUMP2 .0
    bytes.fromhex("1401020304"),  # PUSH4
    bytes.fromhex("180102030405060708"),  # PUSH8
]


@pytest.mark.parametrize(
    "prefix, pos, steps, instructions",
    [
        (bytes.fromhex("F0F0"), 2, 3, 3),  # NOP NOP
        (bytes.fromhex("11001100080A00"), 7, 5, 3),  # a zero-pass loop skipping LOAD r0, then the cut
    ],
)
@pytest.mark.parametrize("ins", WHOLE, ids=lambda b: b.hex())
def test_cut_instruction_fails_where_it_starts_once_reached(ins, prefix, pos, steps, instructions):
    for cut in range(1, len(ins)):
        vm = Vm()
        with pytest.raises(RuntimeError) as e:
            vm.run(make_container(prefix + ins[:cut]))
        assert str(e.value) == f"TruncatedInstruction {{ pos: {pos} }}"
        assert (vm.steps(), vm.instructions()) == (steps, instructions)


# Charges from handlers (INPUT, ITER), from skipping a loop and from the base step, interleaved.
MIXED = bytes.fromhex(
    "1100" "0E00"  # PUSH 0; INPUT r0 (a vec<int> of 3: 48 bytes, 3 steps)
    "1100" "1100" "08" "0501" "07"  # PUSH 0; PUSH 0; RANGE; LIDX r1; NEXT (skipped)
    "1100" "1103" "0900" "0602" "07"  # PUSH 0; PUSH 3; ITER r0 (24 bytes, 3 steps); LVAL r2; NEXT
    "1102" "0B03" "00" "0A03" "2B" "1C" "0B03" "0200"  # count r3 down from 2 by a backward jump
)
MIXED_INSTRUCTIONS, MIXED_STEPS, MIXED_MEMORY = 28, 36, 72


def run_mixed(limit: int):
    vm = Vm()
    vm.set_calldata([[1, 2, 3]])
    vm.set_step_limit(limit)
    try:
        vm.run(make_container(MIXED))
    except RuntimeError as e:
        return vm, str(e)
    return vm, None


def test_every_step_limit_stops_the_run_at_the_charge_that_passes_it():
    vm, error = run_mixed(MIXED_STEPS)
    assert error is None
    assert (vm.instructions(), vm.steps(), vm.memory_used()) == (MIXED_INSTRUCTIONS, MIXED_STEPS, MIXED_MEMORY)
    assert vm.stack() == []
    last = 0
    for limit in range(MIXED_STEPS):
        vm, error = run_mixed(limit)
        m = re.fullmatch(r"StepLimitExceeded \{ pos: (None|Some\(\d+\)), requested: (\d+), used: (\d+), limit: (\d+) \}", error)
        assert m, error
        requested, used = int(m[2]), int(m[3])
        assert int(m[4]) == limit
        assert used == vm.steps() <= limit < used + requested
        assert (m[1] == "None") == (requested == 1)
        assert last <= vm.steps() and vm.instructions() < MIXED_INSTRUCTIONS
        last = vm.steps()


@pytest.mark.host_memory
def test_host_allocation_failure_keeps_the_charges_made_before_it():
    # A sample of 2^31 values is within raised budgets but not within the
    # address space left to the process.
    import subprocess
    import sys

    script = r"""
import resource, zlib
from darud.vm import Vm
code = bytes.fromhex("150080000000" "4300")  # PUSH5 2^31; BSMX r0
container = b"DUVO\x01\x00\x00" + len(code).to_bytes(4, "big") + zlib.crc32(code).to_bytes(4, "big") + code
vm = Vm()
vm.set_unlimited_steps()
vm.set_memory_limit(2**64 - 1)
size = int(open("/proc/self/status").read().split("VmSize:")[1].split()[0]) * 1024
resource.setrlimit(resource.RLIMIT_AS, (size + (256 << 20), resource.RLIM_INFINITY))
try:
    vm.run(container)
except MemoryError:
    print(vm.steps(), vm.instructions(), vm.memory_used())
"""
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert (out.returncode, out.stdout.split()) == (0, [str(2 + 2**31), "2", str(8 * 2**31)]), out.stderr
