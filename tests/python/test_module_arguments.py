"""How the methods of PySignalProcessor take their arguments: matching, conversion, the
exact messages of every argument error, and the exclusive-use flag."""

import array
import collections
import inspect
import math
import pathlib

import pytest

from tidewell import PySignalProcessor

P = PySignalProcessor

DETECTOR = ("d1", "f1", 1.0, 0.5, True, "downwave")
TRIGGER = ("t1", "d1", "", 0.0, 0.0)


def raw_samples(instance, data):
    results, _ = instance.run_chunk(data)
    return [sample["global:raw_sample"] for sample in results]


def same_float(a, b):
    return repr(a) == repr(b) and math.copysign(1.0, a) == math.copysign(1.0, b)


# ---------------------------------------------------------------------------------------
# Misbehaving and unusual argument objects.


class Float:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class FloatSubclass(float):
    pass


class FloatRaisesValueError:
    def __float__(self):
        raise ValueError("no float today")


class FloatRaisesTypeError:
    def __float__(self):
        raise TypeError("not a number") from KeyError("root cause")


class FloatReturnsStr:
    def __float__(self):
        return "1.0"


class FloatRaisesTypeErrorSubclass:
    class Error(TypeError):
        pass

    def __float__(self):
        raise self.Error("a subclass passes unchanged")


class UnnameableMeta(type):
    def __getattribute__(cls, name):
        if name == "__qualname__":
            raise RuntimeError("no name")
        return super().__getattribute__(name)


class Unnameable(metaclass=UnnameableMeta):
    pass


class SequenceByGetitem:
    """A sequence through the old protocol: __getitem__ until IndexError."""

    def __init__(self, values, length=None):
        self.values = values
        self.length = len(values) if length is None else length

    def __len__(self):
        return self.length

    def __getitem__(self, k):
        return self.values[k]


class LenRaises(SequenceByGetitem):
    def __len__(self):
        raise RuntimeError("length unknown")


class GetitemRaisesTypeError(SequenceByGetitem):
    def __getitem__(self, k):
        if k == 1:
            raise TypeError("item 1 is private")
        return self.values[k]


class ListWithOwnIter(list):
    def __iter__(self):
        return iter([x * 10 for x in list.__iter__(self)])


def fake_type(module, name, **namespace):
    namespace["__module__"] = module
    return type(name, (), namespace)


FakeBool = fake_type("numpy", "bool_", __bool__=lambda self: True)
FakeBoolNumPy2 = fake_type("numpy", "bool", __bool__=lambda self: False)
FakeBoolWithoutSlot = fake_type("numpy", "bool_")
FakeBoolRaisesValueError = fake_type("numpy", "bool_", __bool__=lambda self: 1 / 0)
FakeBoolReturnsInt = fake_type("numpy", "bool_", __bool__=lambda self: 1)
NotNumPyBool = fake_type("numpyx", "bool_", __bool__=lambda self: True)


# ---------------------------------------------------------------------------------------
# Matching arguments to parameters.

