// binary16 throughput benchmarks
