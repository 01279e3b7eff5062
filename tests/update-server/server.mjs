// The update server side of scripts/test.d/85-self-update (an HTTPS server and a signer):
//   keygen <private key file>            makes an Ed25519 key pair; prints "u-00000001:<public hex>"
//   manifest <private key file> <installer> <url> [version]
//                                        writes the signed manifest (the version, 0.1.6 unless
//                                        given, serial 1, our target, the installer's size and
//                                        SHA-256) to stdout
//   serve <cert> <key> <folder>          HTTPS on 127.0.0.1: /download/Velmarquin-update.bin and
//                                        /artifact from the folder; prints the port, and
//                                        "served <name>" once a body has gone out whole
import { createHash, createPrivateKey, generateKeyPairSync, sign } from 'node:crypto';
import { createServer } from 'node:https';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';

const [command, ...args] = process.argv.slice(2);

function varint(n) {
  const out = [];
  let v = BigInt(n);
  while (v >= 0x80n) {
    out.push(Number((v & 0x7fn) | 0x80n));
    v >>= 7n;
  }
  out.push(Number(v));
  return Buffer.from(out);
}
const key = (n, wt) => varint((n << 3) | wt);
const num = (n, v) => Buffer.concat([key(n, 0), varint(v)]);
const bytes = (n, b) => Buffer.concat([key(n, 2), varint(b.length), Buffer.from(b)]);

if (command === 'keygen') {
  const { privateKey, publicKey } = generateKeyPairSync('ed25519');
  writeFileSync(args[0], privateKey.export({ format: 'pem', type: 'pkcs8' }));
  const raw = publicKey.export({ format: 'der', type: 'spki' }).subarray(-32);
  process.stdout.write(`u-00000001:${raw.toString('hex')}\n`);
} else if (command === 'manifest') {
  const [keyFile, installerFile, url, offered = '0.1.6'] = args;
  const [major, minor, patch] = offered.split('.').map(Number);
  const installer = readFileSync(installerFile);
  const now = Date.now();
  const version = Buffer.concat([num(1, major), num(2, minor), num(3, patch)]);
  const artifact = Buffer.concat([bytes(1, 'x86_64-unknown-linux-gnu'), bytes(2, url), num(3, installer.length),
    bytes(4, createHash('sha256').update(installer).digest())]);
  const manifest = Buffer.concat([bytes(1, 'velmarquin-desktop'), bytes(2, 'stable'), num(3, 1), num(4, now),
    num(5, now + 3600000), bytes(6, version), bytes(7, artifact), num(8, 1000)]);
  const privateKey = createPrivateKey(readFileSync(keyFile));
  const signature = sign(null, manifest, privateKey);
  process.stdout.write(Buffer.concat([bytes(1, manifest), bytes(2, signature), bytes(3, 'u-00000001')]));
} else if (command === 'serve') {
  const [cert, tlsKey, folder] = args;
  const files = { '/download/Velmarquin-update.bin': 'Velmarquin-update.bin', '/artifact': 'artifact' };
  const server = createServer({ cert: readFileSync(cert), key: readFileSync(tlsKey) }, (req, res) => {
    const name = files[req.url];
    if (req.method !== 'GET' || !name) {
      res.writeHead(404).end();
      return;
    }
    // No declared length: the client has to count the bytes itself.
    res.writeHead(200, { 'content-type': 'application/octet-stream' });
    res.end(readFileSync(path.join(folder, name)), () => process.stdout.write(`served ${name}\n`));
  });
  server.listen(0, '127.0.0.1', () => process.stdout.write(`${server.address().port}\n`));
} else {
  process.stderr.write('usage: keygen | manifest | serve\n');
  process.exit(2);
}
