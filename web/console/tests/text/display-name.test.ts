import { describe, expect, it } from "vitest";
import { displayName } from "../../src/text/display-name";

describe("displayName", () => {
  it.each([
    ["plain", "Ada Lovelace", "Ada Lovelace"],
    ["zero-width inside a word is marked, a right-to-left override goes", "Micro\u200bsoft Support\u202e deifirev", "Micro\ufffdsoft Support deifirev"],
    ["isolates and marks", "\u2066a\u2069\u200eb\u200f\u061c", "a\ufffdb"],
    ["byte-order mark, joiners, soft hyphen", "\ufeffa\u200cb\u200dc\u00add\u2060", "a\ufffdb\ufffdc\ufffdd"],
    ["tags and variation selectors", "a\u{e0041}\ufe0fb\u{e0100}", "a\ufffdb"],
    ["controls", "a\u0001b\u001b[31m\u007f", "a\ufffdb\ufffd[31m"],
    ["line breaks and wide spaces", " a\n\r\t\u2028b\u3000\u00a0 c ", "a b c"],
    ["at most two marks", "e\u0301\u0302\u0303\u0304x", "e\u0301\u0302x"],
    ["lone surrogate", "a\ud800b", "a\ufffdb"],
    ["nothing visible", "\u200b\u202e \u2800", ""],
    ["other scripts", "\u00c9milie \u5f20\u4f1f \u{1f600}", "\u00c9milie \u5f20\u4f1f \u{1f600}"],
  ])("%s", (_what, input, expected) => {
    expect(displayName(input)).toBe(expected);
  });

  it("caps long names at 64 characters with an ellipsis, as the desktop app does", () => {
    expect(displayName("a".repeat(64))).toBe("a".repeat(64));
    expect(displayName("a".repeat(65))).toBe("a".repeat(63) + "\u2026");
    expect(displayName("\u{1f600}".repeat(3000))).toBe("\u{1f600}".repeat(63) + "\u2026");
    expect(displayName("\u200b".repeat(500) + "b".repeat(64))).toBe("b".repeat(64));
    expect(displayName("c".repeat(62) + " " + "d".repeat(10))).toBe("c".repeat(62) + "\u2026");
  });
});
