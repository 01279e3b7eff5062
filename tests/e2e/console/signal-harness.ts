// A test page's script: the console's API client and signalling client on the
// console's origin, so that the refresh cookie of a signed-in technician works.
import { api } from "../../../web/console/src/api/client";
import { SignalClient } from "../../../web/console/src/signal/client";

type Entry = Record<string, unknown>;
const log: Entry[] = [];
const w = window as unknown as { harnessLog: Entry[]; startSignal(url: string, sessionId: string): Promise<void>; tokens: string[] };
w.harnessLog = log;
w.tokens = [];

w.startSignal = async (url, sessionId) => {
  const client = new SignalClient({
    url,
    sessionId,
    token: async (force) => {
      const token = await api.token(force);
      w.tokens.push(token);
      return token;
    },
    handlers: {
      state: (state) => log.push({ type: "state", state }),
      me: (participantId) => log.push({ type: "me", participantId }),
      refused: (code) => log.push({ type: "refused", code }),
      snapshot: (snapshot) => log.push({ type: "snapshot", participants: snapshot.participants.length }),
    },
  });
  client.start();
};
