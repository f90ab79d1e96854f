// The fake hosted backend as a process, for the window tests written in C++:
//   node fake-backend-server.mjs <port> <api key> <certificate file to write> [anchor-confirms]
// Writes its certificate (PEM) to the file, prints "ready", and serves until stdin closes. With
// "anchor-confirms" the anchor function accepts every digest with a reference and confirms it from the
// third check of that reference on (12 confirmations; 3 before).
import { createHash } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import { startFakeBackend } from './fake-backend.mjs';

const [port, apiKey, certificateFile, mode] = process.argv.slice(2);
const backend = await startFakeBackend({ apiKey, port: Number(port) });

function confirmingAnchor() {
  const checks = new Map();
  return (body) => {
    if (body?.asset_hash) {
      const digits = createHash('sha256').update(`reference:${body.package_id}`).digest('hex');
      return { body: { status: 'pending', txHash: `0x${digits}` } };
    }
    const reference = String(body?.transactionHash ?? '');
    const count = (checks.get(reference) ?? 0) + 1;
    checks.set(reference, count);
    return {
      body: {
        status: 'anchored', verified: true, transactionHash: reference, sha256: body?.sha256, blockNumber: 4242,
        confirmations: count >= 3 ? 12 : 3,
      },
    };
  };
}
if (mode === 'anchor-confirms') backend.scriptAnchor(confirmingAnchor());
writeFileSync(certificateFile, backend.certificate.cert);
process.stdout.write('ready\n');
process.stdin.resume();
process.stdin.on('end', async () => {
  await backend.close();
  process.exit(0);
});