ARGUMENT_ERRORS = [
    pytest.param(
        lambda p: P.from_config_file(),
        "PySignalProcessor.from_config_file() missing 1 required positional argument: 'config_path'",
        id="from_config_file-missing",
    ),
    pytest.param(
        lambda p: P.from_config_file("a.yaml", "b.yaml"),
        "PySignalProcessor.from_config_file() takes 1 positional arguments but 2 were given",
        id="from_config_file-too-many",
    ),
    pytest.param(
        lambda p: P.from_config_file(path="a.yaml"),
        "PySignalProcessor.from_config_file() got an unexpected keyword argument 'path'",
        id="from_config_file-unexpected",
    ),
    pytest.param(
        lambda p: P.from_config_file("a.yaml", config_path="b.yaml"),
        "PySignalProcessor.from_config_file() got multiple values for argument 'config_path'",
        id="from_config_file-multiple",
    ),
    pytest.param(
        lambda p: p.add_filter("f1", 0.5),
        "PySignalProcessor.add_filter() missing 2 required positional arguments: 'f_high' and 'fs'",
        id="add_filter-missing-two",
    ),
    pytest.param(
        lambda p: p.add_filter(),
        "PySignalProcessor.add_filter() missing 4 required positional arguments: 'id', 'f_low', 'f_high', and 'fs'",
        id="add_filter-missing-all",
    ),
    pytest.param(
        lambda p: p.add_filter("f1", fs=1000.0, f_high=4.0),
        "PySignalProcessor.add_filter() missing 1 required positional argument: 'f_low'",
        id="add_filter-missing-middle",
    ),
    pytest.param(
        lambda p: p.add_filter("f1", 0.5, 4.0, 1000.0, "steady", 1),
        "PySignalProcessor.add_filter() takes from 4 to 5 positional arguments but 6 were given",
        id="add_filter-too-many",
    ),
    pytest.param(
        lambda p: p.add_filter("f1", 0.5, 4.0, fs=1000.0, id="f2"),
        "PySignalProcessor.add_filter() got multiple values for argument 'id'",
        id="add_filter-multiple",
    ),
    pytest.param(
        lambda p: p.add_filter("f1", 0.5, 4.0, 1000.0, gain=2.0),
        "PySignalProcessor.add_filter() got an unexpected keyword argument 'gain'",
        id="add_filter-unexpected",
    ),
    pytest.param(
        lambda p: p.add_filter("f1", 0.5, 4.0, 1000.0, "steady", 5, gain=2.0),
        "PySignalProcessor.add_filter() takes from 4 to 5 positional arguments but 6 were given",
        id="add_filter-too-many-before-unexpected",
    ),
    pytest.param(
        lambda p: p.add_filter("f1", gain=2.0),
        "PySignalProcessor.add_filter() got an unexpected keyword argument 'gain'",
        id="add_filter-unexpected-before-missing",
    ),
    pytest.param(
        lambda p: p.add_filter("f1", 0.5, 4.0, 1000.0, **{"f\u00e9": 1}),
        "PySignalProcessor.add_filter() got an unexpected keyword argument 'f\u00e9'",
        id="add_filter-unexpected-non-ascii",
    ),
    pytest.param(
        lambda p: p.add_wave_peak_detector(*DETECTOR, 100.0, 200.0, 300.0),
        "PySignalProcessor.add_wave_peak_detector() takes from 6 to 8 positional arguments but 9 were given",
        id="add_wave_peak_detector-too-many",
    ),
    pytest.param(
        lambda p: p.add_wave_peak_detector(*DETECTOR[:5]),
        "PySignalProcessor.add_wave_peak_detector() missing 1 required positional argument: 'wave_polarity'",
        id="add_wave_peak_detector-missing",
    ),
    pytest.param(
        lambda p: p.add_wave_peak_detector(*DETECTOR, 100.0, min_wave_length_ms=50.0),
        "PySignalProcessor.add_wave_peak_detector() got multiple values for argument 'min_wave_length_ms'",
        id="add_wave_peak_detector-multiple-optional",
    ),
    pytest.param(
        lambda p: p.add_pulse_trigger("t1"),
        "PySignalProcessor.add_pulse_trigger() missing 4 required positional arguments: "
        "'activation_detector_id', 'inhibition_detector_id', 'inhibition_cooldown_ms', and 'pulse_cooldown_ms'",
        id="add_pulse_trigger-missing-four",
    ),
    pytest.param(
        lambda p: p.add_pulse_trigger(*TRIGGER, 1.0),
        "PySignalProcessor.add_pulse_trigger() takes 5 positional arguments but 6 were given",
        id="add_pulse_trigger-too-many",
    ),
    pytest.param(
        lambda p: p.run_chunk(),
        "PySignalProcessor.run_chunk() missing 1 required positional argument: 'data'",
        id="run_chunk-missing",
    ),
    pytest.param(
        lambda p: p.run_chunk([1.0], [2.0]),
        "PySignalProcessor.run_chunk() takes 1 positional arguments but 2 were given",
        id="run_chunk-too-many",
    ),
    pytest.param(
        lambda p: p.run_chunk(samples=[1.0]),
        "PySignalProcessor.run_chunk() got an unexpected keyword argument 'samples'",
        id="run_chunk-unexpected",
    ),
    pytest.param(
        lambda p: p.reset_index(1),
        "PySignalProcessor.reset_index() takes no arguments (1 given)",
        id="reset_index-positional",
    ),
    pytest.param(
        lambda p: p.reset_index(index=0),
        "PySignalProcessor.reset_index() takes no keyword arguments",
        id="reset_index-keyword",
    ),
]


