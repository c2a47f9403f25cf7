import pytest
from model_programs import copy_steps, extra_steps, model_with, pos_of, run, run_ok

from darud.vm import TnmxModel, TnmxSample

OUT0 = "PUSH 0\nOUTPUT r0"


@pytest.mark.parametrize(
    "source, check",
    [
        ("PUSH 0\nBQMX r0", lambda o: (o.domain, o.size, o.k, o.rows, o.cols) == ("binary", 0, None, 0, 0)),
        ("PUSH 7\nSQMX r0", lambda o: (o.domain, o.size, o.linear_items()) == ("spin", 7, [])),
        ("PUSH 4\nPUSH 3\nTNMX r0", lambda o: (o.domain, o.k, o.size) == ("integer", 3, 4)),
        ("PUSH 2\nBSMX r0", lambda o: (o.domain, o.values) == ("binary", [0, 0])),
        ("PUSH 3\nSSMX r0", lambda o: (o.domain, o.values) == ("spin", [-1, -1, -1])),
        ("PUSH 2\nPUSH 5\nXSMX r0", lambda o: (o.domain, o.k, o.values) == ("integer", 5, [0, 0])),
        # The old value of the register is discarded, whatever it was.
        ("PUSH 4\nPUSH 3\nTNMX r0\nPUSH 1\nBSMX r0", lambda o: isinstance(o, TnmxSample) and o.values == [0]),
        ("PUSH 9\nSTOW r0\nPUSH 1\nSQMX r0", lambda o: isinstance(o, TnmxModel) and o.size == 1),
    ],
)
def test_creation(source, check):
    vm = run_ok(source + "\n" + OUT0)
    assert check(vm.outputs()[0])


@pytest.mark.parametrize(
    "source, memory, steps",
    [
        ("PUSH 7\nSQMX r0", 56, 0),
        ("PUSH 0\nBQMX r0", 0, 0),
        ("PUSH 3\nSSMX r0", 24, 3),
        ("PUSH 4\nPUSH 2\nXSMX r0", 32, 4),
        ("PUSH 1000\nBSMX r0", 8000, 1000),
    ],
)
def test_creation_charges(source, memory, steps):
    vm = run_ok(source)
    assert (vm.memory_used(), extra_steps(vm)) == (memory, steps)


GiB = 1 << 30
CREATION_ERRORS = [
    ("PUSH -1\nBQMX r0 ;@", {}, "InvalidAllocation { pos: @, size: -1 }", 0),
    ("PUSH 4294967296\nBQMX r0 ;@", {},
     "MemoryLimitExceeded { pos: @, requested: 34359738368, used: 0, limit: 1073741824 }", 0),
    ("PUSH 4294967296\nBQMX r0 ;@", {"memory": 1 << 35}, "InvalidAllocation { pos: @, size: 4294967296 }", 1 << 35),
    ("PUSH 4294967296\nPUSH 2\nXSMX r0 ;@", {"memory": 1 << 36},
     "InvalidAllocation { pos: @, size: 4294967296 }", 1 << 35),
    # 8 n does not fit 64 bits: fails even under a budget of 2^64 - 1.
    ("PUSH 0x2000000000000000\nSQMX r0 ;@", {"memory": 2**64 - 1},
     "MemoryLimitExceeded { pos: @, requested: 18446744073709551615, used: 0, limit: 18446744073709551615 }", 0),
    ("PUSH 4\nPUSH 1\nTNMX r0 ;@", {}, "InvalidIntegerK { pos: @, k: 1 }", 0),
    ("PUSH -1\nPUSH -5\nXSMX r0 ;@", {}, "InvalidIntegerK { pos: @, k: -5 }", 0),
    ("PUSH -1\nPUSH 2\nTNMX r0 ;@", {}, "InvalidAllocation { pos: @, size: -1 }", 0),
    ("PUSH 3\nTNMX r0 ;@", {}, "StackUnderflow { pos: @ }", 0),
    ("BSMX r0 ;@", {}, "StackUnderflow { pos: @ }", 0),
    # The bytes stay charged when the step charge then fails.
    ("PUSH 5\nBSMX r0 ;@", {"steps": 6}, "StepLimitExceeded { pos: Some(@), requested: 5, used: 2, limit: 6 }", 40),
    ("PUSH 1\nSTOW r0\nPUSH 100\nBSMX r0 ;@", {"memory": 799},
     "MemoryLimitExceeded { pos: @, requested: 800, used: 0, limit: 799 }", 0),
]


