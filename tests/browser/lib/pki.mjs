// Test key material made with the openssl command line, and SoftHSM2 tokens holding it: a test root,
// signing certificates under it, and a TLS certificate for the public editor's host name. No key of
// any real party is involved.

import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import { requiredEnv } from './helper.mjs';

export function run(cmd, args, { env, input } = {}) {
  const r = spawnSync(cmd, args, { env: env ?? process.env, input, maxBuffer: 64 << 20 });
  if (r.error) throw new Error(`${cmd}: ${r.error.message}`);
  if (r.status !== 0) {
    throw new Error(`${cmd} ${args.join(' ')} exited with ${r.status}: ${r.stderr.toString()}${r.stdout.toString()}`);
  }
  return r.stdout;
}

export class TestCA {
  constructor(dir, commonName) {
    this.dir = dir;
    fs.mkdirSync(dir, { recursive: true });
    this.key = path.join(dir, 'ca.key');
    this.pem = path.join(dir, 'ca.pem');
    run('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', this.key, '-out', this.pem,
      '-subj', `/CN=${commonName}`, '-days', '30', '-addext', 'basicConstraints=critical,CA:TRUE',
      '-addext', 'keyUsage=critical,keyCertSign,cRLSign']);
    this.serial = 0;
  }

  // A new RSA key (PKCS #8 PEM) and its certificate (DER) with the given subject and extensions.
  issue(name, subject, extensions) {
    const keyPath = path.join(this.dir, `${name}.key`);
    const csr = path.join(this.dir, `${name}.csr`);
    const ext = path.join(this.dir, `${name}.ext`);
    const certPath = path.join(this.dir, `${name}.der`);
    run('openssl', ['req', '-new', '-newkey', 'rsa:2048', '-nodes', '-keyout', keyPath, '-out', csr, '-subj', subject]);
    fs.writeFileSync(ext, extensions.join('\n') + '\n');
    this.serial += 1;
    run('openssl', ['x509', '-req', '-in', csr, '-CA', this.pem, '-CAkey', this.key, '-days', '30',
      '-set_serial', String(1000 + this.serial), '-extfile', ext, '-outform', 'DER', '-out', certPath]);
    return { keyPath, certPath };
  }
}

// A self-signed TLS certificate for `host`; spki is the base64 SHA-256 of its public key, the form
// Chromium's --ignore-certificate-errors-spki-list takes.
export function tlsCertificate(dir, host) {
  fs.mkdirSync(dir, { recursive: true });
  const key = path.join(dir, 'tls.key');
  const cert = path.join(dir, 'tls.pem');
  run('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert, '-days', '2',
    '-subj', `/CN=${host}`, '-addext', `subjectAltName=DNS:${host}`, '-addext', 'extendedKeyUsage=serverAuth']);
  const spkiDer = new crypto.X509Certificate(fs.readFileSync(cert)).publicKey.export({ type: 'spki', format: 'der' });
  return {
    key: fs.readFileSync(key),
    cert: fs.readFileSync(cert),
    spki: crypto.createHash('sha256').update(spkiDer).digest('base64'),
  };
}

// SoftHSM2 with its token folder inside `dir` and a private copy of its module, so that the helper
// loads exactly this instance (and not the system's, which p11-kit may also announce).
export class SoftHsm {
  constructor(dir) {
    this.dir = dir;
    const tokens = path.join(dir, 'tokens');
    fs.mkdirSync(tokens, { recursive: true });
    this.conf = path.join(dir, 'softhsm2.conf');
    fs.writeFileSync(this.conf, `directories.tokendir = ${tokens}\nobjectstore.backend = file\nlog.level = ERROR\n`);
    this.module = path.join(dir, 'libsofthsm2-test.so');
    fs.copyFileSync(requiredEnv('TARVIKVX_SOFTHSM_MODULE'), this.module);
    this.env = { ...process.env, SOFTHSM2_CONF: this.conf };
  }

  // Initialises a token in the next free slot and stores a signing key and its certificate (issued by
  // `ca` for `commonName`, public, readable without login) under one CKA_ID.
  addToken(ca, label, pin, commonName) {
    const name = label.replace(/[^A-Za-z0-9]+/g, '-');
    const { keyPath, certPath } = ca.issue(name, `/CN=${commonName}/C=TR`, [
      'basicConstraints=critical,CA:FALSE',
      'keyUsage=critical,digitalSignature,nonRepudiation',
    ]);
    run('softhsm2-util', ['--init-token', '--free', '--label', label, '--pin', pin, '--so-pin', '87654321'], { env: this.env });
    run('softhsm2-util', ['--import', keyPath, '--token', label, '--label', 'imza', '--id', '01', '--pin', pin],
      { env: this.env });
    run('pkcs11-tool', ['--module', this.module, '--token-label', label, '--login', '--pin', pin,
      '--write-object', certPath, '--type', 'cert', '--id', '01', '--label', 'imza'], { env: this.env });
    return { label, pin, commonName, certDer: fs.readFileSync(certPath) };
  }
}

// `openssl cms -verify` of a detached signature file (DER) over the content, chained to the CA; the
// number of signers it verified.
export function opensslVerifiedSigners(dir, sgn, content, caPem) {
  fs.mkdirSync(dir, { recursive: true });
  const sgnPath = path.join(dir, 'verify.sgn');
  const contentPath = path.join(dir, 'verify.content');
  const signers = path.join(dir, 'verify.signers.pem');
  fs.writeFileSync(sgnPath, sgn);
  fs.writeFileSync(contentPath, content);
  run('openssl', ['cms', '-verify', '-binary', '-inform', 'DER', '-in', sgnPath, '-content', contentPath,
    '-CAfile', caPem, '-purpose', 'any', '-signer', signers, '-out', '/dev/null']);
  return (fs.readFileSync(signers, 'utf8').match(/-----BEGIN CERTIFICATE-----/g) || []).length;
}

// A reader that a card is plugged into while the helper runs: a private copy of the scriptable mock
// module, whose control file lists the slots it shows and whose trace tells how often it was listed.
export class MockReaders {
  constructor(dir) {
    fs.mkdirSync(dir, { recursive: true });
    this.dir = dir;
    this.module = path.join(dir, 'libmockp11.so');
    fs.copyFileSync(requiredEnv('TARVIKVX_MOCKP11_MODULE'), this.module);
    this.trace = path.join(dir, 'calls');
    this.plug([]);
  }

  // Shows exactly these cards: [{ slot, label, reader, certDer }].
  plug(cards) {
    const lines = [`trace ${this.trace}`];
    for (const c of cards) {
      const cert = path.join(this.dir, `slot-${c.slot}.der`);
      fs.writeFileSync(cert, c.certDer);
      lines.push(`slot ${c.slot} label="${c.label}" reader="${c.reader}" cert=${cert}`);
    }
    const tmp = `${this.module}.script.tmp`;
    fs.writeFileSync(tmp, lines.join('\n') + '\n');
    fs.renameSync(tmp, `${this.module}.script`);
  }

  // How many times the slots were listed so far.
  listings() {
    try {
      return fs.readFileSync(this.trace, 'utf8').split('\n').filter((l) => l === 'C_GetSlotList').length;
    } catch {
      return 0;
    }
  }
}