@pytest.mark.parametrize(("call", "expected"), ARGUMENT_ERRORS)
def test_argument_errors(processor, call, expected):
    with pytest.raises(TypeError) as error:
        call(processor)
    assert str(error.value) == expected
    assert processor.run_chunk([0.0])[0][0]["global:index"] == 0.0


def add_methods():
    """Every add_* method with its parameter names and its count of required ones, as the
    module reports them, so that a kind added later is in the table below too."""
    methods = []
    for name in sorted(n for n in dir(P) if n.startswith("add_")):
        parameters = list(inspect.signature(getattr(P, name)).parameters.values())[1:]
        required = sum(p.default is inspect.Parameter.empty for p in parameters)
        methods.append((name, [p.name for p in parameters], required))
    return methods


def missing_message(method, names):
    quoted = [f"'{name}'" for name in names]
    listed = " and ".join(quoted) if len(quoted) <= 2 else ", ".join(quoted[:-1]) + ", and " + quoted[-1]
    noun = "argument" if len(names) == 1 else "arguments"
    return f"PySignalProcessor.{method}() missing {len(names)} required positional {noun}: {listed}"


class Unconvertible:
    pass


@pytest.mark.parametrize("by_keyword", [False, True], ids=["positional", "keyword"])
@pytest.mark.parametrize(
    ("method", "names", "required", "given"),
    [
        pytest.param(method, names, required, given, id=f"{method}-{given}")
        for method, names, required in add_methods()
        for given in range(len(names) + 1)
    ],
)
def test_every_add_method_with_any_number_of_arguments(processor, method, names, required, given, by_keyword):
    """0 up to all arguments: by position the first ones, by keyword the last ones (in
    reverse order), so that missing names fall at the start, the end and everywhere between.
    A call either names what is missing or gets as far as converting the first argument."""
    if by_keyword:
        passed = names[len(names) - given :]
        call = lambda: getattr(processor, method)(**{name: Unconvertible() for name in reversed(passed)})  # noqa: E731
    else:
        passed = names[:given]
        call = lambda: getattr(processor, method)(*[Unconvertible() for _ in passed])  # noqa: E731
    missing = [name for name in names[:required] if name not in passed]
    with pytest.raises(TypeError) as error:
        call()
    if missing:
        assert str(error.value) == missing_message(method, missing)
    else:
        assert str(error.value).startswith(f"argument '{names[0]}': ")
    assert processor.run_chunk([0.0])[0][0]["global:index"] == 0.0


def test_keywords_in_any_order(processor):
    processor.add_filter(fs=1000.0, f_high=4.0, f_low=0.5, id="f1")
    processor.add_wave_peak_detector(
        wave_polarity="downwave",
        check_sinusoidness=False,
        sinusoidness_threshold=0.0,
        z_score_threshold=1.0,
        filter_id="f1",
        id="d1",
        max_wave_length_ms=None,
    )
    processor.add_pulse_trigger(
        pulse_cooldown_ms=0.0,
        inhibition_cooldown_ms=0.0,
        inhibition_detector_id="",
        activation_detector_id="d1",
        id="t1",
    )
    results, pulse_time = processor.run_chunk(data=[1.0, 2.0])
    assert {"filters:f1:filtered_sample", "detectors:d1:statistics:z_score", "triggers:t1:triggered"} <= set(results[1])
    assert pulse_time is None


