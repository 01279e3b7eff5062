// A signalling connection for the server's tests: binary envelopes queue up as they arrive.
import WebSocket from "ws";

import { create, decodeEnvelope, encodeEnvelope, EnvelopeSchema, type Envelope, type MessageInitShape } from "../src/proto.js";

export type Payload = MessageInitShape<typeof EnvelopeSchema>["payload"];

export class Client {
  readonly ws: WebSocket;
  readonly received: Envelope[] = [];
  closeCode: number | null = null;
  private seq = 0;
  protected waiters: Array<() => void> = [];
  constructor(url: string) {
    this.ws = new WebSocket(url);
    this.ws.on("message", (data, isBinary) => {
      if (!isBinary) return;
      this.received.push(decodeEnvelope(new Uint8Array(data as Buffer)));
      this.wake();
    });
    this.ws.on("close", (code) => {
      this.closeCode = code;
      this.wake();
    });
  }
  protected wake() {
    for (const w of this.waiters.splice(0)) w();
  }
  opened() {
    return new Promise<void>((r) => this.ws.once("open", () => r()));
  }
  send(payload: Payload) {
    this.ws.send(encodeEnvelope(create(EnvelopeSchema, { seq: BigInt(++this.seq), payload })));
  }
  async until(done: () => boolean): Promise<void> {
    while (!done()) await new Promise<void>((r) => this.waiters.push(r));
  }
}
