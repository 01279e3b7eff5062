// The schema's messages, the envelope codec (the native programs' wire rules) and
// the fixed texts, shared with the fake organization server.
export * from "../../shared/proto/src/index";