def test_wrong_receiver_is_refused_by_the_interpreter():
    with pytest.raises(TypeError) as error:
        P.run_chunk(object(), [1.0])
    assert str(error.value) == (
        "descriptor 'run_chunk' for 'builtins.PySignalProcessor' objects doesn't apply to a 'object' object"
    )


# ---------------------------------------------------------------------------------------
# Converting arguments.

CONVERSION_ERRORS = [
    pytest.param(
        lambda p: P.from_config_file(pathlib.PurePosixPath("config.yaml")),
        "argument 'config_path': 'PurePosixPath' object cannot be converted to 'PyString'",
        id="config_path-path-object",
    ),
    pytest.param(
        lambda p: P.from_config_file(b"config.yaml"),
        "argument 'config_path': 'bytes' object cannot be converted to 'PyString'",
        id="config_path-bytes",
    ),
    pytest.param(
        lambda p: p.add_filter(1, 0.5, 4.0, 1000.0),
        "argument 'id': 'int' object cannot be converted to 'PyString'",
        id="id-int",
    ),
    pytest.param(
        lambda p: p.add_filter(1, "x", 4.0, 1000.0),
        "argument 'id': 'int' object cannot be converted to 'PyString'",
        id="first-parameter-first",
    ),
    pytest.param(
        lambda p: p.add_filter("f1", "0.5", 4.0, 1000.0),
        "argument 'f_low': must be real number, not str",
        id="f_low-str",
    ),
    pytest.param(
        lambda p: p.add_filter("f1", 0.5, None, 1000.0),
        "argument 'f_high': must be real number, not NoneType",
        id="f_high-none",
    ),
    pytest.param(
        lambda p: p.add_filter("f1", 0.5, 4.0, 1000.0, 1),
        "argument 'start': 'int' object cannot be converted to 'PyString'",
        id="start-int",
    ),
    pytest.param(
        lambda p: p.add_filter("f1", 0.5, 4.0, 1000.0, start=b"steady"),
        "argument 'start': 'bytes' object cannot be converted to 'PyString'",
        id="start-bytes",
    ),
    pytest.param(
        lambda p: p.add_filter("f1", 0.5, 4.0, FloatReturnsStr()),
        "argument 'fs': FloatReturnsStr.__float__ returned non-float (type str)",
        id="fs-float-returns-str",
    ),
    pytest.param(
        lambda p: p.add_filter("f1", 0.5, 4.0, FloatRaisesTypeError()),
        "argument 'fs': not a number",
        id="fs-float-raises-type-error",
    ),
    pytest.param(
        lambda p: p.add_wave_peak_detector("d1", "f1", 1.0, 0.5, 1, "downwave"),
        "argument 'check_sinusoidness': 'int' object cannot be converted to 'PyBool'",
        id="check_sinusoidness-int",
    ),
    pytest.param(
        lambda p: p.add_wave_peak_detector("d1", "f1", 1.0, 0.5, None, "downwave"),
        "argument 'check_sinusoidness': 'NoneType' object cannot be converted to 'PyBool'",
        id="check_sinusoidness-none",
    ),
    pytest.param(
        lambda p: p.add_wave_peak_detector("d1", "f1", 1.0, 0.5, "true", "downwave"),
        "argument 'check_sinusoidness': 'str' object cannot be converted to 'PyBool'",
        id="check_sinusoidness-str",
    ),
    pytest.param(
        lambda p: p.add_wave_peak_detector("d1", "f1", 1.0, 0.5, NotNumPyBool(), "downwave"),
        "argument 'check_sinusoidness': 'bool_' object cannot be converted to 'PyBool'",
        id="check_sinusoidness-other-module",
    ),
    pytest.param(
        lambda p: p.add_wave_peak_detector("d1", "f1", 1.0, 0.5, FakeBoolWithoutSlot(), "downwave"),
        "argument 'check_sinusoidness': object of type 'numpy.bool_' does not define a '__bool__' conversion",
        id="check_sinusoidness-numpy-without-slot",
    ),
    pytest.param(
        lambda p: p.add_wave_peak_detector("d1", "f1", 1.0, 0.5, FakeBoolReturnsInt(), "downwave"),
        "argument 'check_sinusoidness': __bool__ should return bool, returned int",
        id="check_sinusoidness-numpy-slot-fails",
    ),
    pytest.param(
        lambda p: p.add_wave_peak_detector("d1", "f1", 1.0, 0.5, True, b"downwave"),
        "argument 'wave_polarity': 'bytes' object cannot be converted to 'PyString'",
        id="wave_polarity-bytes",
    ),
    pytest.param(
        lambda p: p.add_wave_peak_detector(*DETECTOR, min_wave_length_ms="10"),
        "argument 'min_wave_length_ms': must be real number, not str",
        id="min_wave_length_ms-str",
    ),
    pytest.param(
        lambda p: p.add_wave_peak_detector(*DETECTOR, max_wave_length_ms=[1.0]),
        "argument 'max_wave_length_ms': must be real number, not list",
        id="max_wave_length_ms-list",
    ),
    pytest.param(
        lambda p: p.add_pulse_trigger("t1", "d1", None, 0.0, 0.0),
        "argument 'inhibition_detector_id': 'NoneType' object cannot be converted to 'PyString'",
        id="inhibition_detector_id-none",
    ),
    pytest.param(
        lambda p: p.add_pulse_trigger("t1", "d1", "", 0.0, "5"),
        "argument 'pulse_cooldown_ms': must be real number, not str",
        id="pulse_cooldown_ms-str",
    ),
    pytest.param(
        lambda p: p.run_chunk("1.0"),
        "argument 'data': a str cannot be converted to a list of numbers",
        id="data-str",
    ),
    pytest.param(
        lambda p: p.run_chunk({1.0, 2.0}),
        "argument 'data': 'set' object cannot be converted to 'Sequence'",
        id="data-set",
    ),
    pytest.param(
        lambda p: p.run_chunk({0: 1.0}),
        "argument 'data': 'dict' object cannot be converted to 'Sequence'",
        id="data-dict",
    ),
    pytest.param(
        lambda p: p.run_chunk(iter([1.0])),
        "argument 'data': 'list_iterator' object cannot be converted to 'Sequence'",
        id="data-iterator",
    ),
    pytest.param(
        lambda p: p.run_chunk(3.0),
        "argument 'data': 'float' object cannot be converted to 'Sequence'",
        id="data-float",
    ),
    pytest.param(
        lambda p: p.run_chunk(Unnameable()),
        "argument 'data': '<failed to extract type name>' object cannot be converted to 'Sequence'",
        id="data-unnameable-type",
    ),
    pytest.param(
        lambda p: p.run_chunk([1.0, "2.0"]),
        "argument 'data': must be real number, not str",
        id="data-item-str",
    ),
    pytest.param(
        lambda p: p.run_chunk((1.0, None)),
        "argument 'data': must be real number, not NoneType",
        id="data-item-none",
    ),
    pytest.param(
        lambda p: p.run_chunk(GetitemRaisesTypeError([1.0, 2.0, 3.0])),
        "argument 'data': item 1 is private",
        id="data-getitem-raises",
    ),
    pytest.param(
        lambda p: p.run_chunk(["x"] * 2 + [1.0]),
        "argument 'data': must be real number, not str",
        id="data-first-item",
    ),
]


