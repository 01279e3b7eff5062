// @vitest-environment happy-dom
// The Files list as it reads: each row one sentence that is true for the kind of session (a
// person who decides, or a computer that saves by its own settings).
import { act, useState } from "react";
import { describe, expect, it, vi } from "vitest";

import { PersonalContext } from "../../src/catalog/index";
import type { TransferRow } from "../../src/viewer/transfers";
import { FileTransfersList } from "../../src/viewer/transfers-list";
import { mount } from "../mount";
import { watchLive } from "../../../../tests/e2e/a11y/live.mjs";

const row = (key: string, incoming: boolean, state: TransferRow["state"], over: Partial<TransferRow> = {}): TransferRow =>
  ({ key, incoming, name: `${key}.txt`, program: false, size: 2048, done: 1024, state, ...over });

const ROWS = [
  row("out-waiting", false, "waiting"),
  row("out-moving", false, "moving"),
  row("out-done", false, "done"),
  row("out-declined", false, "declined"),
  row("in-asking", true, "asking", { name: "tool.exe", program: true }),
  row("in-moving", true, "moving"),
  row("in-done", true, "done"),
  row("in-failed", true, "failed"),
];

function rows(options: { device?: boolean; personal?: boolean }) {
  const el = mount(
    <PersonalContext.Provider value={options.personal ?? false}>
      <FileTransfersList state={{ allowed: true, transfers: ROWS }} device={options.device} onSend={vi.fn()} onSave={vi.fn()} onDecline={vi.fn()} onCancel={vi.fn()} />
    </PersonalContext.Provider>,
  );
  const texts = Array.from(el.querySelectorAll(".file-row")).map((li) => {
    // What the row says, without its buttons and progress bar (those have names of their own).
    const copy = li.cloneNode(true) as HTMLElement;
    copy.querySelectorAll("button, progress").forEach((e) => e.remove());
    return copy.textContent!.replace(/\s+/g, " ").trim();
  });
  return { texts, help: el.querySelector(".files .hint")?.textContent ?? "" };
}

describe("the Files rows", () => {
  it("say in one sentence each what happened, true for the kind of session", () => {
    const code = rows({});
    expect(code.texts).toEqual([
      "out-waiting.txt (2.0 KB) Offered to the customer, waiting for an answer.",
      "out-moving.txt (2.0 KB) Sending to the customer: 1.0 KB of 2.0 KB.",
      "out-done.txt (2.0 KB) Sent: the customer saved it.",
      "out-declined.txt (2.0 KB) Not sent: the customer declined it.",
      "tool.exe (2.0 KB) Offered by the customer, waiting for your answer. A program: open it only if you expected one",
      "in-moving.txt (2.0 KB) Receiving from the customer: 1.0 KB of 2.0 KB.",
      "in-done.txt (2.0 KB) Received from the customer and saved.",
      "in-failed.txt (2.0 KB) Not received: it didn’t go through.",
    ]);
    expect(code.help).toMatch(/^The customer decides whether to save it/);

    // An enrolled computer saves by its own settings, often with nobody asked.
    const device = rows({ device: true });
    expect(device.texts[2]).toBe("out-done.txt (2.0 KB) Sent: the computer saved it.");
    expect(device.texts.join(" ")).not.toMatch(/customer|decides/);
    expect(device.help).not.toMatch(/decides/);
    expect(device.help).toMatch(/^The computer saves it in its Downloads folder, or first asks the person there/);

    const personal = rows({ personal: true });
    expect(personal.texts[2]).toBe("out-done.txt (2.0 KB) Sent: the other person saved it.");
  });

  it("never run two phrases together: every row's words end in a full stop before the next part", () => {
    for (const options of [{}, { device: true }, { personal: true }]) {
      for (const text of rows(options).texts) {
        const sentence = text.replace(/^\S+ \(\d+\.\d KB\) /, "").replace(/ A program: open it only if you expected one$/, "");
        // One sentence: a capital, a full stop at the end and none before another sentence.
        expect(sentence, text).toMatch(/^[A-Z].*\.$/);
        expect(sentence, text).not.toMatch(/\. [A-Z]/);
      }
    }
  });
});

describe("the Files list read out", () => {
  it("says once how each file ended, when it ends, and nothing for the rows it came with", async () => {
    const setRows: { current?: (rows: TransferRow[]) => void } = {};
    function Changing() {
      const [transfers, set] = useState<TransferRow[]>([row("old", false, "done"), row("out", false, "moving"), row("in", true, "moving")]);
      setRows.current = set;
      return <FileTransfersList state={{ allowed: true, transfers }} onSend={vi.fn()} onSave={vi.fn()} onDecline={vi.fn()} onCancel={vi.fn()} />;
    }
    mount(<Changing />);
    const live = watchLive(document);
    const settle = () => act(() => new Promise<void>((done) => setTimeout(done, 0)));
    try {
      const steps: [TransferRow[], string[]][] = [
        // Progress says nothing.
        [[row("old", false, "done"), row("out", false, "moving", { done: 2000 }), row("in", true, "moving")], []],
        [[row("old", false, "done"), row("out", false, "done"), row("in", true, "moving")], ["out.txt: Sent: the customer saved it."]],
        // The same list again says nothing; two outcomes at once are said together.
        [[row("old", false, "done"), row("out", false, "done"), row("in", true, "moving")], []],
        [[row("out", false, "done"), row("in", true, "failed"), row("new", false, "declined")],
          ["in.txt: Not received: it didn’t go through. new.txt: Not sent: the customer declined it."]],
      ];
      for (const [rows, said] of steps) {
        live.said.length = 0;
        act(() => setRows.current!(rows));
        await settle();
        expect(live.said).toEqual(said);
      }
    } finally {
      live.stop();
    }
  });
});
