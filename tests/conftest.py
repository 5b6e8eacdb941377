"""Puts the build directory (ZERBIN_BUILD_DIR, default build/ of this checkout) on sys.path, so
that the modules zerbin and xpu_platform import, and offers what several test files share."""
import contextlib
import json
import os
import subprocess
import sys

BUILD_DIR = os.environ.get(
    "ZERBIN_BUILD_DIR",
    os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "build"))
sys.path.insert(0, BUILD_DIR)

import torch  # noqa: E402


@contextlib.contextmanager
def profiled_scopes():
    """Yields a list that, after the block, holds (name, recorded input shapes) of every profiling
    scope opened inside it, from torch's own profiler recording inputs."""
    scopes = []
    with torch.autograd.profiler.profile(use_kineto=False, record_shapes=True) as profile:
        yield scopes
    scopes.extend((event.name, event.input_shapes) for event in profile.function_events)


# Runs calls in a process that imports only torch and zerbin, as a user's program does, and prints
# the text of the RuntimeError each raised. With TORCH_SHOW_CPP_STACKTRACES=1 PyTorch's translation
# of a c10::Error keeps the line "Exception raised from <function> at <file>:<line>"; other modules
# (xpu_platform among them) install translators that always drop it.
_USER_PROCESS = """
import json, sys
sys.path.insert(0, sys.argv[1])
import torch, zerbin
from tensor_builders import *
texts = {}
for name, call in json.loads(sys.argv[2]).items():
    try:
        eval(call)
        texts[name] = None
    except RuntimeError as error:
        texts[name] = str(error)
print(json.dumps(texts))
"""


def errors_seen_by_a_user(calls):
    """{name: text of the RuntimeError raised by the call expression, or None} for {name: call};
    the expressions may use the builders of tensor_builders.py."""
    result = subprocess.run(
        [sys.executable, "-c", _USER_PROCESS, BUILD_DIR, json.dumps(calls)],
        capture_output=True, text=True, cwd=os.path.dirname(__file__), check=True,
        env=dict(os.environ, TORCH_SHOW_CPP_STACKTRACES="1"))
    return json.loads(result.stdout)


def assert_check_failure(text, message, function, file, line):
    """The text of a c10::Error raised through the check failure: the message on the first line,
    then the location it was raised from."""
    first, _, rest = text.partition("\n")
    assert first == message
    assert rest.startswith(f"Exception raised from {function} at {file}:{line} ")
