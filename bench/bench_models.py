"""Model building and energy evaluation: darud against dimod, in one run.

Workloads, each measured in a fresh subprocess so that resident-memory growth
belongs to one library only:
  assignment  one-hot penalties on every row and column of an n x n grid
              (ONEHOTR/ONEHOTC; dimod: add_linear_equality_constraint per line)
  equality    one weighted equality over m variables (EQUALITY; dimod: the same
              constraint helper)
  energy      the assignment model evaluated on s random samples (ENERGY in a
              program loop; dimod: BinaryQuadraticModel.energies)
  copy        copying the assignment model (reading an output slot; dimod: copy())

Run: python bench/bench_models.py [--n 100] [--m 1500] [--samples 100]
dimod is optional; without it only darud's figures are printed.
"""

import argparse
import json
import multiprocessing
import random
import time

RESIDENT = "/proc/self/statm"


def resident_bytes():
    import os

    with open(RESIDENT) as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


# ---- darud ----------------------------------------------------------------------------------


def darud_vm(calldata, slots=1):
    from darud.vm import Vm

    vm = Vm()
    vm.set_unlimited_steps()
    vm.set_memory_limit(2**63)
    vm.set_calldata(calldata)
    vm.set_output_slots(slots)
    return vm


ASSIGNMENT = """
        PUSH 0
        INPUT r0
        LOAD r0
        SQR
        BQMX r1
        LOAD r0
        LOAD r0
        RESIZE r1
        PUSH 0
        LOAD r0
        RANGE
        LIDX r2
        LOAD r2
        PUSH 1
        ONEHOTR r1
        LOAD r2
        PUSH 1
        ONEHOTC r1
        NEXT
        PUSH 0
        OUTPUT r1
"""

EQUALITY = """
        PUSH 0
        INPUT r1
        PUSH 1
        INPUT r2
        PUSH 2
        INPUT r3
        PUSH 0
        BQMX r0
        PUSH 7
        PUSH 1
        EQUALITY r0 r2 r3
        PUSH 0
        OUTPUT r0
"""

ENERGIES = """
        PUSH 0
        INPUT r0
        PUSH 1
        INPUT r1
        PUSH 0
        LOAD r1
        RANGE
        LIDX r2
        LOAD r2
        PUSH 2
        ADD
        INPUT r3
        ENERGY r0 r3
        POP
        NEXT
"""


def darud_assignment(n):
    from darud.asm import assemble_source

    code = assemble_source(ASSIGNMENT)
    vm = darud_vm([n])
    before = resident_bytes()
    start = time.perf_counter()
    vm.run(code)
    seconds = time.perf_counter() - start
    model = vm.outputs()[0]
    vm.reset()  # the returned copy now owns every chunk
    terms = len(model.linear_items()) + len(model.quadratic_items())
    return {"seconds": seconds, "terms": terms, "bytes": resident_bytes() - before}


def darud_equality(m, coeffs):
    from darud.asm import assemble_source

    code = assemble_source(EQUALITY)
    vm = darud_vm([m, list(range(m)), coeffs])
    before = resident_bytes()
    start = time.perf_counter()
    vm.run(code)
    seconds = time.perf_counter() - start
    model = vm.outputs()[0]
    vm.reset()
    terms = len(model.linear_items()) + len(model.quadratic_items())
    return {"seconds": seconds, "terms": terms, "bytes": resident_bytes() - before}


def darud_energy_and_copy(n, samples):
    from darud.asm import assemble_source
    from darud.vm import TnmxSample

    vm = darud_vm([n])
    vm.run(assemble_source(ASSIGNMENT))
    model = vm.outputs()[0]
    terms = len(model.linear_items()) + len(model.quadratic_items())
    sample_objects = [TnmxSample("binary", s) for s in samples]
    vm = darud_vm([model, len(samples), *sample_objects])
    code = assemble_source(ENERGIES)
    start = time.perf_counter()
    vm.run(code)
    energy_seconds = time.perf_counter() - start

    copier = darud_vm([model])
    copier.run(assemble_source("PUSH 0\nINPUT r0\nPUSH 0\nOUTPUT r0"))
    start = time.perf_counter()
    rounds = 50
    for _ in range(rounds):
        copier.outputs()
    copy_seconds = (time.perf_counter() - start) / rounds
    return {"energy_seconds": energy_seconds, "terms": terms, "copy_seconds": copy_seconds}


# ---- dimod --------------------------------------------------------------------------------