@pytest.mark.parametrize("source, budgets, message, memory", CREATION_ERRORS)
def test_creation_errors(source, budgets, message, memory):
    vm, err = run(source, **budgets)
    assert err == message.replace("@", str(pos_of(source)))
    assert vm.memory_used() == memory


@pytest.mark.parametrize(
    "pushes, op, result",
    [
        ((2, 1, 5), "IDXGRID", 11),
        ((0, 0, 0), "IDXGRID", 0),
        ((-1, 2, 3), "IDXGRID", -1),
        ((2, 3), "IDXTRIU", 5),
        ((3, 2), "IDXTRIU", 5),
        ((0, 1), "IDXTRIU", 0),
        ((2, 0), "IDXTRIU", 1),
        ((1, 2), "IDXTRIU", 2),
        ((0, 3), "IDXTRIU", 3),
        ((1, 1), "IDXTRIU", 1),
        ((-1, -1), "IDXTRIU", 0),
        ((-5, 4), "IDXTRIU", 1),
        ((3037000499, 3037000499), "IDXTRIU", 4611686016981624750),
        ((2**62, 0, 2), "IDXGRID", None),
        ((1, 1, 2**63 - 1), "IDXGRID", None),
        ((-(2**63), 0, -1), "IDXGRID", None),
        ((-(2**63), -(2**63)), "IDXTRIU", None),
        ((0, 2**32), "IDXTRIU", None),
        ((-(2**62), -(2**62)), "IDXTRIU", None),
    ],
)
def test_index_arithmetic(pushes, op, result):
    source = "\n".join(f"PUSH {v}" for v in pushes) + f"\n{op} ;@"
    vm, err = run(source)
    if result is None:
        assert err == f"ArithmeticOverflow {{ pos: Some({pos_of(source)}) }}"
        assert vm.stack() == []
    else:
        assert err is None and vm.stack() == [result]


def test_index_arithmetic_underflow():
    vm, err = run("PUSH 1\nPUSH 2\nIDXGRID")
    assert err == "StackUnderflow { pos: 4 }" and vm.stack() == []


def slack_program(base, c, ri=1, rc=2):
    return f"VEC r1\nVEC r2\nPUSH {base}\nPUSH {c}\nSLACK r{ri} r{rc} ;@\nPUSH 0\nOUTPUT r1\nPUSH 1\nOUTPUT r2"


@pytest.mark.parametrize(
    "base, c, indices, coeffs",
    [
        (10, 5, [10, 11, 12], [1, 2, 4]),
        (10, 4, [10, 11, 12], [1, 2, 4]),
        (-3, 1, [-3], [1]),
        (0, 0, [], []),
        (0, -3, [], []),
        (2**63 - 2, 2, [2**63 - 2, 2**63 - 1], [1, 2]),
        (0, 2**63 - 1, list(range(63)), [1 << t for t in range(63)]),
    ],
)
def test_slack(base, c, indices, coeffs):
    vm = run_ok(slack_program(base, c), slots=2)
    assert vm.outputs() == [indices, coeffs]


@pytest.mark.parametrize("c, memory, steps", [(5, 96, 6), (0, 0, 0), (-3, 0, 0), (2**63 - 1, 32 * 63, 126)])
def test_slack_charges(c, memory, steps):
    vm = run_ok(f"VEC r1\nVEC r2\nPUSH 0\nPUSH {c}\nSLACK r1 r2")
    assert (vm.memory_used(), extra_steps(vm)) == (memory, steps)


