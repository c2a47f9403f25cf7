"""End to end: assemble a .vuvid program, verify it, run it on a metered Vm, read its outputs."""

from pathlib import Path

from darud.asm import assemble_source, disassemble, instruction_count
from darud.verifier import verify
from darud.vm import Vm

source = (Path(__file__).parent / "sum.vuvid").read_text()
bytecode = assemble_source(source)
verify(bytecode)
print(f"assembled {len(bytecode)} bytes, {instruction_count(bytecode)} instructions; verified")
print("\n".join(disassemble(bytecode).splitlines()[:6]) + "\n...")

n = 27
vm = Vm()
vm.set_calldata([n])
vm.set_output_slots(2)
vm.run(bytecode)
squares, collatz_steps = vm.outputs()
print(f"n = {n}: sum of squares = {squares}, Collatz steps = {collatz_steps}")
print(f"steps charged = {vm.steps()}, instructions = {vm.instructions()}, memory = {vm.memory_used()} bytes")
assert squares == sum(i * i for i in range(1, n + 1))
assert collatz_steps == 111
