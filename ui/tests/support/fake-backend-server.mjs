// The fake hosted backend as a process, for the window tests written in C++:
//   node fake-backend-server.mjs <port> <api key> <certificate file to write>
// Writes its certificate (PEM) to the file, prints "ready", and serves until stdin closes.
import { writeFileSync } from 'node:fs';
import { startFakeBackend } from './fake-backend.mjs';

const [port, apiKey, certificateFile] = process.argv.slice(2);
const backend = await startFakeBackend({ apiKey, port: Number(port) });
writeFileSync(certificateFile, backend.certificate.cert);
process.stdout.write('ready\n');
process.stdin.resume();
process.stdin.on('end', async () => {
  await backend.close();
  process.exit(0);
});