def test_slack_into_one_register():
    vm = run_ok("VEC r1\nPUSH 7\nPUSH 4\nSLACK r1 r1\nPUSH 0\nOUTPUT r1")
    assert vm.outputs() == [[7, 8, 9, 1, 2, 4]]


@pytest.mark.parametrize(
    "source, message",
    [
        ("VEC r2\nPUSH 0\nPUSH 5\nSLACK r1 r2 ;@", "UnsetRegister { pos: @, reg: 1 }"),
        ("VEC r1\nPUSH 0\nPUSH -1\nSLACK r1 r2 ;@", "UnsetRegister { pos: @, reg: 2 }"),
        ("PUSH 1\nSTOW r1\nVEC r2\nPUSH 0\nPUSH 5\nSLACK r1 r2 ;@",
         'RegisterType { reg: 1, expected: "vec<int>", got: "int" }'),
        ("VEC r1\nVECX r2\nPUSH 0\nPUSH 5\nSLACK r1 r2 ;@",
         'RegisterType { reg: 2, expected: "vec<int>", got: "vec<tnmx>" }'),
        ("VEC r1\nVEC r2\nPUSH 0x7ffffffffffffffe\nPUSH 4\nSLACK r1 r2 ;@", "ArithmeticOverflow { pos: Some(@) }"),
        ("VEC r1\nVEC r2\nPUSH 5\nSLACK r1 r2 ;@", "StackUnderflow { pos: @ }"),
    ],
)
def test_slack_errors(source, message):
    _, err = run(source)
    assert err == message.replace("@", str(pos_of(source)))


def test_slack_charges_before_appending():
    source = "VEC r1\nVEC r2\nPUSH 0\nPUSH 5\nSLACK r1 r2 ;@"
    _, err = run(source, memory=95)
    assert err == f"MemoryLimitExceeded {{ pos: {pos_of(source)}, requested: 96, used: 0, limit: 95 }}"


MODEL = "PUSH 0\nINPUT r0"


def test_term_access_on_models():
    source = "\n".join(
        [
            MODEL,
            "PUSH 1\nPUSH 7\nSETLINE r0",
            "PUSH 2\nPUSH 5\nADDLINE r0",
            "PUSH 2\nPUSH -2\nADDLINE r0",
            "PUSH 3\nPUSH 1\nPUSH 4\nSETQUAD r0",
            "PUSH 1\nPUSH 3\nPUSH 2\nADDQUAD r0",
            "PUSH 2\nPUSH 2\nPUSH -9\nADDQUAD r0",
            "PUSH 0\nPUSH 0\nSETLINE r0",
            "PUSH 1\nGETLINE r0\nPUSH 2\nGETLINE r0\nPUSH 0\nGETLINE r0",
            "PUSH 1\nPUSH 3\nGETQUAD r0\nPUSH 3\nPUSH 1\nGETQUAD r0\nPUSH 2\nPUSH 2\nGETQUAD r0",
            OUT0,
        ]
    )
    vm = run_ok(source, [model_with("binary", 4, linear=[(0, 8)], quad=[((2, 2), 9)])])
    m = vm.outputs()[0]
    assert vm.stack() == [7, 3, 0, 6, 6, 0]
    assert m.linear_items() == [(1, 7), (2, 3)]
    assert m.quadratic_items() == [((1, 3), 6)]


def test_term_writes_charge_also_for_zero():
    # SETLINE, ADDLINE: 32 bytes and 13 steps; SETQUAD, ADDQUAD: 48 and 13.
    source = "\n".join(
        [
            "PUSH 4\nBQMX r0",
            "PUSH 0\nPUSH 0\nSETLINE r0",
            "PUSH 0\nPUSH 0\nADDLINE r0",
            "PUSH 0\nPUSH 1\nPUSH 0\nSETQUAD r0",
            "PUSH 0\nPUSH 1\nPUSH 0\nADDQUAD r0",
        ]
    )
    vm = run_ok(source)
    assert (vm.memory_used(), extra_steps(vm)) == (32 + 32 + 48 + 48 + 32, 52)