@pytest.mark.parametrize(("call", "expected"), CONVERSION_ERRORS)
def test_conversion_errors(filtered_processor, call, expected):
    with pytest.raises(TypeError) as error:
        call(filtered_processor)
    assert type(error.value) is TypeError
    assert str(error.value) == expected
    # Nothing ran and nothing was added: the next sample is still index 0 and has only the
    # global keys and the filter's.
    (sample,), _ = filtered_processor.run_chunk([0.0])
    assert sample["global:index"] == 0.0
    assert sorted(sample) == sorted(
        ["global:index", "global:raw_sample", "global:channel", "global:timestamp_ms", "filters:f1:filtered_sample"]
    )


def test_reworded_error_keeps_the_cause(processor):
    with pytest.raises(TypeError) as error:
        processor.add_filter("f1", 0.5, 4.0, FloatRaisesTypeError())
    assert str(error.value) == "argument 'fs': not a number"
    assert type(error.value.__cause__) is KeyError
    assert error.value.__cause__.args == ("root cause",)
    replaced = error.value.__context__
    assert type(replaced) is TypeError and str(replaced) == "not a number"


@pytest.mark.parametrize(
    ("call", "error_type", "expected"),
    [
        pytest.param(
            lambda p: p.add_filter("f1", FloatRaisesValueError(), 4.0, 1000.0),
            ValueError,
            "no float today",
            id="float-value-error",
        ),
        pytest.param(
            lambda p: p.add_filter("f1", FloatRaisesTypeErrorSubclass(), 4.0, 1000.0),
            FloatRaisesTypeErrorSubclass.Error,
            "a subclass passes unchanged",
            id="type-error-subclass",
        ),
        pytest.param(
            lambda p: p.add_filter("f1", 10**400, 4.0, 1000.0),
            OverflowError,
            "int too large to convert to float",
            id="int-overflow",
        ),
        pytest.param(
            lambda p: p.run_chunk([1.0, 10**400]),
            OverflowError,
            "int too large to convert to float",
            id="data-int-overflow",
        ),
        pytest.param(
            lambda p: p.run_chunk([1.0, FloatRaisesValueError()]),
            ValueError,
            "no float today",
            id="data-item-value-error",
        ),
        pytest.param(
            lambda p: p.add_wave_peak_detector("d1", "f1", 1.0, 0.5, FakeBoolRaisesValueError(), "downwave"),
            ZeroDivisionError,
            "division by zero",
            id="numpy-bool-slot-raises",
        ),
    ],
)
def test_other_errors_pass_unchanged(filtered_processor, call, error_type, expected):
    with pytest.raises(error_type) as error:
        call(filtered_processor)
    assert type(error.value) is error_type
    assert str(error.value) == expected


