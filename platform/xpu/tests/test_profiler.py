"""The kernel profiler, the registered device images and torch's own record-function events."""
import pytest
import torch

import xpu_platform
import xpu_test_kernels as kernels

RANGES = [
    ((16384, 1), (64, 1)),
    ((44032, 1), (64, 1)),
    ((11264, 4), (11, 4)),
    ((0, 1), (64, 1)),
]


def test_one_record_per_submission_with_name_and_launch_range():
    kernels.empty_kernel(0, [64, 1], [64, 1], "before")
    xpu_platform.profiler_start()
    for i, (global_range, local_range) in enumerate(RANGES):
        kernels.empty_kernel(i % 2, list(global_range), list(local_range), f"launch{i}")
    xpu_platform.profiler_stop()
    kernels.empty_kernel(0, [64, 1], [64, 1], "after")

    records = xpu_platform.profiler_records()
    assert [r["name"] for r in records] == [f"launch{i}" for i in range(len(RANGES))]
    for record, (global_range, local_range) in zip(records, RANGES):
        assert record["global_range"] == global_range
        assert record["local_range"] == local_range
        assert record["kernel_name"] == kernels.empty_kernel_name()
        assert record["file"].endswith("test_kernels.cpp")
        assert record["line"] > 0 and record["function"]
        assert 0 < record["start_ns"] <= record["end_ns"]


def test_starting_again_drops_earlier_records():
    xpu_platform.profiler_start()
    kernels.empty_kernel(0, [1, 1], [1, 1], "old")
    xpu_platform.profiler_start()
    kernels.empty_kernel(0, [1, 1], [1, 1], "new")
    xpu_platform.profiler_stop()
    assert [r["name"] for r in xpu_platform.profiler_records()] == ["new"]


def test_device_images_list_the_registered_kernels():
    images = xpu_platform.device_images()
    test_images = [i for i in images
                   if any(k["name"] == kernels.empty_kernel_name() for k in i["kernels"])]
    assert len(test_images) == 1
    image = test_images[0]
    assert image["explicit_simd"] is True
    assert image["required_sub_group_size"] == 1
    assert image["required_aspects"] == []
    assert all(k["name"].startswith("_ZTS") and k["slm_bytes"] == 0 for k in image["kernels"])
    assert len(image["kernels"]) == 7


@pytest.mark.parametrize("inputs", [1, 3])
def test_torch_profiler_shows_record_function_scopes_with_their_inputs(inputs):
    # torch's own profiler (this build has no Kineto) is what the product's tests use to check
    # its record-function scopes.
    tensors = [torch.ones(2, 3 + i, device="xpu:0") for i in range(inputs)]
    with torch.autograd.profiler.profile(use_kineto=False, record_shapes=True) as profile:
        kernels.record_scope("zerbin_test_scope", tensors)
    events = [e for e in profile.function_events if e.name == "zerbin_test_scope"]
    assert len(events) == 1
    assert events[0].input_shapes == [[2, 3 + i] for i in range(inputs)]
