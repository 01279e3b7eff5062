// The fake organization server over HTTPS with a certificate made for this run, as the desktop
// app's console needs it: the app admits its API host to the console's pages over https and wss
// only. The native programs trust the certificate through the development setting
// VQ_DEV_CA_FILE; the test's own control calls trust it explicitly.
import https from 'node:https';
import { readFileSync } from 'node:fs';
import { makeCertificate } from '../../console/lib.mjs';
import { startOrgServer } from '../../session/lib.mjs';

export async function startTlsOrgServer(extraArgs = []) {
  const cert = makeCertificate();
  const ca = readFileSync(cert.cert);
  let server;
  try {
    server = await startOrgServer(['--tls-cert', cert.cert, '--tls-key', cert.key, ...extraArgs]);
  } catch (e) {
    cert.remove();
    throw e;
  }
  const control = (command, body = {}) => new Promise((resolve, reject) => {
    const req = https.request(`${server.baseUrl}/_control/${command}`, { method: 'POST', ca }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => {
        let answer = null;
        try { answer = JSON.parse(text); } catch {}
        if (res.statusCode >= 400) reject(new Error(`control ${command} answered ${res.statusCode}: ${text}`));
        else resolve(answer);
      });
    });
    req.on('error', reject);
    req.end(JSON.stringify(body));
  });
  return {
    ...server,
    control,
    caFile: cert.cert,
    stop: async () => { await server.stop(); cert.remove(); },
  };
}
