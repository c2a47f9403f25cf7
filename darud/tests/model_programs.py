"""Running small assembled programs and evaluating models for the model tests."""

from darud.asm import assemble_source
from darud.vm import TnmxModel, Vm

HEADER = 15


def pos_of(source: str) -> int:
    """Byte offset of the line marked with the comment `;@`."""
    lines = source.splitlines()
    mark = next(n for n, line in enumerate(lines) if line.rstrip().endswith(";@"))
    return len(assemble_source("\n".join(lines[:mark]))) - HEADER


def run(source, calldata=(), slots=1, steps=None, memory=None):
    """Runs `source`; returns the machine and the run's error text (or None)."""
    vm = Vm()
    vm.set_calldata(list(calldata))
    vm.set_output_slots(slots)
    if steps is not None:
        vm.set_step_limit(steps)
    if memory is not None:
        vm.set_memory_limit(memory)
    try:
        vm.run(assemble_source(source))
    except RuntimeError as e:
        return vm, str(e)
    return vm, None


def run_ok(source, calldata=(), slots=1, **budgets):
    vm, err = run(source, calldata, slots, **budgets)
    assert err is None, err
    return vm


def extra_steps(vm) -> int:
    """Steps charged beyond the one per instruction."""
    return vm.steps() - vm.instructions()


def energy(model: TnmxModel, values) -> int:
    e = sum(c * values[i] for i, c in model.linear_items())
    return e + sum(c * values[i] * values[j] for (i, j), c in model.quadratic_items())


def model_with(domain, size, linear=(), quad=(), **kw):
    m = TnmxModel(domain, size, **kw)
    for i, c in linear:
        m.set_linear(i, c)
    for (i, j), c in quad:
        m.set_quad(i, j, c)
    return m


def vec_source(reg: int, values) -> str:
    """Source lines building a vec<int> in `reg`."""
    return "\n".join([f"VEC r{reg}"] + [f"PUSH {v}\nVECPUSH r{reg}" for v in values])


def copy_steps(value) -> int:
    """Steps INPUT and OUTPUT charge to copy a model or sample."""
    if isinstance(value, TnmxModel):
        return 13 * (len(value.linear_items()) + len(value.quadratic_items()))
    return len(value.values)