def test_sample_values():
    source = "\n".join(
        [
            "PUSH 3\nSSMX r0",
            "PUSH 0\nPUSH 1\nSETLINE r0",
            "PUSH 1\nPUSH 2\nADDLINE r0",
            "PUSH 0\nPUSH -2\nADDLINE r0",
            "PUSH 0\nGETLINE r0\nPUSH 1\nGETLINE r0\nPUSH 2\nGETLINE r0",
            OUT0,
        ]
    )
    vm = run_ok(source)
    assert vm.stack() == [-1, 1, -1]
    assert vm.outputs()[0].values == [-1, 1, -1]
    assert extra_steps(vm) == 3 + 3  # creation and the copy out; writes are free


def test_integer_sample_at_the_edge_of_its_domain():
    source = "PUSH 1\nPUSH 0x7fffffffffffffff\nXSMX r0\nPUSH 0\nPUSH 0x7ffffffffffffffe\nSETLINE r0\n" + OUT0
    assert run_ok(source).outputs()[0].values == [2**63 - 2]


TERM_ERRORS = [
    ("PUSH 2\nBSMX r0\nPUSH 1\nPUSH 2\nSETLINE r0 ;@",
     "SampleOutOfDomain { pos: @, index: 1, value: 2, domain: Binary }"),
    ("PUSH 2\nBSMX r0\nPUSH 0\nPUSH -1\nADDLINE r0 ;@",
     "SampleOutOfDomain { pos: @, index: 0, value: -1, domain: Binary }"),
    ("PUSH 1\nSSMX r0\nPUSH 0\nPUSH 1\nADDLINE r0 ;@",
     "SampleOutOfDomain { pos: @, index: 0, value: 0, domain: Spin }"),
    ("PUSH 2\nPUSH 3\nXSMX r0\nPUSH 1\nPUSH 3\nSETLINE r0 ;@",
     "SampleOutOfDomain { pos: @, index: 1, value: 3, domain: Integer(3) }"),
    ("PUSH 1\nPUSH 0x7fffffffffffffff\nXSMX r0\nPUSH 0\nPUSH 0x7ffffffffffffffe\nSETLINE r0\n"
     "PUSH 0\nPUSH 0x7fffffffffffffff\nADDLINE r0 ;@", "ArithmeticOverflow { pos: Some(@) }"),
    ("PUSH 2\nBSMX r0\nPUSH 2\nPUSH 1\nSETLINE r0 ;@", "IndexOutOfBounds { pos: @, index: 2, len: 2 }"),
    ("PUSH 2\nBSMX r0\nPUSH -1\nGETLINE r0 ;@", "IndexOutOfBounds { pos: @, index: -1, len: 2 }"),
    ("PUSH 2\nBQMX r0\nPUSH 2\nGETLINE r0 ;@", "IndexOutOfBounds { pos: @, index: 2, len: 2 }"),
    ("PUSH 2\nBQMX r0\nPUSH 0\nPUSH 0x7fffffffffffffff\nSETLINE r0\nPUSH 0\nPUSH 1\nADDLINE r0 ;@",
     "ArithmeticOverflow { pos: Some(@) }"),
    ("PUSH 2\nBQMX r0\nPUSH 0\nPUSH 1\nPUSH -0x8000000000000000\nSETQUAD r0\n"
     "PUSH 1\nPUSH 0\nPUSH -1\nADDQUAD r0 ;@", "ArithmeticOverflow { pos: Some(@) }"),
    # i is tested before j.
    ("PUSH 2\nBQMX r0\nPUSH 2\nPUSH 5\nGETQUAD r0 ;@", "IndexOutOfBounds { pos: @, index: 2, len: 2 }"),
    ("PUSH 2\nBQMX r0\nPUSH 1\nPUSH -4\nPUSH 1\nSETQUAD r0 ;@", "IndexOutOfBounds { pos: @, index: -4, len: 2 }"),
    ("PUSH 0\nPUSH 0\nSETLINE r0 ;@", 'RegisterType { reg: 0, expected: "model|sample", got: "unset" }'),
    ("VEC r0\nPUSH 0\nGETLINE r0 ;@", 'RegisterType { reg: 0, expected: "model|sample", got: "vec<int>" }'),
    ("PUSH 1\nBSMX r0\nPUSH 0\nPUSH 0\nGETQUAD r0 ;@", 'RegisterType { reg: 0, expected: "model", got: "sample" }'),
    ("PUSH 0\nPUSH 0\nPUSH 0\nADDQUAD r3 ;@", 'RegisterType { reg: 3, expected: "model", got: "unset" }'),
    ("PUSH 0\nSETLINE r0 ;@", "StackUnderflow { pos: @ }"),
    ("PUSH 0\nPUSH 0\nSETQUAD r0 ;@", "StackUnderflow { pos: @ }"),
]