def test_unencodable_str_raises_the_encoding_error(processor):
    with pytest.raises(UnicodeEncodeError) as error:
        processor.add_filter("f\udc80", 0.5, 4.0, 1000.0)
    assert error.value.reason == "surrogates not allowed"
    with pytest.raises(UnicodeEncodeError):
        P.from_config_file("\ud800.yaml")


@pytest.mark.parametrize(
    ("item", "expected"),
    [
        pytest.param(2.5, 2.5, id="float"),
        pytest.param(-0.0, -0.0, id="negative-zero"),
        pytest.param(float("inf"), float("inf"), id="infinity"),
        pytest.param(1, 1.0, id="int"),
        pytest.param(2**53 + 1, float(2**53 + 1), id="int-rounded"),
        pytest.param(True, 1.0, id="true"),
        pytest.param(False, 0.0, id="false"),
        pytest.param(Index(7), 7.0, id="__index__"),
        pytest.param(Float(1.25), 1.25, id="__float__"),
        pytest.param(FloatSubclass(3.5), 3.5, id="float-subclass"),
    ],
)
def test_float_conversion(processor, item, expected):
    (value,) = raw_samples(processor, [item])
    assert type(value) is float
    assert same_float(value, expected)


def test_nan_passes_through(processor):
    (value,) = raw_samples(processor, [float("nan")])
    assert math.isnan(value)


