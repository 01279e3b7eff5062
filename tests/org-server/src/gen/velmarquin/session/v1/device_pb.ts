// The generated messages now live in web/shared/proto/src/gen, shared with the console;
// this module only forwards to them for the browser tests that still import this path.
export * from "../../../../../../../web/shared/proto/src/gen/velmarquin/session/v1/device_pb.js";
