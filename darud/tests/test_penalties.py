import itertools
import random

import pytest
from model_programs import copy_steps, energy, extra_steps, model_with, pos_of, run, run_ok

from darud.vm import TnmxModel, TnmxSample


def program(op, pushes=(), vectors=0, out=True):
    """Model from calldata slot 0 in r0, vectors from slots 1.. in r1.., then `op`."""
    lines = ["PUSH 0", "INPUT r0"]
    for n in range(1, vectors + 1):
        lines += [f"PUSH {n}", f"INPUT r{n}"]
    lines += [f"PUSH {p}" for p in pushes]
    lines.append(f"{op} ;@")
    if out:
        lines += ["PUSH 0", "OUTPUT r0"]
    return "\n".join(lines)


def apply(op, model, pushes=(), vectors=(), **budgets):
    """The model after `op`, run on a copy of `model`."""
    vm = run_ok(program(op, pushes, len(vectors)), [model, *vectors], **budgets)
    return vm.outputs()[0], vm.stack()


def failure(op, model, pushes=(), vectors=(), **budgets):
    source = program(op, pushes, len(vectors), out=False)
    _, err = run(source, [model, *vectors], **budgets)
    return err, pos_of(source)


def charges(op, model, pushes=(), vectors=()):
    """Bytes and steps `op` itself charges, whether or not it then fails."""
    calldata = [model, *vectors]
    before = run_ok(program("NOP", pushes, len(vectors), out=False), calldata)
    after, _ = run(program(op, pushes, len(vectors), out=False), calldata)
    return after.memory_used() - before.memory_used(), extra_steps(after) - extra_steps(before)


def grid_model(rows, cols, domain="binary"):
    return TnmxModel(domain, rows * cols, rows, cols)


def assignments(n):
    return itertools.product((0, 1), repeat=n)


# ---- one-hot ---------------------------------------------------------------------------


def test_one_hot_row():
    m, _ = apply("ONEHOTR r0", grid_model(2, 3), pushes=(1, 5))
    assert m.linear_items() == [(3, -5), (4, -5), (5, -5)]
    assert m.quadratic_items() == [((3, 4), 10), ((3, 5), 10), ((4, 5), 10)]
    assert charges("ONEHOTR r0", grid_model(2, 3), pushes=(1, 5)) == (240, 78)
    for x in assignments(6):
        assert energy(m, x) + 5 == 5 * (sum(x[3:]) - 1) ** 2


def test_one_hot_column():
    m, _ = apply("ONEHOTC r0", grid_model(2, 3), pushes=(2, 1))
    assert m.linear_items() == [(2, -1), (5, -1)]
    assert m.quadratic_items() == [((2, 5), 2)]
    assert charges("ONEHOTC r0", grid_model(2, 3), pushes=(2, 1)) == (32 * 2 + 48, 13 * 3)


def test_one_hot_accumulates():
    doubled, _ = apply("ONEHOTR r0\nONEHOTR r0", grid_model(2, 3), pushes=(0, 3, 0, 3))
    once, _ = apply("ONEHOTR r0", grid_model(2, 3), pushes=(0, 6))
    assert doubled.linear_items() == once.linear_items() and doubled.quadratic_items() == once.quadratic_items()
    cancelled, _ = apply("ONEHOTR r0\nONEHOTR r0", grid_model(2, 3), pushes=(0, -7, 0, 7))
    assert cancelled.linear_items() == [] and cancelled.quadratic_items() == []


def test_one_hot_keeps_existing_terms_and_grid_may_be_partial():
    # A 2 x 2 grid over 5 variables: variable 4 belongs to no cell.
    m = model_with("spin", 5, linear=[(1, 4), (4, 1)], quad=[((0, 1), -2)], rows=2, cols=2)
    out, _ = apply("ONEHOTC r0", m, pushes=(1, 2))
    assert out.linear_items() == [(1, 2), (3, -2), (4, 1)]
    assert out.quadratic_items() == [((0, 1), -2), ((1, 3), 4)]
    assert (out.domain, out.size, out.rows, out.cols) == ("spin", 5, 2, 2)