@pytest.mark.parametrize(
    ("data", "expected"),
    [
        pytest.param((1, 2.5, True), [1.0, 2.5, 1.0], id="tuple"),
        pytest.param(range(3), [0.0, 1.0, 2.0], id="range"),
        pytest.param(b"\x01\x02", [1.0, 2.0], id="bytes"),
        pytest.param(bytearray(b"\x03"), [3.0], id="bytearray"),
        pytest.param(array.array("d", [0.5, -1.5]), [0.5, -1.5], id="array-double"),
        pytest.param(array.array("i", [4, -5]), [4.0, -5.0], id="array-int"),
        pytest.param(memoryview(array.array("d", [1.0, 2.0, 3.0]))[::2], [1.0, 3.0], id="memoryview-strided"),
        pytest.param(collections.deque([6.0, 7]), [6.0, 7.0], id="deque"),
        pytest.param(SequenceByGetitem([1.0, 2.0]), [1.0, 2.0], id="getitem-protocol"),
        pytest.param(LenRaises([1.0, 2.0]), [1.0, 2.0], id="len-raises"),
        pytest.param(SequenceByGetitem([1.0, 2.0], length=2**62), [1.0, 2.0], id="len-lies-huge"),
        pytest.param(SequenceByGetitem([1.0, 2.0, 3.0], length=0), [1.0, 2.0, 3.0], id="len-lies-small"),
        pytest.param(ListWithOwnIter([1.0, 2.0]), [10.0, 20.0], id="list-subclass-iter"),
        pytest.param([], [], id="empty-list"),
    ],
)
def test_sequence_conversion(processor, data, expected):
    assert raw_samples(processor, data) == expected


# ---------------------------------------------------------------------------------------
# check_sinusoidness.


def sinusoidness_reported(instance, check):
    """Adds a detector with this check_sinusoidness value and says whether it reports a
    sinusoidness for the waves of a 5 Hz sine."""
    instance.add_wave_peak_detector("d1", "f1", 0.1, 0.0, check, "downwave")
    sine = [math.sin(2 * math.pi * 5 * k / 1000) for k in range(1000)]
    results, _ = instance.run_chunk(sine)
    assert any("detectors:d1:detected" in sample for sample in results)
    return any("detectors:d1:sinusoidness" in sample for sample in results)


@pytest.mark.parametrize(
    ("check", "expected"),
    [
        pytest.param(True, True, id="true"),
        pytest.param(False, False, id="false"),
        pytest.param(FakeBool(), True, id="numpy.bool_-by-name"),
        pytest.param(FakeBoolNumPy2(), False, id="numpy.bool-by-name"),
    ],
)
def test_bool_conversion(filtered_processor, check, expected):
    assert sinusoidness_reported(filtered_processor, check) is expected


@pytest.mark.parametrize("truth", [True, False], ids=["True_", "False_"])
def test_numpy_bool_is_accepted(filtered_processor, truth):
    numpy = pytest.importorskip("numpy")
    value = numpy.bool_(truth)
    assert sinusoidness_reported(filtered_processor, value) is truth


@pytest.mark.parametrize(
    "extra",
    [
        pytest.param({}, id="omitted"),
        pytest.param({"min_wave_length_ms": None, "max_wave_length_ms": None}, id="none"),
    ],
)
def test_optional_limits_absent(filtered_processor, extra):
    # With a lower limit of 1000 ms no wave of a 5 Hz sine would be accepted; without
    # limits they are.
    filtered_processor.add_wave_peak_detector("d1", "f1", 0.1, 0.0, False, "downwave", **extra)
    sine = [math.sin(2 * math.pi * 5 * k / 1000) for k in range(1000)]
    results, _ = filtered_processor.run_chunk(sine)
    assert any(sample.get("detectors:d1:detected") == 1.0 for sample in results)


def test_optional_limit_given_applies(filtered_processor):
    filtered_processor.add_wave_peak_detector("d1", "f1", 0.1, 0.0, False, "downwave", Index(1000), None)
    sine = [math.sin(2 * math.pi * 5 * k / 1000) for k in range(1000)]
    results, _ = filtered_processor.run_chunk(sine)
    assert any("detectors:d1:detected" in sample for sample in results)
    assert not any(sample.get("detectors:d1:detected") == 1.0 for sample in results)


# ---------------------------------------------------------------------------------------
# The exclusive-use flag.


