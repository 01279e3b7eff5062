// The person's side of the console's end-to-end tests: a session the fake organization server
// makes for a new sharing program (vq-share) on an X display, started and ready.
import { assert, startShare } from '../session/lib.mjs';

// The code and the session, the session record the console reads (an HTTP reply by default, or
// the server's own record held by `holder`), and for a personal account's code the redemption
// answer that says so; then the sharing program, kept by `keep`, once it is ready.
export async function openSession(server, { share, display, keep, args = [], holder = null, personal = false }) {
  const info = await server.control('info');
  const code = String(Math.floor(1e9 + Math.random() * 9e9)).slice(0, 10);
  const session = await server.control('session', { code });
  const id = session.sessionId;
  if (holder) {
    await server.control('sessionRecord', { id, email: holder, status: 'active' });
  } else {
    // a support-code session, no recording of every session
    const record = { status: 200, body: { id, status: 'active', recordEverySession: false } };
    await server.control('http', { path: `/api/sessions/${id}`, replies: Array.from({ length: 40 }, () => record) });
  }
  if (personal) {
    const redeem = `${new URL(server.baseUrl).pathname.replace(/\/$/, '')}/join/redeem`;
    await server.control('http', {
      path: redeem,
      replies: [{
        status: 200,
        body: {
          sessionId: id, participantId: session.participantId, token: session.token, expiresIn: 3600,
          organization: { name: 'Pat Person', verificationLevel: 'personal' },
          technician: { displayName: 'Pat Person' },
        },
      }],
    });
  }
  const computer = keep(`share ${id}`, await startShare(share, { code, server, grantKey: `${info.keyId}:${info.publicKey}`, display, args }));
  const ready = await computer.inbox.wait((m) => ['ready', 'error', 'exit', 'spawn-error'].includes(m.type), 'the computer ready', 20000);
  assert(ready.type === 'ready', `the computer did not get ready: ${JSON.stringify(ready)}`);
  return { id, computer, participantId: ready.participantId };
}
