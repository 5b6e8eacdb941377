"""`cmake --install`: the installed modules and libraries work on their own, away from the build
tree, and give the same results as the build tree's."""
import glob
import json
import os
import shutil
import site
import subprocess
import sys

import pytest
import torch

import xpu_platform
import zerbin
from conftest import BUILD_DIR

LIBRARIES = ["libplexa_device.so", "libplexa_sycl.so", "libxpu_torch.so"]


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    """A fresh install prefix the build tree has been installed into."""
    prefix = str(tmp_path_factory.mktemp("prefix"))
    subprocess.run([shutil.which("cmake"), "--install", BUILD_DIR, "--prefix", prefix],
                   check=True, capture_output=True)
    return prefix


@pytest.fixture(scope="module")
def package_dir(prefix):
    """The directory holding the installed modules."""
    found = glob.glob(f"{prefix}/**/zerbin.*.so", recursive=True)
    assert len(found) == 1
    return os.path.dirname(found[0])


def installed_elf_files(package_dir):
    return (glob.glob(os.path.join(package_dir, "*.so"))
            + glob.glob(os.path.join(package_dir, "zerbin.libs", "*.so")))


def test_layout_is_a_package_directory_the_interpreter_searches(prefix, package_dir):
    modules = sorted(os.path.basename(path).split(".")[0]
                     for path in glob.glob(os.path.join(package_dir, "*.so")))
    assert modules == ["xpu_platform", "zerbin"]
    assert sorted(os.listdir(os.path.join(package_dir, "zerbin.libs"))) == LIBRARIES
    # Installed into the interpreter's own prefix, the modules would need no PYTHONPATH.
    below_prefix = os.path.relpath(package_dir, prefix)
    assert any(path.endswith(os.sep + below_prefix) for path in site.getsitepackages())


def runtime_paths(elf_file):
    dynamic = subprocess.run(["readelf", "-d", elf_file], check=True, capture_output=True,
                             text=True).stdout
    paths = []
    for line in dynamic.splitlines():
        if "(RUNPATH)" in line or "(RPATH)" in line:
            paths += line.split("[", 1)[1].rstrip("]").split(":")
    return paths


def test_runtime_paths_are_relative_to_the_installed_files(package_dir):
    build = os.path.realpath(BUILD_DIR)
    for elf_file in installed_elf_files(package_dir):
        paths = runtime_paths(elf_file)
        assert any(path.startswith("$ORIGIN") for path in paths), elf_file
        assert not [path for path in paths
                    if os.path.realpath(path).startswith(build + os.sep)], elf_file


# Runs both operators with the installed modules only, and reports which files the process maps.
USER_PROCESS = """
import json, sys
import torch, zerbin, xpu_platform
x, w, q, k, v = torch.load(sys.argv[1])
y = zerbin.forward(x.to("xpu"), w.to("xpu"))
attention = zerbin.sdp_forward(q.to("xpu"), k.to("xpu"), v.to("xpu"))
xpu_platform.synchronize()
torch.save([y.cpu(), attention.cpu()], sys.argv[2])
with open("/proc/self/maps") as maps:
    mapped = sorted({line.split()[-1] for line in maps if line.rstrip().endswith(".so")})
print(json.dumps({"path": sys.path, "mapped": mapped}))
"""


def test_installed_modules_run_without_the_build_tree(package_dir, tmp_path):
    generator = torch.Generator().manual_seed(7)
    x = torch.randn(3, 4096, generator=generator).half()
    w = torch.randn(2, 4096, 16, generator=generator).half()
    q, k, v = (torch.randn(1, 4, length, 128, generator=generator).half() for length in (1, 40, 40))
    torch.save([x, w, q, k, v], tmp_path / "inputs.pt")
    env = {name: value for name, value in os.environ.items()
           if name not in ("PYTHONPATH", "LD_LIBRARY_PATH", "ZERBIN_BUILD_DIR")}
    result = subprocess.run(
        [sys.executable, "-c", USER_PROCESS, str(tmp_path / "inputs.pt"), str(tmp_path / "out.pt")],
        cwd=tmp_path, env=dict(env, PYTHONPATH=package_dir), capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    seen = json.loads(result.stdout)

    build = os.path.realpath(BUILD_DIR)
    assert not [path for path in seen["path"] if os.path.realpath(path) == build]
    assert not [path for path in seen["mapped"] if path.startswith(build + os.sep)]
    ours = [path for path in seen["mapped"] if os.path.basename(path) in LIBRARIES
            or os.path.basename(path).startswith(("zerbin.", "xpu_platform."))]
    assert len(ours) == len(LIBRARIES) + 2
    assert all(path.startswith(package_dir + os.sep) for path in ours)

    y, attention = torch.load(tmp_path / "out.pt")
    expected_y = zerbin.forward(x.to("xpu"), w.to("xpu"))
    expected_attention = zerbin.sdp_forward(q.to("xpu"), k.to("xpu"), v.to("xpu"))
    xpu_platform.synchronize()
    assert torch.equal(y, expected_y.cpu())
    assert torch.equal(attention, expected_attention.cpu())
