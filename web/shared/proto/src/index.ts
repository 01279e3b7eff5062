// The schema's messages, the envelope codec and the fixed texts, for the
// console and the fake organization server. Both take the protobuf runtime's
// helpers from here too, so that one copy of it serves the messages.
export { create, fromBinary, fromJson, toBinary, toJson, isMessage, equals, clone } from "@bufbuild/protobuf";
export type { JsonValue, MessageInitShape, MessageShape, DescMessage } from "@bufbuild/protobuf";

export * from "./codec.js";
export * from "./constants.js";
export * from "./gen/velmarquin/common/v1/version_pb.js";
export * from "./gen/velmarquin/input/v1/policy_pb.js";
export * from "./gen/velmarquin/input/v1/input_pb.js";
export * from "./gen/velmarquin/session/v1/device_pb.js";
export * from "./gen/velmarquin/session/v1/session_pb.js";
export * from "./gen/velmarquin/signal/v1/envelope_pb.js";
