// launch and barrier benchmarks
