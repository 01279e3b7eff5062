// The quality report the viewer sends every ten seconds or more while it shows
// the picture: what changed in the counters since the last report.
import { CandidateType, create, QualityReportSchema, type QualityReport } from "../proto";

export const QUALITY_INTERVAL_MS = 10_000;
export const QUALITY_INTERVAL_CAP_MS = 60_000;

/** The statistics the sampler reads (a subset of the viewer's statistics). */
export interface QualityStats {
  framesDecoded: number;
  freezes: number;
  freezeMs: number;
  packetsReceived: number;
  packetsLost: number;
  rttMs?: number | undefined;
  kbps: number;
  localCandidate: string;
  remoteCandidate: string;
}

interface Counters {
  frames: number;
  freezes: number;
  freezeMs: number;
  received: number;
  lost: number;
}

export function candidateTypeOf(local: string, remote: string): CandidateType {
  const either = (type: string) => local === type || remote === type;
  if (either("relay")) return CandidateType.RELAY;
  if (either("prflx")) return CandidateType.PRFLX;
  if (either("srflx")) return CandidateType.SRFLX;
  if (either("host")) return CandidateType.HOST;
  return CandidateType.UNSPECIFIED;
}

const u32 = (n: number) => Math.max(0, Math.min(0xffffffff, Math.round(n)));

export class QualitySampler {
  approvedAt: number | undefined;
  firstFrame: number | undefined;
  firstFrameSent = false;
  base: Counters | undefined;
  baseAt = 0;

  /** The technician was approved with view rights (the first time counts). */
  approved(now: number): void {
    if (this.approvedAt === undefined) this.approvedAt = now;
  }

  /** The picture first had data. */
  firstFrameAt(now: number): void {
    if (this.firstFrame === undefined && this.approvedAt !== undefined) this.firstFrame = Math.max(1, now - this.approvedAt);
  }

  sample(stats: QualityStats, now: number): QualityReport | undefined {
    if (this.firstFrame === undefined && stats.framesDecoded > 0 && this.approvedAt !== undefined) {
      this.firstFrame = Math.max(1, now - this.approvedAt);
    }
    const c: Counters = {
      frames: stats.framesDecoded,
      freezes: stats.freezes,
      freezeMs: stats.freezeMs,
      received: stats.packetsReceived,
      lost: stats.packetsLost,
    };
    const b = this.base;
    if (!b || c.frames < b.frames || c.received < b.received || c.freezes < b.freezes || c.lost < b.lost) {
      this.base = c;
      this.baseAt = now;
      return undefined;
    }
    const interval = now - this.baseAt;
    if (interval < QUALITY_INTERVAL_MS) return undefined;
    this.base = c;
    this.baseAt = now;
    let firstFrameMs = 0;
    if (this.firstFrame !== undefined && !this.firstFrameSent) {
      firstFrameMs = this.firstFrame;
      this.firstFrameSent = true;
    }
    return create(QualityReportSchema, {
      intervalMs: Math.min(QUALITY_INTERVAL_CAP_MS, Math.round(interval)),
      framesDecoded: u32(c.frames - b.frames),
      freezes: u32(c.freezes - b.freezes),
      freezeMs: u32(Math.min(Math.round(interval), Math.round(c.freezeMs - b.freezeMs))),
      packetsReceived: u32(c.received - b.received),
      packetsLost: u32(c.lost - b.lost),
      rttMs: u32(stats.rttMs ?? 0),
      bitrateKbps: u32(Math.max(0, stats.kbps)),
      candidateType: candidateTypeOf(stats.localCandidate, stats.remoteCandidate),
      firstFrameMs: u32(firstFrameMs),
    });
  }
}
