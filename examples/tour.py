"""Builds a 4-city travelling-salesman model with examples/tour.vuvid and checks it.

Every one of the 2^16 assignments is evaluated: the assignments of least energy
must be exactly the permutation matrices of the shortest tours, and the least
energy must be the shortest length minus the dropped constraint constants.
"""

import itertools
import pathlib

from darud.asm import assemble_source
from darud.verifier import verify
from darud.vm import TnmxSample, Vm

DISTANCES = [
    [0, 2, 9, 10],
    [2, 0, 6, 4],
    [9, 6, 0, 3],
    [10, 4, 3, 0],
]
N = len(DISTANCES)
WEIGHT = sum(map(sum, DISTANCES))  # any violated visit costs more than every leg together

EVALUATE = "PUSH 0\nINPUT r0\nPUSH 1\nINPUT r1\nENERGY r0 r1\nSTOW r2\nPUSH 0\nOUTPUT r2\n"


def build_model():
    source = (pathlib.Path(__file__).parent / "tour.vuvid").read_text()
    bytecode = assemble_source(source)
    verify(bytecode)  # raises ValueError on the first violation
    vm = Vm()
    vm.set_calldata([N, [d for row in DISTANCES for d in row], WEIGHT])
    vm.set_output_slots(1)
    vm.run(bytecode)
    print(f"built in {vm.instructions()} instructions, {vm.steps()} steps, {vm.memory_used()} bytes")
    return vm.outputs()[0]


def machine_energy(model, values):
    vm = Vm()
    vm.set_calldata([model, TnmxSample("binary", values, rows=N, cols=N)])
    vm.set_output_slots(1)
    vm.run(assemble_source(EVALUATE))
    return vm.outputs()[0]


def tour_length(order):
    return sum(DISTANCES[order[t]][order[(t + 1) % N]] for t in range(N))


def as_sample(order):
    return tuple(int(order[t] == c) for t in range(N) for c in range(N))


def main():
    model = build_model()
    print(model, f"{len(model.linear_items())} linear and {len(model.quadratic_items())} quadratic terms")

    linear = model.linear_items()
    quadratic = model.quadratic_items()
    best, minima = None, []
    for bits in range(1 << (N * N)):
        e = sum(c for i, c in linear if bits >> i & 1)
        e += sum(c for (i, j), c in quadratic if bits >> i & 1 and bits >> j & 1)
        if best is None or e < best:
            best, minima = e, [bits]
        elif e == best:
            minima.append(bits)

    shortest = min(tour_length(order) for order in itertools.permutations(range(N)))
    optimal = {as_sample(order) for order in itertools.permutations(range(N)) if tour_length(order) == shortest}
    found = {tuple(bits >> i & 1 for i in range(N * N)) for bits in minima}
    assert found == optimal, "least-energy assignments are not the shortest tours"
    assert best == shortest - 2 * N * WEIGHT

    tour = next(order for order in itertools.permutations(range(N)) if as_sample(order) in found)
    assert machine_energy(model, list(as_sample(tour))) == best
    print(f"shortest tour {' -> '.join(map(str, tour + (tour[0],)))}, length {shortest}, energy {best}")
    print(f"{len(found)} least-energy assignments, all of them shortest tours")


if __name__ == "__main__":
    main()
