// The schema's messages, the envelope codec and the fixed texts, shared with the
// console (web/shared/proto). Envelopes are written and read with that codec, which
// keeps the native programs' wire rules, not with the runtime's generic one.
export * from "../../../web/shared/proto/src/index.js";
