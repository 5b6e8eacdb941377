"""The module zerbin: its interface, the entry functions' checks and their profiling scopes."""
import glob
import os
import subprocess

import pytest

import zerbin
from conftest import BUILD_DIR, assert_check_failure, errors_seen_by_a_user, profiled_scopes
from tensor_builders import cpu, xpu

LINEAR_SCOPE = "vorlix_linear_fp16_forward"
SDP_SCOPE = "vorlix_sdp_fp16_forward"


def test_module_has_no_docstring_and_exactly_two_functions():
    assert zerbin.__doc__ is None
    assert sorted(name for name in vars(zerbin) if not name.startswith("__")) == [
        "forward", "sdp_forward"]


@pytest.mark.parametrize("function, signature, doc", [
    (zerbin.forward, "(arg0: torch.Tensor, arg1: torch.Tensor) -> torch.Tensor",
     "Linear forward (XPU)"),
    (zerbin.sdp_forward,
     "(arg0: torch.Tensor, arg1: torch.Tensor, arg2: torch.Tensor) -> torch.Tensor",
     "SDP forward (XPU)"),
])
def test_function_docstrings(function, signature, doc):
    assert function.__doc__ == f"{function.__name__}{signature}\n\n{doc}\n"


def other_interpreters():
    """Python 3 interpreters on this machine that are not the one the module is built for."""
    found = []
    for path in sorted(glob.glob("/root/.pyenv/versions/3.*/bin/python3")):
        version = os.path.basename(os.path.dirname(os.path.dirname(path)))
        if not version.startswith("3.11."):
            found.append(pytest.param(path, version, id=version))
    return found


# Loads the module file under another interpreter. Prints SKIP when that interpreter cannot load
# PyTorch's Python library at all (its C API lacks symbols the library needs), since then the
# module's initialisation is never reached.
IMPORT_UNDER = """
import ctypes, glob, importlib.machinery, importlib.util
try:
    ctypes.CDLL("libtorch_python.so", mode=ctypes.RTLD_GLOBAL)
except OSError:
    print("SKIP")
    raise SystemExit(0)
path = glob.glob({build!r} + "/zerbin.*.so")[0]
loader = importlib.machinery.ExtensionFileLoader("zerbin", path)
importlib.util.module_from_spec(importlib.util.spec_from_loader("zerbin", loader))
"""


@pytest.mark.parametrize("interpreter, version", other_interpreters())
def test_import_refuses_other_interpreter_versions(interpreter, version):
    result = subprocess.run([interpreter, "-c", IMPORT_UNDER.format(build=BUILD_DIR)],
                            capture_output=True, text=True)
    if result.stdout.strip() == "SKIP":
        pytest.skip(f"PyTorch's Python library does not load under Python {version}")
    assert result.returncode != 0
    assert ("ImportError: Python version mismatch: module was compiled for Python 3.11, "
            f"but the interpreter version is incompatible: {version}") in result.stderr


@pytest.mark.parametrize("call", [
    pytest.param(lambda x, w: zerbin.forward(x), id="one argument"),
    pytest.param(lambda x, w: zerbin.forward(x, w, w), id="three arguments"),
    pytest.param(lambda x, w: zerbin.forward(1.0, w), id="not a tensor"),
    pytest.param(lambda x, w: zerbin.forward(input=x, weights=w), id="keywords"),
    pytest.param(lambda x, w: zerbin.sdp_forward(x, x), id="sdp two arguments"),
])
def test_argument_mismatch_is_a_type_error_before_any_check(call):
    # CPU tensors: had an entry function run, its device check would raise a RuntimeError.
    with profiled_scopes() as scopes:
        with pytest.raises(TypeError, match="incompatible function arguments"):
            call(cpu(1, 4096), cpu(256, 4096, 16))
    assert [name for name, _ in scopes if name in (LINEAR_SCOPE, SDP_SCOPE)] == []