def test_permutation_matrices_are_exactly_the_minima():
    source = "\n".join(
        ["PUSH 0", "INPUT r0"]
        + [f"PUSH {line}\nPUSH 3\n{op} r0" for line in range(3) for op in ("ONEHOTR", "ONEHOTC")]
        + ["PUSH 0", "OUTPUT r0"]
    )
    m = run_ok(source, [grid_model(3, 3)]).outputs()[0]
    energies = {x: energy(m, x) for x in assignments(9)}
    best = min(energies.values())
    minima = {x for x, e in energies.items() if e == best}
    permutations = {tuple(int(p[r] == c) for r in range(3) for c in range(3)) for p in itertools.permutations(range(3))}
    assert best == -18 and minima == permutations


ONE_HOT_ERRORS = [
    ("ONEHOTR r0", TnmxModel("binary", 6), (0, 1), "InvalidGridDimensions { pos: @, rows: 0, cols: 0 }", (0, 0)),
    # The charge uses the model's column count even when the grid is not valid.
    ("ONEHOTR r0", TnmxModel("binary", 6, cols=3), (0, 1), "InvalidGridDimensions { pos: @, rows: 0, cols: 3 }",
     (240, 78)),
    ("ONEHOTC r0", TnmxModel("binary", 6, rows=4, cols=2), (0, 1),
     "InvalidGridDimensions { pos: @, rows: 4, cols: 2 }", (416, 130)),
    ("ONEHOTR r0", grid_model(2, 3), (2, 1), "IndexOutOfBounds { pos: @, index: 2, len: 2 }", (240, 78)),
    ("ONEHOTC r0", grid_model(2, 3), (-1, 1), "IndexOutOfBounds { pos: @, index: -1, len: 3 }", (112, 39)),
    ("ONEHOTR r0", grid_model(2, 3), (0, -(2**63)), "ArithmeticOverflow { pos: Some(@) }", (240, 78)),
    ("ONEHOTR r0", grid_model(2, 3), (0, 2**62), "ArithmeticOverflow { pos: Some(@) }", (240, 78)),
    ("ONEHOTR r0", model_with("binary", 4, linear=[(1, -(2**63))], rows=2, cols=2), (0, 1),
     "ArithmeticOverflow { pos: Some(@) }", (32 * 2 + 48, 39)),
    ("ONEHOTR r0", model_with("binary", 4, quad=[((0, 1), 2**63 - 1)], rows=2, cols=2), (0, 1),
     "ArithmeticOverflow { pos: Some(@) }", (32 * 2 + 48, 39)),
    ("ONEHOTR r0", TnmxSample("binary", [0, 0], rows=1, cols=2), (0, 1),
     'RegisterType { reg: 0, expected: "model", got: "sample" }', (0, 0)),
    ("ONEHOTC r0", None, (0, 1), 'RegisterType { reg: 0, expected: "model", got: "unset" }', (0, 0)),
    ("ONEHOTC r0", grid_model(2, 2), (1,), "StackUnderflow { pos: @ }", (0, 0)),
]


@pytest.mark.parametrize("op, model, pushes, message, charged", ONE_HOT_ERRORS)
def test_one_hot_errors(op, model, pushes, message, charged):
    err, pos = failure(op, model, pushes)
    assert err == message.replace("@", str(pos))
    assert charges(op, model, pushes) == charged


# ---- pairs ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "op, pushes, linear, quad",
    [
        ("EXCLUDE r0", (2, 2, 3), [], [((2, 2), 3)]),
        ("EXCLUDE r0", (3, 1, -4), [], [((1, 3), -4)]),
        ("IMPLIES r0", (0, 1, 4), [(0, 4)], [((0, 1), -4)]),
        ("IMPLIES r0", (3, 0, 2), [(3, 2)], [((0, 3), -2)]),
        ("IMPLIES r0", (1, 1, 5), [(1, 5)], [((1, 1), -5)]),
    ],
)
def test_exclude_and_implies(op, pushes, linear, quad):
    m, _ = apply(op, TnmxModel("binary", 4), pushes)
    assert m.linear_items() == linear and m.quadratic_items() == quad
    i, j, p = pushes
    for x in assignments(4):
        want = p * x[i] * x[j] if op.startswith("EXCLUDE") else p * x[i] * (1 - x[j])
        assert energy(m, x) == want


