import random

import pytest

from darud.vm import TnmxModel, TnmxSample

DOMAIN_ERRORS = [
    (("integer",), {}, "integer domain requires k argument"),
    (("integer",), {"k": None}, "integer domain requires k argument"),
    (("integer",), {"k": 1}, "integer domain requires k >= 2, got k=1"),
    (("integer",), {"k": -(2**63)}, "integer domain requires k >= 2, got k=-9223372036854775808"),
    (("spin",), {"k": 3}, 'domain="spin" does not take k'),
    (("binary",), {"k": 2}, 'domain="binary" does not take k'),
    (("Binary",), {}, 'unknown domain "Binary"; expected "binary", "spin", or "integer"'),
    (("xyz",), {"k": 3}, 'unknown domain "xyz"; expected "binary", "spin", or "integer"'),
    (("",), {}, 'unknown domain ""; expected "binary", "spin", or "integer"'),
    (("bin ary",), {}, 'unknown domain "bin ary"; expected "binary", "spin", or "integer"'),
    (('a"b\\c',), {}, 'unknown domain "a\\"b\\\\c"; expected "binary", "spin", or "integer"'),
    (("x\n\t\r\0\x01\x7fé\ud800",), {},
     'unknown domain "x\\n\\t\\r\\0\\u{1}\\u{7f}é\\u{d800}"; expected "binary", "spin", or "integer"'),
    (("spin",), {"k": 3, "rows": 2}, 'domain="spin" does not take k'),
]


@pytest.mark.parametrize("args, kwargs, message", DOMAIN_ERRORS)
@pytest.mark.parametrize("cls, second", [(TnmxModel, 4), (TnmxSample, [])])
def test_domain_errors(cls, second, args, kwargs, message):
    with pytest.raises(ValueError) as e:
        cls(args[0], second, **kwargs)
    assert str(e.value) == message


@pytest.mark.parametrize(
    "args, kwargs, domain, k",
    [
        (("binary", 3), {}, "binary", None),
        (("spin", 3), {"k": None}, "spin", None),
        (("integer", 3), {"k": 2}, "integer", 2),
        (("integer", 3), {"k": 2**63 - 1}, "integer", 2**63 - 1),
    ],
)
def test_model_properties(args, kwargs, domain, k):
    m = TnmxModel(*args, **kwargs)
    assert (m.domain, m.k, m.size, m.rows, m.cols) == (domain, k, 3, 0, 0)
    assert repr(m) == f"TnmxModel(domain={domain}, size=3)"
    assert m.linear_items() == [] and m.quadratic_items() == []
    with pytest.raises(AttributeError):
        m.size = 4


def test_model_grid_and_extreme_sizes():
    m = TnmxModel("binary", 2**64 - 1, 5, cols=7)
    assert (m.size, m.rows, m.cols) == (2**64 - 1, 5, 7)
    assert repr(m) == "TnmxModel(domain=binary, size=18446744073709551615)"
    assert TnmxModel(domain="spin", size=0).size == 0


def test_terms_edge_cases():
    m = TnmxModel("binary", 3)
    m.set_quad(2, 0, 5)
    assert m.quadratic_items() == [((0, 2), 5)]
    assert m.get_quad(0, 2) == m.get_quad(2, 0) == 5
    m.set_quad(0, 2, 0)
    assert m.quadratic_items() == []
    m.set_linear(1, 7)
    m.set_linear(0, -1)
    assert m.linear_items() == [(0, -1), (1, 7)]
    m.set_linear(1, 0)
    assert m.linear_items() == [(0, -1)]
    m.set_linear(5, 0)
    assert m.linear_items() == [(0, -1)]
    m.set_linear(10, 1)
    assert m.get_linear(10) == 1 and m.get_linear(9) == 0
    m.set_quad(4, 4, -(2**63))
    m.set_quad(2**64 - 1, 0, 2**63 - 1)
    assert m.quadratic_items() == [((0, 2**64 - 1), 2**63 - 1), ((4, 4), -(2**63))]
    m.set_quad(i=1, j=3, value=9)
    assert m.get_quad(j=1, i=3) == 9


def test_terms_match_a_reference_in_key_order():
    rng = random.Random(3)
    m = TnmxModel("spin", 50)
    lin, quad = {}, {}
    for _ in range(20000):
        i, j, v = rng.randrange(60), rng.randrange(60), rng.randrange(-2, 3)
        if rng.random() < 0.3:
            m.set_linear(i, v)
            lin[i] = v
        else:
            m.set_quad(i, j, v)
            quad[(min(i, j), max(i, j))] = v
    assert m.linear_items() == sorted((k, v) for k, v in lin.items() if v)
    assert m.quadratic_items() == sorted((k, v) for k, v in quad.items() if v)