# name: (call, entry function, message, line)
CHECKS = {
    "input on cpu": ("zerbin.forward(cpu(1, 4096), xpu(256, 4096, 16))",
                     "linear_forward", "input must be a XPU tensor", 45),
    "both on cpu": ("zerbin.forward(cpu(1, 4096), cpu(256, 4096, 16))",
                    "linear_forward", "input must be a XPU tensor", 45),
    # The entry function's checks come before the front end reads any size.
    "1-d input on cpu": ("zerbin.forward(cpu(4096), xpu(256, 4096, 16))",
                         "linear_forward", "input must be a XPU tensor", 45),
    "transposed input": ("zerbin.forward(xpu(4096, 2).t(), xpu(256, 4096, 16))",
                         "linear_forward", "input must be contiguous", 45),
    "weights on cpu": ("zerbin.forward(xpu(1, 4096), cpu(256, 4096, 16))",
                       "linear_forward", "weights must be a XPU tensor", 46),
    "transposed weights": ("zerbin.forward(xpu(1, 4096), xpu(256, 16, 4096).transpose(1, 2))",
                           "linear_forward", "weights must be contiguous", 46),
    "q on cpu": ("zerbin.sdp_forward(cpu(1, 32, 1, 128), xpu(1, 32, 9, 128), xpu(1, 32, 9, 128))",
                 "sdp_forward", "q must be a XPU tensor", 56),
    "all on cpu": ("zerbin.sdp_forward(cpu(1, 32, 1, 128), cpu(1, 32, 9, 128), cpu(1, 32, 9, 128))",
                   "sdp_forward", "q must be a XPU tensor", 56),
    "3-d q on cpu": ("zerbin.sdp_forward(cpu(1, 32, 128), xpu(1, 32, 9, 128), xpu(1, 32, 9, 128))",
                     "sdp_forward", "q must be a XPU tensor", 56),
    "k and v on cpu": (
        "zerbin.sdp_forward(xpu(1, 32, 1, 128), cpu(1, 32, 9, 128), cpu(1, 32, 9, 128))",
        "sdp_forward", "k must be a XPU tensor", 57),
    "v on cpu": ("zerbin.sdp_forward(xpu(1, 32, 1, 128), xpu(1, 32, 9, 128), cpu(1, 32, 9, 128))",
                 "sdp_forward", "v must be a XPU tensor", 58),
}


@pytest.fixture(scope="module")
def user_errors():
    return errors_seen_by_a_user({name: call for name, (call, *_) in CHECKS.items()})


@pytest.mark.parametrize("name", CHECKS)
def test_check_failure_names_message_function_file_and_line(name, user_errors):
    _, function, message, line = CHECKS[name]
    assert_check_failure(user_errors[name], message, function, "linear_xpu_fp16", line)


@pytest.mark.parametrize("name", CHECKS)
def test_failed_check_opens_no_profiling_scope(name):
    call, _, message, _ = CHECKS[name]
    with profiled_scopes() as scopes:
        with pytest.raises(RuntimeError, match=f"^{message}"):
            eval(call)
    assert [n for n, _ in scopes if n in (LINEAR_SCOPE, SDP_SCOPE)] == []


def test_forward_scope_records_the_input_only():
    x, w = xpu(3, 4096), xpu(2, 4096, 16)
    with profiled_scopes() as scopes:
        zerbin.forward(x, w)
    assert [shapes for name, shapes in scopes if name == LINEAR_SCOPE] == [[[3, 4096]]]


def test_sdp_forward_scope_records_q_k_v():
    q, k, v = xpu(2, 32, 1, 128), xpu(2, 32, 24, 128), xpu(2, 32, 24, 128)
    with profiled_scopes() as scopes:
        zerbin.sdp_forward(q, k, v)
    assert [shapes for name, shapes in scopes if name == SDP_SCOPE] == [
        [[2, 32, 1, 128], [2, 32, 24, 128], [2, 32, 24, 128]]]