@pytest.mark.parametrize(
    "op, model, pushes, message, charged",
    [
        ("EXCLUDE r0", None, (0, 1, 1), 'RegisterType { reg: 0, expected: "model", got: "unset" }', (48, 13)),
        ("EXCLUDE r0", TnmxModel("binary", 2), (2, 5, 1), "IndexOutOfBounds { pos: @, index: 2, len: 2 }", (48, 13)),
        ("EXCLUDE r0", TnmxModel("binary", 2), (0, -1, 1), "IndexOutOfBounds { pos: @, index: -1, len: 2 }",
         (48, 13)),
        ("EXCLUDE r0", model_with("binary", 2, quad=[((0, 1), 2**63 - 1)]), (1, 0, 1),
         "ArithmeticOverflow { pos: Some(@) }", (48, 13)),
        ("IMPLIES r0", TnmxModel("binary", 2), (0, 1, -(2**63)), "ArithmeticOverflow { pos: Some(@) }", (80, 26)),
        ("IMPLIES r0", TnmxModel("binary", 2), (0, 1, 2**63 - 1), None, (80, 26)),
        ("IMPLIES r0", [1], (0, 0, 1), 'RegisterType { reg: 0, expected: "model", got: "vec<int>" }', (80, 26)),
        ("IMPLIES r0", TnmxModel("binary", 2), (0, 1), "StackUnderflow { pos: @ }", (0, 0)),
    ],
)
def test_pair_errors(op, model, pushes, message, charged):
    err, pos = failure(op, model, pushes)
    assert err == (message and message.replace("@", str(pos)))
    assert charges(op, model, pushes) == charged


# ---- equality -----------------------------------------------------------------------------


def test_equality_one_hot_and_growth():
    m, _ = apply("EQUALITY r0 r1 r2", TnmxModel("binary", 2), (1, 1), ([0, 1], [1, 1]))
    assert m.linear_items() == [(0, -1), (1, -1)] and m.quadratic_items() == [((0, 1), 2)]
    grown, _ = apply("EQUALITY r0 r1 r2", TnmxModel("spin", 2, 1, 2), (1, 1), ([0, 7], [1, 1]))
    assert (grown.size, grown.rows, grown.cols, grown.domain) == (8, 1, 2, "spin")
    assert grown.linear_items() == [(0, -1), (7, -1)] and grown.quadratic_items() == [((0, 7), 2)]
    assert charges("EQUALITY r0 r1 r2", TnmxModel("binary", 2), (1, 1), ([0, 7], [1, 1])) == (48 + 64 + 48, 39)


def test_equality_repeated_index_and_empty_vectors():
    m, _ = apply("EQUALITY r0 r1 r2", TnmxModel("binary", 2), (1, 1), ([1, 1], [1, 1]))
    assert m.linear_items() == [(1, -2)] and m.quadratic_items() == [((1, 1), 2)]
    m, _ = apply("EQUALITY r0 r1 r2", TnmxModel("binary", 2), (5, 3), ([], []))
    assert m.linear_items() == [] and m.size == 2


@pytest.mark.parametrize("seed", range(12))
def test_equality_is_the_squared_residual(seed):
    rng = random.Random(seed)
    n = rng.randrange(1, 6)
    size = rng.randrange(n, 8)
    indices = rng.sample(range(size), n)
    coeffs = [rng.randrange(-3, 5) for _ in indices]
    target, weight = rng.randrange(-2, 6), rng.randrange(1, 5)
    base = model_with("binary", size, linear=[(0, 1)])
    m, _ = apply("EQUALITY r0 r1 r2", base, (target, weight), (indices, coeffs))
    energies = {}
    for x in assignments(size):
        residual = sum(c * x[i] for i, c in zip(indices, coeffs)) - target
        assert energy(m, x) == x[0] + weight * residual**2 - weight * target**2
        energies[x] = weight * residual**2
    feasible = {x for x, e in energies.items() if e == 0}
    if feasible:
        best = min(energy(m, x) - x[0] for x in assignments(size))
        assert {x for x in assignments(size) if energy(m, x) - x[0] == best} == feasible


