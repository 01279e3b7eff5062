// Charts drawn by uPlot on a canvas: sessions and minutes by day on the Usage page,
// and what the organization uses against its plan on the Billing page. The table
// or facts beside each chart carry the same figures for anyone who reads rather
// than looks.
import { useEffect, useRef } from "react";
import uPlot from "uplot";
import "uplot/dist/uPlot.min.css";

const ACCENT = "#1f6feb";
const SECOND = "#8250df";
const LIMIT = "#d0d7de";

function useChart(make: (width: number) => uPlot.Options, data: uPlot.AlignedData, deps: unknown[]) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const fit = () => Math.max(200, Math.min(el.clientWidth || 640, 900));
    const options = make(fit());
    const chart = new uPlot(options, data, el);
    // The chart follows its box (a narrower or zoomed window), so that the page never scrolls
    // sideways for it.
    let width = fit();
    const resized = new ResizeObserver(() => {
      if (fit() === width) return;
      width = fit();
      chart.setSize({ width: make(width).width, height: options.height });
    });
    resized.observe(el);
    return () => {
      resized.disconnect();
      chart.destroy();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, deps);
  return box;
}

// Sessions as bars and minutes as a line, one point per UTC day.
export function SessionsChart({ days, label, sessionsLabel, minutesLabel }: { days: Array<{ day: string; sessions: number; sessionSeconds: number }>; label: string; sessionsLabel: string; minutesLabel: string }) {
  const data: uPlot.AlignedData = [
    days.map((d) => Date.parse(`${d.day}T00:00:00Z`) / 1000),
    days.map((d) => d.sessions),
    days.map((d) => Math.round(d.sessionSeconds / 6) / 10),
  ];
  const box = useChart(
    (width) => ({
      width,
      height: 220,
      tzDate: (ts) => uPlot.tzDate(new Date(ts * 1000), "Etc/UTC"),
      scales: { x: { time: true }, m: { auto: true } },
      axes: [{}, { label: sessionsLabel }, { scale: "m", side: 1, label: minutesLabel, grid: { show: false } }],
      series: [
        {},
        { label: sessionsLabel, stroke: ACCENT, fill: `${ACCENT}55`, paths: uPlot.paths.bars!({ size: [0.7, 40] }), points: { show: false } },
        { label: minutesLabel, stroke: SECOND, width: 2, scale: "m" },
      ],
    }),
    data,
    [JSON.stringify(days), sessionsLabel, minutesLabel],
  );
  // Focusable: a box narrower than the chart's least width scrolls, by keyboard too.
  return <div className="chart" ref={box} role="img" aria-label={label} tabIndex={0} />;
}

// Each measure (seats, computers) as a bar of what is used beside a bar of what the plan allows.
// The bars carry no legend of their own: the facts beside them name each figure.
export function PlanChart({ items, label }: { items: Array<{ name: string; used: number; of: number }>; label: string }) {
  const data: uPlot.AlignedData = [items.map((_, i) => i), items.map((x) => x.used), items.map((x) => x.of)];
  const box = useChart(
    (width) => ({
      width: Math.min(width, 420),
      height: 200,
      legend: { show: false },
      scales: { x: { time: false, range: [-0.5, items.length - 0.5] }, y: { range: (_u, _min, max) => [0, Math.max(1, max)] } },
      axes: [{ splits: () => items.map((_, i) => i), values: () => items.map((x) => x.name), grid: { show: false } }, {}],
      series: [
        {},
        { stroke: ACCENT, fill: ACCENT, paths: uPlot.paths.bars!({ size: [0.35, 60], align: -1 }), points: { show: false } },
        { stroke: "#8c959f", fill: LIMIT, paths: uPlot.paths.bars!({ size: [0.35, 60], align: 1 }), points: { show: false } },
      ],
    }),
    data,
    [JSON.stringify(items)],
  );
  // Focusable: a box narrower than the chart's least width scrolls, by keyboard too.
  return <div className="chart" ref={box} role="img" aria-label={label} tabIndex={0} />;
}