def dimod_assignment(n):
    import dimod

    before = resident_bytes()
    start = time.perf_counter()
    bqm = dimod.BinaryQuadraticModel(n * n, "BINARY")
    for line in range(n):
        row = [(line * n + c, 1) for c in range(n)]
        col = [(r * n + line, 1) for r in range(n)]
        bqm.add_linear_equality_constraint(row, lagrange_multiplier=1, constant=-1)
        bqm.add_linear_equality_constraint(col, lagrange_multiplier=1, constant=-1)
    seconds = time.perf_counter() - start
    terms = bqm.num_variables + bqm.num_interactions
    return {"seconds": seconds, "terms": terms, "bytes": resident_bytes() - before}


def dimod_equality(m, coeffs):
    import dimod

    before = resident_bytes()
    start = time.perf_counter()
    bqm = dimod.BinaryQuadraticModel(m, "BINARY")
    bqm.add_linear_equality_constraint(list(enumerate(coeffs)), lagrange_multiplier=1, constant=-7)
    seconds = time.perf_counter() - start
    terms = sum(1 for _, b in bqm.linear.items() if b) + bqm.num_interactions
    return {"seconds": seconds, "terms": terms, "bytes": resident_bytes() - before}


def dimod_energy_and_copy(n, samples):
    import dimod
    import numpy as np

    bqm = dimod.BinaryQuadraticModel(n * n, "BINARY")
    for line in range(n):
        bqm.add_linear_equality_constraint([(line * n + c, 1) for c in range(n)], lagrange_multiplier=1, constant=-1)
        bqm.add_linear_equality_constraint([(r * n + line, 1) for r in range(n)], lagrange_multiplier=1, constant=-1)
    terms = bqm.num_variables + bqm.num_interactions
    array = np.array(samples, dtype=np.int8)
    start = time.perf_counter()
    bqm.energies((array, list(range(n * n))))
    energy_seconds = time.perf_counter() - start
    start = time.perf_counter()
    rounds = 50
    for _ in range(rounds):
        bqm.copy()
    copy_seconds = (time.perf_counter() - start) / rounds
    return {"energy_seconds": energy_seconds, "terms": terms, "copy_seconds": copy_seconds}


# ---- driver ---------------------------------------------------------------------------------


def in_subprocess(name, *args):
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        return pool.apply(globals()[name], args)


def dimod_available():
    try:
        import dimod  # noqa: F401
    except ImportError:
        return False
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=100, help="grid side of the assignment model")
    parser.add_argument("--m", type=int, default=1500, help="variables of the equality")
    parser.add_argument("--samples", type=int, default=100, help="samples to evaluate")
    args = parser.parse_args()
    rng = random.Random(1)
    coeffs = [rng.randrange(1, 50) for _ in range(args.m)]
    samples = [[rng.randrange(2) for _ in range(args.n * args.n)] for _ in range(args.samples)]
    have_dimod = dimod_available()
    results = {}
    for lib in ("darud", "dimod") if have_dimod else ("darud",):
        results[lib] = {
            "assignment": in_subprocess(f"{lib}_assignment", args.n),
            "equality": in_subprocess(f"{lib}_equality", args.m, coeffs),
            "evaluate": in_subprocess(f"{lib}_energy_and_copy", args.n, samples),
        }

    print(f"assignment grid {args.n} x {args.n}, equality over {args.m}, {args.samples} samples")
    rows = []
    for lib, r in results.items():
        for work in ("assignment", "equality"):
            w = r[work]
            rows.append((lib, work, w["terms"], w["terms"] / w["seconds"], w["bytes"] / w["terms"]))
    print(f"{'library':8} {'workload':11} {'terms':>10} {'terms/s':>14} {'bytes/term':>11}")
    for lib, work, terms, rate, per_term in rows:
        print(f"{lib:8} {work:11} {terms:10d} {rate:14,.0f} {per_term:11.1f}")
    print()
    for lib, r in results.items():
        e = r["evaluate"]
        rate = e["terms"] * args.samples / e["energy_seconds"]
        print(f"{lib:8} energy {rate:14,.0f} term evaluations/s   copy {e['copy_seconds'] * 1e3:9.3f} ms")
    if have_dimod:
        d, q = results["darud"], results["dimod"]
        print()
        print("darud / dimod (above 1: darud faster or smaller)")
        for work in ("assignment", "equality"):
            speed = (d[work]["terms"] / d[work]["seconds"]) / (q[work]["terms"] / q[work]["seconds"])
            size = (q[work]["bytes"] / q[work]["terms"]) / max(d[work]["bytes"] / d[work]["terms"], 1e-9)
            print(f"  {work:11} build speed {speed:6.2f}   memory {size:6.2f}")
        de, qe = d["evaluate"], q["evaluate"]
        print(f"  energy      {(qe['energy_seconds'] / qe['terms']) / (de['energy_seconds'] / de['terms']):6.2f}")
        print(f"  copy        {qe['copy_seconds'] / de['copy_seconds']:6.2f}")
    print(json.dumps(results))


if __name__ == "__main__":
    main()