EQUALITY = "EQUALITY r0 r1 r2"
EQUALITY_ERRORS = [
    (TnmxModel("binary", 2), (1, 1), ([0, 1, 1], [1, 1]),
     'VecLengthMismatch { what: "indices", a: 3, other: "coeffs", b: 2 }', (0, 0)),
    (TnmxModel("binary", 2), (0, 2**62), ([], []), "ArithmeticOverflow { pos: Some(@) }", (0, 0)),
    (TnmxModel("binary", 2), (2**62, 1), ([0], [1]), "ArithmeticOverflow { pos: Some(@) }", (32, 13)),
    (TnmxModel("binary", 2), (0, 2**32), ([0], [2**32]), "ArithmeticOverflow { pos: Some(@) }", (32, 13)),
    (TnmxModel("binary", 2), (0, 1), ([0, 1], [2**62, 2]), "ArithmeticOverflow { pos: Some(@) }", (112, 39)),
    (model_with("binary", 2, linear=[(1, 2**63 - 1)]), (0, 1), ([0, 1], [1, 1]),
     "ArithmeticOverflow { pos: Some(@) }", (112, 39)),
    # The model grows to the largest index before the indices are tested.
    (TnmxModel("binary", 2), (0, 1), ([5, -1], [1, 1]), "IndexOutOfBounds { pos: @, index: -1, len: 6 }",
     (32 + 112, 39)),
    (TnmxModel("binary", 2), (0, 1), ([-3], [1]), "IndexOutOfBounds { pos: @, index: -3, len: 2 }", (32, 13)),
    (None, (0, 1), ([3], [1]), 'RegisterType { reg: 0, expected: "model", got: "unset" }', (32 + 32, 13)),
    (TnmxModel("binary", 2), (0, 1), (None, [1]), 'RegisterType { reg: 1, expected: "vec<int>", got: "unset" }',
     (0, 0)),
    (TnmxModel("binary", 2), (0, 1), ([0], 7), 'RegisterType { reg: 2, expected: "vec<int>", got: "int" }', (0, 0)),
    (TnmxModel("binary", 2), (0, 1), ([2**63 - 1], [1]),
     "MemoryLimitExceeded { pos: @, requested: 18446744073709551615, used: 48, limit: 1073741824 }", (0, 0)),
    (TnmxModel("binary", 2), (0, 1), ([2**27], [1]),
     "MemoryLimitExceeded { pos: @, requested: 1073741816, used: 48, limit: 1073741824 }", (0, 0)),
    (TnmxModel("binary", 2), (1,), ([0], [1]), "StackUnderflow { pos: @ }", (0, 0)),
]


@pytest.mark.parametrize("model, pushes, vectors, message, charged", EQUALITY_ERRORS)
def test_equality_errors(model, pushes, vectors, message, charged):
    err, pos = failure(EQUALITY, model, pushes, vectors)
    assert err == message.replace("@", str(pos))
    assert charges(EQUALITY, model, pushes, vectors) == charged


def test_equality_refuses_models_of_2_to_the_32_variables():
    err, pos = failure(EQUALITY, TnmxModel("binary", 2), (0, 1), ([2**32 - 1], [1]), memory=2**40)
    assert err == f"InvalidAllocation {{ pos: {pos}, size: 4294967296 }}"
    m, _ = apply(EQUALITY, TnmxModel("binary", 2**32 - 1), (0, 1), ([2**32 - 2], [1]), memory=2**40)
    assert m.size == 2**32 - 1 and m.linear_items() == [(2**32 - 2, 1)]


# ---- at least ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "n, k, slack",
    [(3, 1, 2), (3, 2, 1), (3, 3, 0), (4, 1, 2), (5, 1, 3), (5, 2, 2), (1, 1, 0), (6, 3, 2)],
)
def test_at_least_minima_are_exactly_the_feasible(n, k, slack):
    size = n + 1
    m, _ = apply("ATLEAST r0 r1", model_with("binary", size, rows=1, cols=2), (k, 3), (list(range(1, n + 1)),))
    assert (m.size, m.rows, m.cols) == (size + slack, 1, 2)
    best_over_slack = {}
    for z in assignments(size + slack):
        x = z[:size]
        best_over_slack[x] = min(best_over_slack.get(x, energy(m, z)), energy(m, z))
    for x, e in best_over_slack.items():
        assert e + 3 * k * k == 3 * max(0, k - sum(x[1:])) ** 2
    best = min(best_over_slack.values())
    assert {x for x, e in best_over_slack.items() if e == best} == {x for x in assignments(size) if sum(x[1:]) >= k}


