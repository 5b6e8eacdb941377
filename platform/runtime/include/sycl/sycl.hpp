#pragma once
// The host side of the SYCL subset: queues, command groups, events, errors, device images.
#include <sycl/detail/code_location.hpp>
#include <sycl/device.hpp>
#include <sycl/event.hpp>
#include <sycl/exception.hpp>
#include <sycl/ext/plexa/device_image.hpp>
#include <sycl/handler.hpp>
#include <sycl/half.hpp>
#include <sycl/nd_item.hpp>
#include <sycl/queue.hpp>
#include <sycl/range.hpp>
