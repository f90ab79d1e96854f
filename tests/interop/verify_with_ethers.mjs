// Owner signatures made by the proof package library must be ordinary EIP-191 personal-message
// signatures: a standard Ethereum library recovers the owner address from them, makes the very same
// signature with the same key, and its own signatures pass the library's check.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { Wallet, computeAddress, getBytes, hashMessage, sha256, toUtf8Bytes, verifyMessage } from 'ethers';

const tool = process.argv[2];
if (!tool) throw new Error('usage: node verify_with_ethers.mjs <owner_signature_tool>');

const cases = JSON.parse(execFileSync(tool, ['sign'], { encoding: 'utf8' }));
assert.ok(cases.length > 0);

// Canonical JSON of a flat object of ASCII strings and integers: keys sorted, no white space.
function canonical(object) {
  const keys = Object.keys(object).sort();
  return '{' + keys.map((key) => JSON.stringify(key) + ':' + JSON.stringify(object[key])).join(',') + '}';
}

for (const c of cases) {
  const label = `key ${c.key}, digest ${c.record.manifest.media_sha256}`;
  assert.equal(computeAddress('0x' + c.key).toLowerCase(), c.address, label);
  assert.equal(c.record.manifest.owner_address, c.address, label);

  const digest = getBytes('0x' + c.record.manifest_hash);
  assert.equal(hashMessage(digest), '0x' + c.signed_digest, label);
  assert.equal(verifyMessage(digest, c.record.owner_signature).toLowerCase(), c.address, label);

  // Same key, same digest: RFC 6979 and low s give the same bytes in both libraries.
  const wallet = new Wallet('0x' + c.key);
  assert.equal(wallet.signMessageSync(digest), c.record.owner_signature, label);

  assert.equal(verifyMessage(getBytes('0x' + c.attest_digest), c.attest_signature).toLowerCase(), c.address, label);

  // The other way round: a record signed by the Ethereum library over another manifest.
  const manifest = { ...c.record.manifest, mime: 'video/mp4', media_len: 99 };
  const manifestHash = sha256(toUtf8Bytes(canonical(manifest))).slice(2);
  const record = { manifest, manifest_hash: manifestHash, owner_signature: wallet.signMessageSync(getBytes('0x' + manifestHash)), v: 1 };
  const row = JSON.parse(execFileSync(tool, ['check', JSON.stringify(record)], { encoding: 'utf8' }));
  assert.deepEqual(row, { status: 'confirmed', detail: `Signature recovers to ${c.address}.` }, label);
}

console.log(`${cases.length} owner signatures agree with ethers`);
