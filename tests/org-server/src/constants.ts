// The fixed texts shared with the native programs live in web/shared/proto, with the
// test that they equal the native header; this module forwards to them.
export * from "../../../web/shared/proto/src/constants.js";