def test_at_least_slack_coefficients():
    m, _ = apply("ATLEAST r0 r1", TnmxModel("binary", 3), (1, 1), ([0, 1, 2],))
    # Variables 3 and 4 are the slack bits with coefficients -1 and -2, target 1.
    assert m.size == 5
    assert m.linear_items() == [(0, -1), (1, -1), (2, -1), (3, 3), (4, 8)]
    assert m.quadratic_items() == [
        ((0, 1), 2), ((0, 2), 2), ((0, 3), -2), ((0, 4), -4),
        ((1, 2), 2), ((1, 3), -2), ((1, 4), -4),
        ((2, 3), -2), ((2, 4), -4), ((3, 4), 4),
    ]
    assert charges("ATLEAST r0 r1", TnmxModel("binary", 3), (1, 1), ([0, 1, 2],)) == (16 + 32 * 5 + 48 * 10, 13 * 15)


@pytest.mark.parametrize(
    "coeffs, k, slack",
    [
        ([2, 3], 2, 2), ([2, 3], 6, 0), ([2, 3], 5, 0), ([1, 2, 4], 3, 3), ([3, 1, 1], 1, 3), ([5], 5, 0),
        # Negative coefficients never raise the reachable sum: the slack covers 3 - 1.
        ([3, -1], 1, 2), ([3, -1, 2], 2, 2), ([-2, -1], 1, 0),
    ],
)
def test_weighted_at_least_minima_are_exactly_the_feasible(coeffs, k, slack):
    n = len(coeffs)
    m, _ = apply("ATLEASTW r0 r1 r2", TnmxModel("binary", n), (k, 2), (list(range(n)), coeffs))
    assert m.size == n + slack
    best_over_slack = {}
    for z in assignments(n + slack):
        x = z[:n]
        best_over_slack[x] = min(best_over_slack.get(x, energy(m, z)), energy(m, z))
    top = sum(c for c in coeffs if c > 0)
    for x, e in best_over_slack.items():
        total = sum(c * v for c, v in zip(coeffs, x))
        assert e + 2 * k * k == 2 * max(0, k - total, total - k - (2**slack - 1)) ** 2
        assert total - k <= max(0, top - k) <= 2**slack - 1
    feasible = {x for x in assignments(n) if sum(c * v for c, v in zip(coeffs, x)) >= k}
    if feasible:
        best = min(best_over_slack.values())
        assert {x for x, e in best_over_slack.items() if e == best} == feasible


AT_LEAST_ERRORS = [
    ("ATLEAST r0 r1", TnmxModel("binary", 3), (0, 1), ([0, 1, 2],), "IndexOutOfBounds { pos: @, index: 0, len: 3 }",
     (0, 0)),
    ("ATLEAST r0 r1", TnmxModel("binary", 3), (4, 1), ([0, 1, 2],), "IndexOutOfBounds { pos: @, index: 4, len: 3 }",
     (0, 0)),
    ("ATLEAST r0 r1", TnmxModel("binary", 3), (1, 1), ([],), "IndexOutOfBounds { pos: @, index: 1, len: 0 }", (0, 0)),
    # Listed variables are tested against the size before any slack is added.
    ("ATLEAST r0 r1", TnmxModel("binary", 3), (1, 1), ([0, 3],), "IndexOutOfBounds { pos: @, index: 3, len: 3 }",
     (8 + 32 * 3 + 48 * 3, 13 * 6)),
    ("ATLEAST r0 r1", TnmxModel("binary", 2**32 - 1), (1, 1), ([0, 1],),
     "InvalidAllocation { pos: @, size: 4294967296 }", (8 + 32 * 3 + 48 * 3, 13 * 6)),
    ("ATLEAST r0 r1", TnmxModel("binary", 3), (1, 2**62), ([0, 1],), "ArithmeticOverflow { pos: Some(@) }",
     (8 + 32 * 3 + 48 * 3, 13 * 6)),
    ("ATLEAST r0 r1", None, (1, 1), ([0, 1],), 'RegisterType { reg: 0, expected: "model", got: "unset" }',
     (8 + 32 * 3 + 48 * 3, 13 * 6)),
    ("ATLEAST r0 r1", TnmxModel("binary", 3), (1, 1), (5,), 'RegisterType { reg: 1, expected: "vec<int>", got: "int" }',
     (0, 0)),
    ("ATLEASTW r0 r1 r2", TnmxModel("binary", 2), (0, 1), ([0, 1], [1, 1]),
     "IndexOutOfBounds { pos: @, index: 0, len: 2 }", (0, 0)),
    ("ATLEASTW r0 r1 r2", TnmxModel("binary", 2), (1, 1), ([0, 1], [1]),
     'VecLengthMismatch { what: "indices", a: 2, other: "coeffs", b: 1 }', (0, 0)),
    ("ATLEASTW r0 r1 r2", TnmxModel("binary", 2), (1, 1), ([0, 1], [2**62, 2**62]),
     "ArithmeticOverflow { pos: Some(@) }", (0, 0)),
    ("ATLEASTW r0 r1 r2", TnmxModel("binary", 2), (1, 1), ([0, 1, 0], [2**62, -1, 2**62]),
     "ArithmeticOverflow { pos: Some(@) }", (0, 0)),
    ("ATLEASTW r0 r1 r2", TnmxModel("binary", 2), (2**63 - 1, 1), ([0], [-2]),
     "ArithmeticOverflow { pos: Some(@) }", (32, 13)),
    ("ATLEASTW r0 r1 r2", TnmxModel("binary", 2), (1, 1), ([0, 2], [1, 1]),
     "IndexOutOfBounds { pos: @, index: 2, len: 2 }", (8 + 32 * 3 + 48 * 3, 13 * 6)),
]


