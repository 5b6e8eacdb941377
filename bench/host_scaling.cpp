// How far this host lets arithmetic scale from one CPU to all of them, with no memory traffic at
// all: every thread runs the same register-only loop of independent multiply-adds, first one
// thread alone, then one per CPU at once. A kernel bound by its arithmetic cannot scale better
// than this loop does; on a virtual machine or a CPU whose clock drops as more cores run, the
// ceiling sits below the CPU count. Prints both times (best of several tries) and the ratio
// of the work done per second.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

using float16_lanes = float __attribute__((vector_size(64)));

constexpr long steps = 40'000'000;

// Eight independent chains keep the multiply-add units busy; the result is returned so the
// compiler cannot drop the loop.
float register_loop() {
  float16_lanes chains[8];
  for (int c = 0; c < 8; ++c) chains[c] = float16_lanes{} + (1.0f + c * 1e-3f);
  const float16_lanes scale = float16_lanes{} + 0.999999f;
  const float16_lanes offset = float16_lanes{} + 1e-7f;
  for (long i = 0; i < steps; ++i)
    for (auto& chain : chains) chain = chain * scale + offset;
  float sum = 0;
  for (const auto& chain : chains)
    for (int lane = 0; lane < 16; ++lane) sum += chain[lane];
  return sum;
}

double seconds_with(unsigned threads) {
  std::vector<float> sums(threads);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] { sums[t] = register_loop(); });
  }
  for (auto& worker : workers) worker.join();
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  volatile float keep = sums[0];
  (void)keep;
  return elapsed.count();
}

}  // namespace

int main() {
  const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  double one = 1e30, all = 1e30;
  for (int attempt = 0; attempt < 3; ++attempt) {
    one = std::min(one, seconds_with(1));
    all = std::min(all, seconds_with(cpus));
  }
  std::printf("register-only loop: 1 thread %.3f s, %u threads %.3f s, scaling %.1fx\n", one, cpus,
              all, cpus * one / all);
}