@pytest.mark.parametrize("source, message", TERM_ERRORS)
def test_term_errors(source, message):
    _, err = run(source)
    assert err == message.replace("@", str(pos_of(source)))


@pytest.mark.parametrize(
    "source, memory, steps",
    [
        # Model writes charge before the index check; a wrong kind charges nothing.
        ("PUSH 2\nBQMX r0\nPUSH 5\nPUSH 1\nSETLINE r0", 16 + 32, 13),
        ("PUSH 2\nBQMX r0\nPUSH 0\nPUSH 5\nPUSH 1\nADDQUAD r0", 16 + 48, 13),
        ("PUSH 2\nBSMX r0\nPUSH 0\nPUSH 0\nPUSH 1\nADDQUAD r0", 16, 2),
        ("PUSH 2\nBSMX r0\nPUSH 0\nPUSH 5\nSETLINE r0", 16, 2),
    ],
)
def test_failed_term_writes_keep_their_charges(source, memory, steps):
    vm, err = run(source)
    assert err is not None
    assert (vm.memory_used(), extra_steps(vm)) == (memory, steps)


@pytest.mark.parametrize(
    "value, rows, cols, message",
    [
        (TnmxModel("binary", 6), 2, 3, None),
        (TnmxModel("binary", 7), 2, 3, None),
        (TnmxSample("spin", [1] * 6), 3, 2, None),
        (TnmxModel("binary", 5), 2, 3, "InvalidGridDimensions { pos: @, rows: 2, cols: 3 }"),
        (TnmxModel("binary", 5), 0x100000000, 0x100000000,
         "InvalidGridDimensions { pos: @, rows: 4294967296, cols: 4294967296 }"),
        (None, 2, 0, "InvalidGridDimensions { pos: @, rows: 2, cols: 0 }"),
        (None, -1, 5, "InvalidGridDimensions { pos: @, rows: -1, cols: 5 }"),
        (None, 1, 1, 'RegisterType { reg: 0, expected: "model|sample", got: "unset" }'),
        ([1, 2], 1, 1, 'RegisterType { reg: 0, expected: "model|sample", got: "vec<int>" }'),
    ],
)
def test_resize(value, rows, cols, message):
    source = f"{MODEL}\nPUSH {rows}\nPUSH {cols}\nRESIZE r0 ;@\n{OUT0}"
    vm, err = run(source, [value])
    if message is None:
        assert err is None
        assert (vm.outputs()[0].rows, vm.outputs()[0].cols) == (rows, cols)
        assert extra_steps(vm) == 2 * len(getattr(value, "values", []))  # only the copies
    else:
        assert err == message.replace("@", str(pos_of(source)))


GRID_SAMPLE = TnmxSample("binary", [0, 1, 0, 1, 1, 0], rows=2, cols=3)
GRID_MODEL = model_with("integer", 7, linear=[(0, 4), (2, -1), (4, 4), (5, 9)], rows=2, cols=3, k=5)