@pytest.mark.parametrize("op, model, pushes, vectors, message, charged", AT_LEAST_ERRORS)
def test_at_least_errors(op, model, pushes, vectors, message, charged):
    budgets = {"memory": 2**40} if isinstance(model, TnmxModel) and model.size > 2**20 else {}
    err, pos = failure(op, model, pushes, vectors, **budgets)
    assert err == message.replace("@", str(pos))
    if not budgets:
        assert charges(op, model, pushes, vectors) == charged


def test_weighted_at_least_that_cannot_hold_still_pulls_toward_k():
    m, _ = apply("ATLEASTW r0 r1 r2", TnmxModel("binary", 2), (6, 1), ([0, 1], [2, 3]))
    assert m.size == 2
    assert [energy(m, x) + 36 for x in assignments(2)] == [36, 9, 16, 1]


# ---- product reduction -------------------------------------------------------------------------


def test_reduce():
    m, stack = apply("REDUCE r0", TnmxModel("binary", 2), (0, 1, 1))
    assert stack == [2] and m.size == 3
    assert m.quadratic_items() == [((0, 1), 1), ((0, 2), -2), ((1, 2), -2)]
    assert m.linear_items() == [(2, 3)]
    assert charges("REDUCE r0", TnmxModel("binary", 2), (0, 1, 1)) == (184, 52)
    same, stack = apply("REDUCE r0", TnmxModel("binary", 4), (3, 3, 2))
    assert stack == [4] and same.quadratic_items() == [((3, 3), 2), ((3, 4), -8)] and same.linear_items() == [(4, 6)]


def test_reduced_products_are_exactly_the_minima():
    # y = x0 x1 and z = y x2: minimal energy exactly when both auxiliaries hold their product.
    source = "\n".join(["PUSH 0", "INPUT r0", "PUSH 0\nPUSH 1\nPUSH 2\nREDUCE r0", "PUSH 2\nPUSH 3\nREDUCE r0",
                        "PUSH 0", "OUTPUT r0"])
    vm = run_ok(source, [TnmxModel("binary", 3)])
    m = vm.outputs()[0]
    assert vm.stack() == [4] and m.size == 5
    for z in assignments(5):
        x0, x1, x2, y, w = z
        ok = y == x0 * x1 and w == y * x2
        assert (energy(m, z) == 0) == ok
        assert energy(m, z) >= (0 if ok else 2)


@pytest.mark.parametrize(
    "model, pushes, message, charged",
    [
        (TnmxModel("binary", 2), (0, 1, 2**62), "ArithmeticOverflow { pos: Some(@) }", (184, 52)),
        (TnmxModel("binary", 2), (0, 1, -(2**62)), "ArithmeticOverflow { pos: Some(@) }", (184, 52)),
        (TnmxModel("binary", 2), (0, 2, 1), "IndexOutOfBounds { pos: @, index: 2, len: 2 }", (184, 52)),
        (TnmxModel("binary", 2**32 - 1), (0, 1, 1), "InvalidAllocation { pos: @, size: 4294967296 }", None),
        (TnmxSample("binary", [0, 0]), (0, 1, 1), 'RegisterType { reg: 0, expected: "model", got: "sample" }',
         (184, 52)),
        (model_with("binary", 2, quad=[((0, 1), -(2**63))]), (1, 0, -1), "ArithmeticOverflow { pos: Some(@) }",
         (184, 52)),
    ],
)
def test_reduce_errors(model, pushes, message, charged):
    budgets = {"memory": 2**40} if charged is None else {}
    err, pos = failure("REDUCE r0", model, pushes, **budgets)
    assert err == message.replace("@", str(pos))
    if charged is not None:
        assert charges("REDUCE r0", model, pushes) == charged


