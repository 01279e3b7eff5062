// The one rule for names the console shows but did not write (the person's and other
// technicians' names from the server): what cannot be seen or reorders text goes (leaving a
// U+FFFD where it stood between two visible characters), blank-looking letters count as spaces, runs of
// spaces and line breaks become one space, at most two combining marks stay on a character, and
// a name longer than 64 characters ends in an ellipsis at 64. The desktop app applies the same
// rule to the names it shows.

export const DISPLAY_NAME_CHARS = 64;

const INVISIBLE =
  /[\u0000-\u0008\u000e-\u001f\u007f-\u0084\u0086-\u009f\u00ad\u034f\u061c\u0600-\u0605\u06dd\u070f\u0890\u0891\u08e2\u17b4\u17b5\u180b-\u180f\u200b-\u200f\u202a-\u202e\u2060-\u206f\ufe00-\ufe0f\ufeff\ufff0-\ufffb\u{110bd}\u{110cd}\u{13430}-\u{1343f}\u{1bca0}-\u{1bca3}\u{1d173}-\u{1d17a}\u{e0000}-\u{e0fff}]/u;
// Letters that draw nothing (the Hangul and Khitan fillers, the Braille blank): a name made of
// them looks empty, so they count as spaces.
const BLANK = /[\u115f\u1160\u2800\u3164\uffa0\u{16fe4}]/u;
const SPACE = /[\t-\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]/u;
const COMBINING = /[\u0300-\u036f\u0483-\u0489\u1ab0-\u1aff\u1dc0-\u1dff\u20d0-\u20ff\ufe20-\ufe2f]/u;

export function displayName(text: string, maxChars: number = DISPLAY_NAME_CHARS): string {
  const out: string[] = [];
  let marks = 0;
  let dropped = false; // something invisible went since the last character kept
  for (const raw of text) {
    // A lone surrogate is no character: it shows as the replacement character.
    const c = raw.length === 1 && raw >= "\ud800" && raw <= "\udfff" ? "\ufffd" : raw;
    if (INVISIBLE.test(c)) {
      dropped = true;
      continue;
    }
    if (SPACE.test(c) || BLANK.test(c)) {
      if (out.length > 0 && out[out.length - 1] !== " ") out.push(" ");
      marks = 0;
      dropped = false;
      continue;
    }
    if (COMBINING.test(c)) {
      marks += 1;
      if (out.length === 0 || marks > 2) continue;
    } else {
      marks = 0;
    }
    // Where hidden characters stood between two visible ones, a mark shows it.
    if (dropped && out.length > 0 && out[out.length - 1] !== " ") out.push("\ufffd");
    dropped = false;
    out.push(c);
    if (out.length > maxChars + 1) break;
  }
  while (out.length > 0 && out[out.length - 1] === " ") out.pop();
  if (maxChars > 0 && out.length > maxChars) {
    out.length = maxChars - 1;
    while (out.length > 0 && (out[out.length - 1] === " " || COMBINING.test(out[out.length - 1]))) out.pop();
    out.push("\u2026");
  }
  return out.join("");
}
