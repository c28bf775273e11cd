"""The module object and the class PySignalProcessor as Python sees them."""

import importlib
import inspect
import subprocess
import sys
import textwrap

import pytest

import tidewell
from tidewell import PySignalProcessor


def test_module_docstring_is_one_sentence():
    assert tidewell.__doc__ == "A Python module implemented in C++."


def test_all_lists_the_class_only():
    assert type(tidewell.__all__) is list
    assert tidewell.__all__ == ["PySignalProcessor"]
    assert tidewell.PySignalProcessor is PySignalProcessor


def test_module_has_no_functions():
    public = {name for name in vars(tidewell) if not name.startswith("__")}
    assert public == {"PySignalProcessor"}


def test_reimport_returns_the_same_module():
    module = sys.modules.pop("tidewell")
    try:
        again = importlib.import_module("tidewell")
        assert again is module
        assert again.__all__ == ["PySignalProcessor"]
    finally:
        sys.modules["tidewell"] = module


def test_subinterpreter_import_is_refused():
    testcapi = pytest.importorskip("_testcapi")
    assert hasattr(testcapi, "run_in_subinterp")
    script = textwrap.dedent(
        """
        import _testcapi, tidewell
        code = '''
        try:
            import tidewell
        except ImportError as error:
            print("refused:", error)
        else:
            print("imported")
        '''
        _testcapi.run_in_subinterp(code)
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert done.stdout == (
        "refused: tidewell does not support subinterpreters: it can only be imported by the interpreter "
        "that imported it first\n"
    )


@pytest.mark.parametrize(
    ("attribute", "expected"),
    [
        pytest.param("__name__", "PySignalProcessor", id="name"),
        pytest.param("__qualname__", "PySignalProcessor", id="qualname"),
        pytest.param("__module__", "builtins", id="module"),
        pytest.param("__doc__", None, id="doc"),
        pytest.param("__bases__", (object,), id="bases"),
    ],
)
def test_class_attributes(attribute, expected):
    assert getattr(PySignalProcessor, attribute) == expected


def test_class_repr_names_builtins():
    assert repr(PySignalProcessor) == "<class 'builtins.PySignalProcessor'>"


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda: PySignalProcessor(), id="call"),
        pytest.param(lambda: PySignalProcessor("config.yaml"), id="call-with-argument"),
        pytest.param(lambda: PySignalProcessor.__new__(PySignalProcessor), id="__new__"),
    ],
)
def test_no_constructor(make):
    with pytest.raises(TypeError) as error:
        make()
    assert str(error.value) == "No constructor defined"


def test_instances_take_no_attributes(processor):
    assert not hasattr(processor, "__dict__")
    with pytest.raises(AttributeError):
        processor.extra = 1
    with pytest.raises(TypeError):
        import weakref

        weakref.ref(processor)


def test_class_cannot_be_subclassed_or_patched():
    with pytest.raises(TypeError):
        type("Sub", (PySignalProcessor,), {})
    with pytest.raises(TypeError):
        PySignalProcessor.run_chunk = None


@pytest.mark.parametrize(
    ("method", "text_signature"),
    [
        pytest.param("from_config_file", "(config_path)", id="from_config_file"),
        pytest.param("add_filter", "($self, id, f_low, f_high, fs, start=None)", id="add_filter"),
        pytest.param(
            "add_wave_peak_detector",
            "($self, id, filter_id, z_score_threshold, sinusoidness_threshold, check_sinusoidness, "
            "wave_polarity, min_wave_length_ms=None, max_wave_length_ms=None)",
            id="add_wave_peak_detector",
        ),
        pytest.param(
            "add_pulse_trigger",
            "($self, id, activation_detector_id, inhibition_detector_id, inhibition_cooldown_ms, pulse_cooldown_ms)",
            id="add_pulse_trigger",
        ),
        pytest.param("reset_index", "($self)", id="reset_index"),
        pytest.param("run_chunk", "($self, data)", id="run_chunk"),
    ],
)
def test_text_signatures(method, text_signature):
    function = getattr(PySignalProcessor, method)
    assert function.__text_signature__ == text_signature
    assert function.__doc__ is None


def test_signatures_as_inspect_reads_them():
    signature = inspect.signature(PySignalProcessor.add_wave_peak_detector)
    parameters = list(signature.parameters.values())
    assert [p.name for p in parameters][:2] == ["self", "id"]
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in parameters[1:])
    assert [p.default for p in parameters[-2:]] == [None, None]
    assert str(inspect.signature(PySignalProcessor.from_config_file)) == "(config_path)"


def test_from_config_file_is_a_static_method():
    assert isinstance(inspect.getattr_static(PySignalProcessor, "from_config_file"), staticmethod)


def test_stub_sits_beside_the_module():
    from pathlib import Path

    stub = Path(tidewell.__file__).with_name("tidewell.pyi")
    if not stub.is_file():
        pytest.skip("module not loaded from an installed wheel")
    text = stub.read_text()
    assert "class PySignalProcessor" in text
    for method in (
        "from_config_file",
        "add_filter",
        "add_wave_peak_detector",
        "add_pulse_trigger",
        "reset_index",
        "run_chunk",
    ):
        assert f"def {method}(" in text


def test_stub_declares_what_the_module_reports():
    """Every method of the stub in the source tree has the parameters, defaults and order of
    the text signature the module reports."""
    import ast
    from pathlib import Path

    stub = Path(__file__).resolve().parents[2] / "src" / "bindings" / "python" / "tidewell.pyi"
    tree = ast.parse(stub.read_text())
    (cls,) = [node for node in tree.body if isinstance(node, ast.ClassDef) and node.name == "PySignalProcessor"]
    declared = {node.name: node for node in cls.body if isinstance(node, ast.FunctionDef)}
    methods = {
        name
        for name, value in vars(PySignalProcessor).items()
        if not name.startswith("__") and getattr(value, "__text_signature__", None)
    }
    assert methods <= set(declared)
    for name in methods:
        reported = inspect.signature(getattr(PySignalProcessor, name))
        arguments = declared[name].args
        names = [a.arg for a in arguments.args]
        required = inspect.Parameter.empty
        defaults = [required] * (len(names) - len(arguments.defaults)) + [
            ast.literal_eval(d) for d in arguments.defaults
        ]
        expected = [(p.name, p.default) for p in reported.parameters.values()]
        assert list(zip(names, defaults)) == expected, name


def test_version_is_written_once():
    """The installed distribution and the tools package carry the version of CMakeLists.txt."""
    import importlib.metadata
    import re
    from pathlib import Path

    import tidewell_tools

    cmake = (Path(__file__).resolve().parents[2] / "CMakeLists.txt").read_text()
    version = re.search(r"project\(tidewell VERSION ([0-9.]+)", cmake).group(1)
    assert importlib.metadata.version("tidewell") == version
    assert tidewell_tools.__version__ == version
