// The Devices page's rules: order, filter and search, counts, the policy editor
// under a ceiling, maximum uses, the installer's tag, the wake flow, and the
// technician app's download facts.
import { spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { describe, expect, it } from "vitest";

import {
  clampMaxUses,
  counts,
  type Device,
  draftOf,
  effectiveFilter,
  emptyKey,
  filterDevices,
  hashCommand,
  modeChoices,
  policyBody,
  sortDevices,
  INSTALLER_NAMES,
  restartFlow,
  restartOffer,
  type RestartPhase,
  tagInstaller,
  TECH_APP_NAME,
  tokenCommand,
  techAppInfo,
  tickable,
  wakeFlow,
  type WakePhase,
} from "../../src/admin/devices-rules";

const device = (name: string, extra: Partial<Device> = {}): Device => ({
  id: name,
  name,
  os: "Windows",
  consentMode: "notify",
  allowView: true,
  allowControl: true,
  allowSecureDesktop: true,
  allowFileTransfer: false,
  ...extra,
});

describe("the list", () => {
  const list = [
    device("delta"),
    device("Bravo", { online: true }),
    device("charlie", { status: "pending", online: true }),
    device("alpha", { online: true, groupId: "g1", addedBy: { email: "gus@example.com" } }),
    device("echo", { status: "pending" }),
  ];
  const groups = [{ id: "g1", name: "Front Office" }];
  it("puts online computers first, then pending ones, then the rest, each by name", () => {
    expect(sortDevices(list).map((d) => d.name)).toEqual(["alpha", "Bravo", "charlie", "echo", "delta"]);
  });
  it("counts a pending computer as offline", () => {
    expect(counts(list)).toEqual({ online: 2, offline: 3 });
  });
  it.each([
    ["", "", ["delta", "Bravo", "charlie", "alpha", "echo"]],
    ["ungrouped", "", ["delta", "Bravo", "charlie", "echo"]],
    ["g1", "", ["alpha"]],
    ["gone", "", ["delta", "Bravo", "charlie", "alpha", "echo"]],
    ["", "  FRONT ", ["alpha"]],
    ["", "gus@", ["alpha"]],
    ["", "bra", ["Bravo"]],
    ["", "zulu", []],
  ])("filter %j and search %j", (filter, query, names) => {
    expect(filterDevices(list, groups, filter, query).map((d) => d.name)).toEqual(names);
  });
  it("a filter naming a group that no longer exists reads as all", () => {
    expect(effectiveFilter("gone", groups)).toBe("");
  });
  it.each([
    [true, true, "devices.noneYours"],
    [false, true, "devices.noneAdd"],
    [false, false, "devices.none"],
  ])("empty list limited=%s enroll=%s", (limited, enroll, key) => {
    expect(emptyKey(limited, enroll)).toBe(key);
  });
});

describe("the policy editor", () => {
  const ceiling = { consentMode: "ask_if_present", allowView: true, allowControl: true, allowSecureDesktop: false, allowFileTransfer: false };
  it("offers only modes at least as strict as the ceiling's", () => {
    expect(modeChoices(ceiling)).toEqual(["ask_if_present", "always_ask"]);
    expect(modeChoices(undefined)).toEqual(["notify", "ask_if_present", "always_ask"]);
  });
  it("under a ceiling privacy screen, recording and sound cannot be ticked, nor what the person left out", () => {
    const d = device("x", { ceiling, consentMode: "ask_if_present" });
    const p = draftOf(d);
    expect(["allowView", "allowControl", "allowSecureDesktop", "allowFileTransfer", "allowPrivacyScreen", "allowRecording", "allowSound"].map((b) => tickable(b as never, p, ceiling))).toEqual([
      true, true, false, false, false, false, false,
    ]);
  });
  it("saves each box only where it can be ticked", () => {
    const all = { consentMode: "always_ask", allowView: true, allowControl: true, allowSecureDesktop: true, allowFileTransfer: true, allowPrivacyScreen: true, allowRecording: true, allowSound: true };
    expect(policyBody(all, ceiling)).toEqual({ ...all, allowSecureDesktop: false, allowFileTransfer: false, allowPrivacyScreen: false, allowRecording: false, allowSound: false });
    expect(policyBody(all, undefined)).toEqual(all);
    const noView = { ...all, allowView: false };
    expect(policyBody(noView, undefined)).toEqual({ consentMode: "always_ask", allowView: false, allowControl: false, allowSecureDesktop: false, allowFileTransfer: false, allowPrivacyScreen: false, allowRecording: false, allowSound: false });
    expect(policyBody({ ...all, allowControl: false }, undefined).allowPrivacyScreen).toBe(false);
  });
});

describe("maximum uses", () => {
  it.each([
    ["0", 1],
    ["20000", 10000],
    ["abc", 1],
    ["", 1],
    ["7", 7],
    ["-4", 1],
    ["12.9", 12],
  ])("%j -> %i", (typed, uses) => {
    expect(clampMaxUses(typed)).toBe(uses);
  });
});

// A Windows executable: "MZ", e_lfanew, "PE\0\0", the optional header's magic and the certificate entry.
function exe(magic: number, certSize = 0, length = 512): Uint8Array {
  const b = new Uint8Array(length);
  const v = new DataView(b.buffer);
  v.setUint16(0, 0x5a4d, true);
  v.setUint32(60, 64, true);
  v.setUint32(64, 0x4550, true);
  v.setUint16(88, magic, true);
  const entry = 88 + (magic === 0x10b ? 96 : 112) + 32;
  if (entry + 8 <= length) v.setUint32(entry + 4, certSize, true);
  return b;
}

// The start of our self-extracting installer script, with an archive after it.
function script(tail = ""): Uint8Array {
  return new TextEncoder().encode(`#!/bin/sh\n# Velmarquin Unattended installer. Run it as yourself.\nexit 0\n\x1f\x8b archive${tail}`);
}

describe("the installer's tag", () => {
  const token = `vqe_${"A".repeat(43)}`;
  it("appends the tag to an unsigned installer of either header kind", () => {
    for (const magic of [0x10b, 0x20b]) {
      const out = tagInstaller(token, exe(magic));
      expect(out.kind).toBe("exe");
      expect(new TextDecoder().decode(out.bytes.subarray(512))).toBe(`VQTAG1:${token}`);
      expect(out.bytes.subarray(0, 512)).toEqual(exe(magic));
    }
  });
  it("appends the tag to our installer script, saved under its own name", () => {
    const plain = script();
    const out = tagInstaller(token, plain);
    expect(out.kind).toBe("script");
    expect(INSTALLER_NAMES[out.kind]).toBe("Velmarquin-Unattended-setup.run");
    expect(out.bytes.subarray(0, plain.length)).toEqual(plain);
    expect(new TextDecoder().decode(out.bytes.subarray(plain.length))).toBe(`VQTAG1:${token}`);
  });
  it("finds an earlier tag only where the installer looks for it", () => {
    // a tag in the last 64 KiB would be read instead of the new one
    expect(() => tagInstaller(token, script(`VQTAG1:vqe_${"B".repeat(43)}`))).toThrow("the installer already carries a tag");
    const far = script(`VQTAG1:${"x".repeat(65_536)}`);
    expect(tagInstaller(token, far).bytes.length).toBe(far.length + 7 + token.length);
  });
  it.each([
    ["a signed installer", token, exe(0x20b, 1200), "signed installers are tagged in their signature"],
    ["a short file", token, new Uint8Array(63), "not an installer of ours"],
    ["no MZ", token, new Uint8Array(512), "not an installer of ours"],
    ["an unknown optional header", token, exe(0x107), "not an installer of ours"],
    ["a directory past the end", token, exe(0x20b, 0, 200), "not an installer of ours"],
    ["another shell script", token, new TextEncoder().encode("#!/bin/sh\necho hello\n"), "not an installer of ours"],
    ["42 characters", `vqe_${"A".repeat(42)}`, exe(0x20b), "not an enrollment token"],
    ["44 characters", `vqe_${"A".repeat(44)}`, script(), "not an enrollment token"],
    ["another prefix", `vqx_${"A".repeat(43)}`, exe(0x20b), "not an enrollment token"],
  ])("refuses %s", (_what, t, bytes, message) => {
    expect(() => tagInstaller(t, bytes)).toThrow(message);
  });
  it("puts the token in a file for the service, never on its command line", () => {
    const command = tokenCommand(token);
    expect(command).toBe(`printf '%s' '${token}' > vq-token && sudo /opt/velmarquin/vq-service --install --token-file vq-token`);
  });
});

describe("the wake flow", () => {
  function run(counts: Array<{ sent: number; pending: number }>, onlineAfter = Infinity, fail = false) {
    let now = 0;
    const phases: WakePhase[] = [];
    let polls = 0;
    return wakeFlow({
      start: async () => {
        if (fail) throw new Error("refused");
        return { requestId: "r" };
      },
      counts: async () => counts[Math.min(polls++, counts.length - 1)],
      online: async () => now >= onlineAfter,
      sleep: async (ms) => {
        now += ms;
      },
      now: () => now,
      alive: () => true,
      phase: (p) => phases.push(p),
    }).then(() => ({ phases, now }));
  }
  it("sent, then back once the computer is online", async () => {
    expect((await run([{ sent: 0, pending: 1 }, { sent: 1, pending: 0 }], 10_000)).phases).toEqual(["sending", "sent", "back"]);
  });
  it("counts that stay at sent 0 for 20 seconds end as failed", async () => {
    const { phases, now } = await run([{ sent: 0, pending: 1 }]);
    expect(phases).toEqual(["sending", "failed"]);
    expect(now).toBe(20_000);
  });
  it("a computer that never comes online times out after 180 seconds", async () => {
    expect((await run([{ sent: 1, pending: 0 }])).phases).toEqual(["sending", "sent", "timeout"]);
  });
  it("a refused request is a failure", async () => {
    expect((await run([], Infinity, true)).phases).toEqual(["sending", "failed"]);
  });
});

describe("the technician app's download facts", () => {
  it.each([
    [{ version: "1.4.2", sha256: "AB".repeat(32) }, { version: "1.4.2", sha256: "ab".repeat(32) }],
    [{ version: "1.4.2-beta.1", sha256: "0".repeat(64) }, { version: "1.4.2-beta.1", sha256: "0".repeat(64) }],
    [{ version: "1.4", sha256: "0".repeat(64) }, undefined],
    [{ version: "1.4.2", sha256: "0".repeat(63) }, undefined],
    [{ version: "<b>1</b>", sha256: "0".repeat(64) }, undefined],
    [null, undefined],
  ])("%j", (answer, info) => {
    expect(techAppInfo(answer)).toEqual(info);
  });
  it("the check command passes the published installer in the download folder and nothing else", () => {
    const home = mkdtempSync(path.join(tmpdir(), "vq-tech-app-"));
    try {
      const downloads = path.join(home, "Downloads");
      mkdirSync(downloads);
      const bytes = "#!/bin/sh\n# the app's installer\n";
      const digest = createHash("sha256").update(bytes).digest("hex");
      const check = (sha256: string) => spawnSync("sh", ["-c", hashCommand(sha256)], { env: { PATH: process.env.PATH, HOME: home }, encoding: "utf8" });
      writeFileSync(path.join(downloads, TECH_APP_NAME), bytes);
      const right = check(digest);
      expect(right.status).toBe(0);
      expect(right.stdout).toBe(`${TECH_APP_NAME}: OK\n`);
      writeFileSync(path.join(downloads, TECH_APP_NAME), bytes + "tampered\n");
      const tampered = check(digest);
      expect(tampered.status).not.toBe(0);
      expect(tampered.stdout).toContain("FAILED");
    } finally {
      rmSync(home, { recursive: true, force: true });
    }
  });
});

describe("the restart flow", () => {
  // states: what each poll of the request answers; online: the computer's state at each /devices reading
  function run({ states = ["restarting"], online = [] as boolean[], fail = false, leaveAfter = Infinity }) {
    let now = 0;
    const phases: RestartPhase[] = [];
    let polls = 0;
    let readings = 0;
    let sleeps = 0;
    return restartFlow({
      start: async () => {
        if (fail) throw new Error("device_offline");
        return { requestId: "r" };
      },
      state: async () => ({ state: states[Math.min(polls++, states.length - 1)] }),
      online: async () => online[Math.min(readings++, online.length - 1)] ?? true,
      sleep: async (ms) => {
        now += ms;
        sleeps++;
      },
      now: () => now,
      alive: () => sleeps < leaveAfter,
      phase: (p) => phases.push(p),
    }).then(() => ({ phases, now, readings }));
  }
  it("comes back only after the computer was seen away", async () => {
    // still online at the first reading (not yet gone down), away, then back
    const r = await run({ states: ["pending", "restarting"], online: [true, false, false, true] });
    expect(r.phases).toEqual(["asking", "restartingDevice", "back"]);
    expect(r.readings).toBe(4);
  });
  it.each([
    ["cancelled", "cancelled"],
    ["refused", "refused"],
    ["gone", "failed"],
  ])("a request answered %s ends as %s", async (state, phase) => {
    expect((await run({ states: ["pending", state] })).phases).toEqual(["asking", phase]);
  });
  it("a request that stays pending fails after 60 seconds", async () => {
    const r = await run({ states: ["pending"] });
    expect(r.phases).toEqual(["asking", "failed"]);
    expect(r.now).toBe(60_000);
  });
  it("a computer that never goes away, or never comes back, times out after 600 seconds", async () => {
    for (const online of [[true], [false]]) {
      const r = await run({ online });
      expect(r.phases).toEqual(["asking", "restartingDevice", "timeout"]);
      expect(r.now).toBe(2000 + 600_000);
    }
  });
  it("a refused request is a failure; a page that is gone hears nothing more", async () => {
    expect((await run({ fail: true })).phases).toEqual(["asking", "failed"]);
    expect((await run({ states: ["pending"], leaveAfter: 1 })).phases).toEqual(["asking"]);
  });
});

describe("the restart buttons", () => {
  const base = device("Shop-PC", { online: true, allowControl: true });
  it.each([
    ["an online computer with control", base, true, { shown: true, enabled: true }],
    ["the switch off", base, false, { shown: false, enabled: false }],
    ["reachable only while signed in", { ...base, reach: "signed_in" }, true, { shown: false, enabled: false }],
    ["offline", { ...base, online: false }, true, { shown: true, enabled: false }],
    ["without control", { ...base, allowControl: false }, true, { shown: true, enabled: false }],
    ["pending approval", { ...base, status: "pending" }, true, { shown: false, enabled: false }],
  ])("%s", (_what, d, on, offer) => {
    expect(restartOffer(d, true, false, on)).toEqual(offer);
  });
  it("need device.manage and an idle page", () => {
    expect(restartOffer(base, false, false, true).shown).toBe(false);
    expect(restartOffer(base, true, true, true)).toEqual({ shown: true, enabled: false });
  });
});