class ReentrantSequence(SequenceByGetitem):
    """Calls `action` on the instance from inside __getitem__ and lets its error out."""

    def __init__(self, values, action):
        super().__init__(values)
        self.action = action

    def __getitem__(self, k):
        if k == 1:
            self.action()
        return self.values[k]


REENTRANT_CALLS = [
    pytest.param(lambda p: p.reset_index(), id="reset_index"),
    pytest.param(lambda p: p.run_chunk([1.0]), id="run_chunk"),
    pytest.param(lambda p: p.add_filter("f2", 1.0, 2.0, 100.0), id="add_filter"),
    pytest.param(lambda p: p.add_wave_peak_detector("d2", "f1", 1.0, 0.5, True, "upwave"), id="add_detector"),
    pytest.param(lambda p: p.add_pulse_trigger("t2", "d1", "", 0.0, 0.0), id="add_trigger"),
]


@pytest.mark.parametrize("reenter", REENTRANT_CALLS)
def test_reentry_from_data_is_already_borrowed(filtered_processor, reenter):
    filtered_processor.run_chunk([5.0, 6.0])
    data = ReentrantSequence([1.0, 2.0, 3.0], lambda: reenter(filtered_processor))
    with pytest.raises(RuntimeError) as error:
        filtered_processor.run_chunk(data)
    assert str(error.value) == "Already borrowed"
    # Nothing changed, and the instance works normally again.
    results, _ = filtered_processor.run_chunk([1.0])
    assert results[0]["global:index"] == 2.0
    assert not any(key.startswith(("filters:f2", "detectors:", "triggers:")) for key in results[0])
    filtered_processor.reset_index()
    assert filtered_processor.run_chunk([1.0])[0][0]["global:index"] == 0.0


def test_reentry_from_a_float_parameter(filtered_processor):
    class Reentrant:
        def __float__(self):
            filtered_processor.reset_index()
            return 1.0

    with pytest.raises(RuntimeError) as error:
        filtered_processor.add_filter("f2", Reentrant(), 4.0, 1000.0)
    assert str(error.value) == "Already borrowed"
    assert "filters:f2:filtered_sample" not in filtered_processor.run_chunk([1.0])[0][0]


def test_flag_is_held_only_during_the_call(filtered_processor):
    seen = []

    def reenter():
        try:
            filtered_processor.reset_index()
        except RuntimeError as error:
            seen.append(str(error))

    results, _ = filtered_processor.run_chunk(ReentrantSequence([1.0, 2.0, 3.0], reenter))
    assert seen == ["Already borrowed"]
    assert [sample["global:index"] for sample in results] == [0.0, 1.0, 2.0]
    filtered_processor.reset_index()


def test_call_from_another_thread_is_already_borrowed(filtered_processor):
    import threading

    outcome = []

    def other_thread():
        try:
            filtered_processor.reset_index()
        except RuntimeError as error:
            outcome.append(str(error))

    def reenter():
        # The conversion runs Python code, so another thread may get the interpreter and
        # call the same instance meanwhile; join() hands it the lock and waits for it.
        thread = threading.Thread(target=other_thread)
        thread.start()
        thread.join()

    results, _ = filtered_processor.run_chunk(ReentrantSequence([1.0, 2.0], reenter))
    assert outcome == ["Already borrowed"]
    assert len(results) == 2


def test_another_instance_is_not_borrowed(empty_config, filtered_processor):
    other = P.from_config_file(empty_config)
    data = ReentrantSequence([1.0, 2.0, 3.0], lambda: other.run_chunk([9.0]))
    results, _ = filtered_processor.run_chunk(data)
    assert len(results) == 3
    assert other.run_chunk([0.0])[0][0]["global:index"] == 1.0


def test_failed_conversion_leaves_index_unchanged(processor):
    processor.run_chunk([1.0, 2.0])
    with pytest.raises(TypeError):
        processor.run_chunk([1.0, "two", 3.0])
    assert processor.run_chunk([0.0])[0][0]["global:index"] == 2.0