def test_reduce_reports_the_second_charge():
    err, pos = failure("REDUCE r0", TnmxModel("binary", 2), (0, 1, 1), memory=16 + 8 + 175)
    assert err == f"MemoryLimitExceeded {{ pos: {pos}, requested: 176, used: 24, limit: 199 }}"


# ---- energy ---------------------------------------------------------------------------------------

ENERGY_MODEL = model_with("binary", 3, linear=[(0, 1), (2, -2)], quad=[((0, 1), 3)])


def energy_program():
    return "PUSH 0\nINPUT r0\nPUSH 1\nINPUT r1\nENERGY r0 r1 ;@"


@pytest.mark.parametrize("domain", ["binary", "spin"])
def test_energy_opcode_agrees_on_every_sample(domain):
    m = model_with(domain, 3, linear=[(0, 5), (1, -3)], quad=[((0, 1), 7), ((1, 2), -4), ((2, 2), 2)])
    values = (0, 1) if domain == "binary" else (-1, 1)
    for x in itertools.product(values, repeat=3):
        vm = run_ok(energy_program(), [m, TnmxSample(domain, list(x))])
        assert vm.stack() == [energy(m, x)]
        assert extra_steps(vm) == copy_steps(m) + 3 + 5 + 3  # copies in, then L + Q + n


def test_energy_ignores_the_sample_domain():
    vm = run_ok(energy_program(), [ENERGY_MODEL, TnmxSample("integer", [2, 3, 1], k=4)])
    assert vm.stack() == [2 - 2 + 18]


@pytest.mark.parametrize(
    "model, sample, message",
    [
        (ENERGY_MODEL, TnmxSample("binary", [1, 1]), "SizeMismatch { model_size: 3, sample_len: 2 }"),
        (model_with("binary", 2, linear=[(5, 1)]), TnmxSample("binary", [1, 1]),
         "SizeMismatch { model_size: 2, sample_len: 6 }"),
        (model_with("binary", 2, quad=[((1, 9), 1)]), TnmxSample("binary", [1, 1]),
         "SizeMismatch { model_size: 2, sample_len: 10 }"),
        (model_with("integer", 1, linear=[(0, 2**62)], k=3), TnmxSample("integer", [2], k=3),
         "ArithmeticOverflow { pos: Some(@) }"),
        (TnmxSample("binary", [1]), ENERGY_MODEL, 'RegisterType { reg: 0, expected: "model", got: "sample" }'),
        (ENERGY_MODEL, None, 'RegisterType { reg: 1, expected: "sample", got: "unset" }'),
        (None, None, 'RegisterType { reg: 0, expected: "model", got: "unset" }'),
    ],
)
def test_energy_errors(model, sample, message):
    _, err = run(energy_program(), [model, sample])
    assert err == message.replace("@", str(pos_of(energy_program())))


def test_energy_on_a_full_stack():
    source = energy_program().replace("ENERGY", "PUSH 0\nPUSH 8192\nRANGE\nPUSH 1\nNEXT\nENERGY")
    vm, err = run(source, [ENERGY_MODEL, TnmxSample("binary", [1, 1, 1])])
    assert err == f"StackOverflow {{ pos: {pos_of(source)} }}"
    assert len(vm.stack()) == 8192


def test_energy_steps_are_charged_first():
    source = energy_program()
    vm, err = run(source, [ENERGY_MODEL, TnmxSample("binary", [1, 1, 1])], steps=5 + 39 + 3 + 5)
    assert err == f"StepLimitExceeded {{ pos: Some({pos_of(source)}), requested: 6, used: 47, limit: 52 }}"
    assert vm.stack() == []


def test_tour_example_finds_the_shortest_tours():
    import pathlib
    import runpy

    path = pathlib.Path(__file__).resolve().parents[2] / "examples" / "tour.py"
    runpy.run_path(str(path), run_name="__main__")
