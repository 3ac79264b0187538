"""What several benchmarks share (not a benchmark: `scripts/bench` runs the files of bench/)."""
