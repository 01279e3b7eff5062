// What the benches say of their samples.

// The nearest-rank percentile of sorted values.
export const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1))];

// Median, 95th percentile, least and greatest of samples in milliseconds (each null without
// samples), each passed through `round`.
export function spread(samples, round = (v) => v) {
  const sorted = [...samples].sort((a, b) => a - b);
  const at = (v) => round(sorted.length ? v : null);
  return {
    median_ms: at(percentile(sorted, 50)),
    p95_ms: at(percentile(sorted, 95)),
    min_ms: at(sorted[0]),
    max_ms: at(sorted[sorted.length - 1]),
  };
}
