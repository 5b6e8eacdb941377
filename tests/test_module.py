"""The module zerbin: its interface, the entry functions' checks and their profiling scopes."""
import json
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


# The module is built for Debian's Python 3.11. Each version string is reported by the C API of
# an interpreter made for the purpose (fixtures/python_reporting_version.cpp), which runs the
# module's initialisation as any interpreter does.
REFUSED_VERSIONS = {
    "3.10.13": "3.10.13 (main, Aug 24 2023, 12:59:26) [GCC 12.2.0]",
    "3.12.0": "3.12.0 (main, Oct  2 2023, 13:45:54) [GCC 12.2.0]",
    "3.9.18": "3.9.18 (main, Sep  1 2023, 14:02:30) [GCC 12.2.0]",
    "3.110.0": "3.110.0",  # begins with "3.11", then a digit
}
ACCEPTED_VERSIONS = {
    "3.11.0": "3.11.0 (main, Oct 24 2022, 18:26:48) [GCC 12.2.0]",
    "3.11.14": "3.11.14 (main, Oct 10 2025, 08:00:00) [Clang 17.0.0]",
    "3.11.0rc1": "3.11.0rc1",
}

# Imports torch and then zerbin as a user's program does; prints the version string that the C API
# reported, then "imported" and the module's functions, or the ImportError and whether a module
# object was left behind.
IMPORT_AS_A_USER = """
import ctypes, json, sys
sys.path.insert(0, sys.argv[1])
import torch
version = ctypes.pythonapi.Py_GetVersion
version.restype = ctypes.c_char_p
outcome = {"reported": version().decode()}
try:
    import zerbin
    outcome["imported"] = [name for name in vars(zerbin) if not name.startswith("__")]
except ImportError as error:
    outcome["error"] = str(error)
    outcome["module left"] = "zerbin" in sys.modules
print(json.dumps(outcome))
"""


@pytest.fixture(scope="module")
def imports_by_version():
    """{version: outcome of IMPORT_AS_A_USER under that reported version}, the processes run at
    once."""
    interpreter = os.path.join(BUILD_DIR, "python_reporting_version")
    running = {
        name: subprocess.Popen([interpreter, "-c", IMPORT_AS_A_USER, BUILD_DIR],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               env=dict(os.environ, PYTHON_REPORTED_VERSION=version))
        for name, version in {**REFUSED_VERSIONS, **ACCEPTED_VERSIONS}.items()}
    outcomes = {}
    for name, process in running.items():
        stdout, stderr = process.communicate()
        assert process.returncode == 0, stderr
        outcomes[name] = json.loads(stdout.splitlines()[-1])
    return outcomes


@pytest.mark.parametrize("name", REFUSED_VERSIONS)
def test_import_refuses_other_interpreter_versions(name, imports_by_version):
    version = REFUSED_VERSIONS[name]
    outcome = imports_by_version[name]
    assert outcome["reported"] == version
    assert outcome["error"] == ("Python version mismatch: module was compiled for Python 3.11, "
                                f"but the interpreter version is incompatible: {version}.")
    assert not outcome["module left"]


@pytest.mark.parametrize("name", ACCEPTED_VERSIONS)
def test_import_accepts_every_3_11_interpreter(name, imports_by_version):
    outcome = imports_by_version[name]
    assert outcome["reported"] == ACCEPTED_VERSIONS[name]
    assert sorted(outcome["imported"]) == ["forward", "sdp_forward"]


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

