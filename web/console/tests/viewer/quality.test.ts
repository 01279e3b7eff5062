// The quality report: intervals, counter resets and the first-frame time.
import { describe, expect, it } from "vitest";

import { CandidateType } from "../../src/proto";
import { candidateTypeOf, QualitySampler, type QualityStats } from "../../src/viewer/quality";

const stats = (over: Partial<QualityStats>): QualityStats => ({
  framesDecoded: 0,
  freezes: 0,
  freezeMs: 0,
  packetsReceived: 0,
  packetsLost: 0,
  rttMs: 20,
  kbps: 800,
  localCandidate: "host",
  remoteCandidate: "srflx",
  ...over,
});

describe("quality sampling", () => {
  it("reports differences 10 s or more apart, the first frame time exactly once", () => {
    const q = new QualitySampler();
    q.approved(1000);
    q.approved(5000); // the first approval counts
    expect(q.sample(stats({ framesDecoded: 10, packetsReceived: 100 }), 1500)).toBeUndefined();
    expect(q.sample(stats({ framesDecoded: 200, packetsReceived: 2000 }), 11_499)).toBeUndefined();
    const first = q.sample(stats({ framesDecoded: 300, packetsReceived: 3000, packetsLost: 5, freezes: 1, freezeMs: 250 }), 11_500)!;
    expect(first).toMatchObject({
      intervalMs: 10_000,
      framesDecoded: 290,
      packetsReceived: 2900,
      packetsLost: 5,
      freezes: 1,
      freezeMs: 250,
      rttMs: 20,
      bitrateKbps: 800,
      candidateType: CandidateType.SRFLX,
      firstFrameMs: 500,
    });
    const second = q.sample(stats({ framesDecoded: 400, packetsReceived: 4000, packetsLost: 5, freezes: 1, freezeMs: 250, rttMs: undefined, kbps: -3 }), 80_000)!;
    expect(second).toMatchObject({ intervalMs: 60_000, framesDecoded: 100, firstFrameMs: 0, rttMs: 0, bitrateKbps: 0 });
  });

  it("starts a new base without a report when a counter goes down", () => {
    const q = new QualitySampler();
    q.sample(stats({ framesDecoded: 500, packetsReceived: 5000 }), 0);
    expect(q.sample(stats({ framesDecoded: 5, packetsReceived: 50 }), 20_000)).toBeUndefined();
    expect(q.sample(stats({ framesDecoded: 105, packetsReceived: 150 }), 30_000)).toMatchObject({ framesDecoded: 100, intervalMs: 10_000 });
  });

  it("caps the freeze time at the interval and never reports a first frame before approval", () => {
    const q = new QualitySampler();
    q.sample(stats({ framesDecoded: 1 }), 0);
    expect(q.sample(stats({ framesDecoded: 2, freezeMs: 50_000 }), 10_000)).toMatchObject({ freezeMs: 10_000, firstFrameMs: 0 });
    q.approved(12_000);
    q.firstFrameAt(12_000);
    expect(q.firstFrame).toBe(1);
  });

  it.each([
    ["relay", "host", CandidateType.RELAY],
    ["host", "prflx", CandidateType.PRFLX],
    ["srflx", "host", CandidateType.SRFLX],
    ["host", "host", CandidateType.HOST],
    ["", "", CandidateType.UNSPECIFIED],
  ])("%s and %s make candidate type %i", (local, remote, type) => expect(candidateTypeOf(local, remote)).toBe(type));
});