@pytest.mark.parametrize(
    "args, kwargs, domain, k, values",
    [
        (("binary", [1, 0, 1]), {"rows": 5, "cols": 5}, "binary", None, [1, 0, 1]),
        (("spin", (1, -1)), {}, "spin", None, [1, -1]),
        (("integer", range(4)), {"k": 4}, "integer", 4, [0, 1, 2, 3]),
        (("binary", b"\x00\x01"), {}, "binary", None, [0, 1]),
        (("binary", []), {}, "binary", None, []),
        (("binary", [True, False]), {}, "binary", None, [1, 0]),
    ],
)
def test_sample_construction(args, kwargs, domain, k, values):
    s = TnmxSample(*args, **kwargs)
    assert (s.domain, s.k, s.values) == (domain, k, values)
    assert (s.rows, s.cols) == (kwargs.get("rows", 0), kwargs.get("cols", 0))
    assert repr(s) == f"TnmxSample(domain={domain}, len={len(values)})"
    got = s.values
    got.append(9)
    assert s.values == values


@pytest.mark.parametrize(
    "domain, values, k, message",
    [
        ("spin", [1, 0], None, "sample value 0 at variable 1 is outside the spin {-1, +1} domain"),
        ("integer", [0, 3], 3, "sample value 3 at variable 1 is outside the integer {0, ..., 2} domain"),
        ("integer", [-1], 2, "sample value -1 at variable 0 is outside the integer {0, ..., 1} domain"),
        ("binary", [0, 1, 2, -1], None, "sample value 2 at variable 2 is outside the binary {0, 1} domain"),
        ("binary", [-1], None, "sample value -1 at variable 0 is outside the binary {0, 1} domain"),
        ("spin", [-(2**63)], None,
         "sample value -9223372036854775808 at variable 0 is outside the spin {-1, +1} domain"),
    ],
)
def test_sample_out_of_domain(domain, values, k, message):
    with pytest.raises(ValueError) as e:
        TnmxSample(domain, values, k=k)
    assert str(e.value) == message


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


def test_index_objects_are_accepted():
    m = TnmxModel("binary", Index(4), rows=Index(2), cols=Index(2))
    m.set_linear(Index(1), Index(-3))
    assert m.get_linear(Index(1)) == -3
    assert TnmxSample("binary", [Index(1)]).values == [1]
    assert TnmxModel("integer", 1, k=Index(3)).k == 3


CONVERSION_ERRORS = [
    (lambda: TnmxModel(b"binary", 1), TypeError, "domain"),
    (lambda: TnmxModel(None, 1), TypeError, "domain"),
    (lambda: TnmxModel("binary", -1), OverflowError, "size"),
    (lambda: TnmxModel("binary", 2**64), OverflowError, "size"),
    (lambda: TnmxModel("binary", 1.0), TypeError, "size"),
    (lambda: TnmxModel("binary", 1, -1), OverflowError, "rows"),
    (lambda: TnmxModel("binary", 1, 0, "2"), TypeError, "cols"),
    (lambda: TnmxModel("integer", 1, k=2**63), OverflowError, "k"),
    (lambda: TnmxModel("integer", 1, k="3"), TypeError, "k"),
    (lambda: TnmxSample("binary", "01"), TypeError, "values"),
    (lambda: TnmxSample("binary", 5), TypeError, "values"),
    (lambda: TnmxSample("binary", {0: 1}), TypeError, "values"),
    (lambda: TnmxSample("binary", [0, "1"]), TypeError, "values"),
    (lambda: TnmxSample("binary", [0, 2**63]), OverflowError, "values"),
    (lambda: TnmxSample(1, [0]), TypeError, "domain"),
    (lambda: TnmxSample("binary", [0], rows=-2), OverflowError, "rows"),
    (lambda: TnmxModel("binary", 1).get_linear(-1), OverflowError, "i"),
    (lambda: TnmxModel("binary", 1).set_linear(0, 2**63), OverflowError, "value"),
    (lambda: TnmxModel("binary", 1).set_quad(0, "1", 1), TypeError, "j"),
    (lambda: TnmxModel("binary", 1).get_quad(0.5, 1), TypeError, "i"),
]


@pytest.mark.parametrize("call, exc, name", CONVERSION_ERRORS)
def test_conversion_errors_name_the_parameter(call, exc, name):
    with pytest.raises(exc) as e:
        call()
    assert f"while processing '{name}'" in getattr(e.value, "__notes__", [])


def test_conversion_happens_before_domain_parsing():
    with pytest.raises(OverflowError):
        TnmxModel("nonsense", -1)
    with pytest.raises(TypeError):
        TnmxSample("spin", [0, "x"])


