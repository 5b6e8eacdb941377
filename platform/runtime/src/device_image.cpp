/*
 * Keeps a process-wide registry of device images behind one mutex, each image tagged with the
 * number of the registration that added it. Constructing an image_registration appends its images
 * under a fresh number, and destroying it removes exactly those. registered_images copies the
 * images out, and verified_kernel_slm_bytes searches them for a kernel whose image's aspects the
 * device has, returning its shared local memory size or raising the matching error.
 */
#include <mutex>
#include <utility>

#include <sycl/exception.hpp>
#include <sycl/ext/plexa/device_image.hpp>

#include "event_state.hpp"
#include "image_registry.hpp"

namespace sycl {
inline namespace _V1 {
namespace ext::plexa {

namespace {

struct registered_image {
  uint64_t registration;
  device_image image;
};

// Images are few (one per kernel family and element-type set) and launches look them up by
// scanning; a registration or a lookup holds the lock only for that scan.
struct image_registry {
  std::mutex mutex;
  std::vector<registered_image> images;
  uint64_t next_registration = 1;
};

image_registry& registry() {
  // Never destroyed: modules may unregister from their own static destructors after ours ran.
  static image_registry* const instance = new image_registry;
  return *instance;
}

const char* aspect_name(aspect a) {
  switch (a) {
    case aspect::cpu: return "cpu";
    case aspect::gpu: return "gpu";
    case aspect::accelerator: return "accelerator";
    case aspect::custom: return "custom";
    case aspect::fp16: return "fp16";
    case aspect::fp64: return "fp64";
  }
  return "unknown";
}

}  // namespace

image_registration::image_registration(std::vector<device_image> images)
    : images_(std::move(images)) {
  image_registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // Numbers start at 1 and only grow, so removal by number never touches another registration's
  // images, even identical ones.
  id_ = r.next_registration++;
  for (const device_image& image : images_) r.images.push_back({id_, image});
}

image_registration::~image_registration() {
  image_registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::vector<registered_image> kept;
  kept.reserve(r.images.size());
  // Rebuilding the vector keeps the remaining images in registration order, which
  // registered_images promises.
  for (registered_image& entry : r.images) {
    if (entry.registration != id_) kept.push_back(std::move(entry));
  }
  r.images = std::move(kept);
}

std::vector<device_image> registered_images() {
  image_registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::vector<device_image> snapshot;
  snapshot.reserve(r.images.size());
  for (const registered_image& entry : r.images) snapshot.push_back(entry.image);
  return snapshot;
}

launch_info get_launch_info(const event& e) {
  if (!e.state()) return launch_info{};
  return e.state()->info;
}

}  // namespace ext::plexa

namespace detail {

uint32_t verified_kernel_slm_bytes(const std::string& kernel_name, const device& dev) {
  ext::plexa::image_registry& r = ext::plexa::registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const ext::plexa::device_image* unsupported = nullptr;
  // The initial value is read only once unsupported is set, which also sets missing.
  aspect missing = aspect::gpu;
  for (const ext::plexa::registered_image& entry : r.images) {
    for (const ext::plexa::kernel_entry& kernel : entry.image.kernels) {
      if (kernel.name != kernel_name) continue;
      bool supported = true;
      for (aspect required : entry.image.required_aspects) {
        if (!dev.has(required)) {
          supported = false;
          // Only the first image that lacks an aspect is remembered, and only its first missing
          // aspect is named in the error.
          if (unsupported == nullptr) {
            unsupported = &entry.image;
            missing = required;
          }
          break;
        }
      }
      // The first supporting match wins; an image lacking an aspect is skipped rather than fatal,
      // since a later image may still supply the kernel.
      if (supported) return kernel.slm_bytes;
    }
  }
  if (unsupported != nullptr) {
    throw exception(errc::kernel_not_supported, "kernel " + kernel_name + " requires the aspect " +
                                                    ext::plexa::aspect_name(missing) +
                                                    ", which the device lacks");
  }
  throw exception(errc::runtime, "kernel " + kernel_name + " is in no registered device image");
}

}  // namespace detail
}  // namespace _V1
}  // namespace sycl