@pytest.mark.parametrize(
    "value, pushes, op, result, steps",
    [
        (GRID_SAMPLE, (1, 1), "ROWFIND", 0, 9),
        (GRID_SAMPLE, (2, 1), "COLFIND", -1, 6),
        (GRID_SAMPLE, (0, 0), "COLFIND", 0, 6),
        (GRID_SAMPLE, (1,), "ROWSUM", 2, 9),
        (GRID_SAMPLE, (1,), "COLSUM", 2, 6),
        (GRID_SAMPLE, (0,), "ROWSUM", 1, 9),
        (GRID_MODEL, (0, 0), "ROWFIND", 1, 9),
        (GRID_MODEL, (1, 4), "ROWFIND", 1, 9),
        (GRID_MODEL, (1, 7), "ROWFIND", -1, 9),
        (GRID_MODEL, (1, 4), "COLFIND", 1, 6),
        (GRID_MODEL, (0,), "ROWSUM", 3, 9),
        (GRID_MODEL, (1,), "ROWSUM", 13, 9),
        (GRID_MODEL, (2,), "COLSUM", 8, 6),
    ],
)
def test_grid_queries(value, pushes, op, result, steps):
    source = MODEL + "\n" + "\n".join(f"PUSH {v}" for v in pushes) + f"\n{op} r0"
    vm = run_ok(source, [value])
    assert vm.stack() == [result]
    assert extra_steps(vm) == copy_steps(value) + steps


@pytest.mark.parametrize(
    "value, pushes, op, message",
    [
        (TnmxModel("binary", 6), (0,), "ROWSUM", "InvalidGridDimensions { pos: @, rows: 0, cols: 0 }"),
        (TnmxModel("binary", 6, rows=3), (0,), "COLSUM", "InvalidGridDimensions { pos: @, rows: 3, cols: 0 }"),
        (TnmxSample("spin", [1, 1, 1], rows=5, cols=5), (0,), "ROWSUM",
         "InvalidGridDimensions { pos: @, rows: 5, cols: 5 }"),
        (TnmxModel("binary", 4, rows=2**63, cols=1), (0,), "ROWSUM",
         "InvalidGridDimensions { pos: @, rows: 9223372036854775807, cols: 1 }"),
        (GRID_SAMPLE, (2,), "ROWSUM", "IndexOutOfBounds { pos: @, index: 2, len: 2 }"),
        (GRID_SAMPLE, (-1,), "COLSUM", "IndexOutOfBounds { pos: @, index: -1, len: 3 }"),
        (GRID_SAMPLE, (3, 1), "COLFIND", "IndexOutOfBounds { pos: @, index: 3, len: 3 }"),
        (GRID_SAMPLE, (2, 1), "ROWFIND", "IndexOutOfBounds { pos: @, index: 2, len: 2 }"),
        (model_with("binary", 2, linear=[(0, 2**63 - 1), (1, 1)], rows=1, cols=2), (0,), "ROWSUM",
         "ArithmeticOverflow { pos: Some(@) }"),
        (5, (0,), "ROWSUM", 'RegisterType { reg: 0, expected: "model|sample", got: "int" }'),
        (GRID_SAMPLE, (), "COLSUM", "StackUnderflow { pos: @ }"),
    ],
)
def test_grid_query_errors(value, pushes, op, message):
    source = MODEL + "\n" + "\n".join(f"PUSH {v}" for v in pushes) + f"\n{op} r0 ;@"
    _, err = run(source, [value])
    assert err == message.replace("@", str(pos_of(source)))


def test_grid_query_charges_before_walking():
    source = f"{MODEL}\nPUSH 0\nROWSUM r0 ;@"
    vm, err = run(source, [GRID_SAMPLE], steps=4 + 6 + 8)
    assert err == f"StepLimitExceeded {{ pos: Some({pos_of(source)}), requested: 9, used: 10, limit: 18 }}"
    assert vm.stack() == []