def test_failed_setter_leaves_the_model_unchanged():
    m = TnmxModel("binary", 2)
    m.set_linear(0, 4)
    with pytest.raises(OverflowError):
        m.set_linear(0, -(2**63) - 1)
    with pytest.raises(TypeError):
        m.set_quad(0, 1)
    assert m.linear_items() == [(0, 4)] and m.quadratic_items() == []


@pytest.mark.parametrize(
    "call",
    [
        lambda: TnmxModel("binary"),
        lambda: TnmxModel("binary", 1, 0, 0, None, 5),
        lambda: TnmxModel("binary", 1, shape=3),
        lambda: TnmxSample(domain="binary", values=[], domain2=1),
        lambda: TnmxModel("binary", 1).get_linear(),
        lambda: TnmxModel("binary", 1).get_linear(0, 1),
        lambda: TnmxModel("binary", 1).set_linear(0, value=1, i=0),
        lambda: TnmxModel("binary", 1).linear_items(1),
        lambda: TnmxModel("binary", 1).quadratic_items(x=1),
    ],
)
def test_argument_errors(call):
    with pytest.raises(TypeError):
        call()


def test_signatures_and_docs():
    assert TnmxModel.__module__ == TnmxSample.__module__ == "darud.vm"
    assert TnmxModel.__text_signature__ == "(domain, size, rows=0, cols=0, k=None)"
    assert TnmxSample.__text_signature__ == "(domain, values, rows=0, cols=0, k=None)"
    for name, sig in [
        ("get_linear", "($self, i)"),
        ("set_linear", "($self, i, value)"),
        ("get_quad", "($self, i, j)"),
        ("set_quad", "($self, i, j, value)"),
        ("linear_items", "($self)"),
        ("quadratic_items", "($self)"),
    ]:
        assert getattr(TnmxModel, name).__text_signature__ == sig
    assert TnmxModel.linear_items.__doc__ == "Return the sparse linear terms as `list[(index, coefficient)]`."
    assert TnmxModel.quadratic_items.__doc__ == (
        "Return the sparse quadratic terms as `list[((i, j), coefficient)]`\nwith `i <= j`."
    )
    assert not hasattr(TnmxSample, "set_linear")


def test_subclasses_keep_the_native_value():
    class Named(TnmxModel):
        pass

    m = Named("spin", 2)
    m.set_quad(1, 0, 3)
    assert isinstance(m, TnmxModel) and m.quadratic_items() == [((0, 1), 3)]
    assert repr(m) == "TnmxModel(domain=spin, size=2)"


def test_models_cross_into_and_out_of_a_vm_as_copies():
    from model_programs import run_ok

    big = TnmxModel("binary", 3000, rows=2, cols=1500)
    for i in range(3000):
        big.set_linear(i, i + 1)
        big.set_quad(i, (i * 7) % 3000, 2)
    before = (big.linear_items(), big.quadratic_items())
    sample = TnmxSample("spin", [1, -1], rows=1, cols=2)
    source = "\n".join([
        "PUSH 0\nINPUT r0", "PUSH 5\nPUSH 0\nSETLINE r0", "PUSH 1\nPUSH 2\nPUSH 9\nADDQUAD r0",
        "PUSH 0\nOUTPUT r0", "PUSH 1\nINPUT r1", "PUSH 1\nPUSH 1\nSETLINE r1", "PUSH 1\nOUTPUT r1",
    ])
    vm = run_ok(source, [big, sample], slots=2)
    assert (big.linear_items(), big.quadratic_items()) == before
    assert sample.values == [1, -1]
    out, out_sample = vm.outputs()
    assert out.get_linear(5) == 0 and out.get_quad(2, 1) == 9 and out.get_linear(6) == 7
    assert (out.size, out.rows, out.cols, out_sample.rows, out_sample.cols) == (3000, 2, 1500, 1, 2)
    assert out_sample.values == [1, 1]
    out.set_linear(6, 0)
    out.set_quad(0, 0, 1)
    again = vm.outputs()[0]
    assert again.get_linear(6) == 7 and again.get_quad(0, 0) == 2
    assert (big.get_linear(6), big.get_linear(5), big.get_quad(1, 2)) == (7, 6, 0)


@pytest.mark.host_memory
@pytest.mark.parametrize("n", [10**18, 2**62, 2**63 - 1])
def test_impossible_sample_lengths_raise_memory_error(n):
    with pytest.raises(MemoryError):
        TnmxSample("binary", range(n))


def test_values_that_shrink_their_sequence_stop_the_conversion():
    values = [0] * 5

    class Clearing:
        def __index__(self):
            values.clear()
            return 1

    values[0] = Clearing()
    assert TnmxSample("binary", values).values == [1]
