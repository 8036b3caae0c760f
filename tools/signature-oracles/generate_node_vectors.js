// Golden signature vectors from vendor code: Aliyun OSS (ali-oss signUtils), Tencent COS
// (cos-nodejs-sdk-v5 getAuthorization) and the AWS SigV4 test suite shipped in
// @smithy/signature-v4 1.x (canonical requests from its own signer, expected signatures from the
// suite). Run by tools/generate-signature-vectors.sh; writes JSON under tests/cloudplatform/data.
'use strict';
const fs = require('fs');
const path = require('path');
const crypto = require('crypto');

const out = process.argv[2];
const cases = JSON.parse(fs.readFileSync(path.join(__dirname, 'cases.json'), 'utf8')).cases;
const pkgVersion = (name) => require(path.join(__dirname, 'node_modules', name, 'package.json')).version;

function rfc1123(seconds) { return new Date(seconds * 1000).toUTCString(); }
function hostOf(c) { return c.bucket + '.' + c.endpoint.replace(/^[^:]*:\/\//, ''); }
function body(c) { return Buffer.from(c.body_hex, 'hex'); }

// ---- Aliyun OSS: header signature over the canonical string, date as the 4th argument.
function aliyunVectors() {
  const signUtils = require('ali-oss/lib/common/signUtils');
  return cases.map((c) => {
    const date = rfc1123(c.now);
    const request = { headers: { 'x-oss-security-token': c.security_token } };
    const canonical = signUtils.buildCanonicalString('PUT', `/${c.bucket}/${c.key}`, request, date);
    return { name: c.name, date, string_to_sign: canonical,
             authorization: signUtils.authorization(c.access_key_id, c.access_key_secret, canonical) };
  });
}

// ---- Tencent COS q-sign. The SDK filters header names through its own list, which lacks
// content-type and date; the store verifies whatever q-header-list names, so the filter is
// widened for the duration of the call and the vendor's arithmetic signs the full list.
function cosAuthorization(opts, extraSigned) {
  const original = Array.prototype.indexOf;
  // eslint-disable-next-line no-extend-native
  Array.prototype.indexOf = function (value, from) {
    if (this.includes('content-disposition') && extraSigned.includes(value)) return 0;
    return original.call(this, value, from);
  };
  try {
    return require('cos-nodejs-sdk-v5').getAuthorization(opts);
  } finally {
    // eslint-disable-next-line no-extend-native
    Array.prototype.indexOf = original;
  }
}

function cosVectors() {
  const result = [];
  for (const c of cases) {
    for (const stream of [false, true]) {
      const date = rfc1123(c.now);
      const keyTime = `${c.now};${c.now + 10800}`;
      const headers = {};
      if (!stream) {
        headers['Content-Length'] = String(body(c).length);
        headers['Content-MD5'] = crypto.createHash('md5').update(body(c)).digest('base64');
      }
      headers['Content-Type'] = 'application/octet-stream';
      headers['Date'] = date;
      headers['Host'] = hostOf(c);
      headers['x-cos-security-token'] = c.security_token;
      const authorization = cosAuthorization({
        SecretId: c.access_key_id, SecretKey: c.access_key_secret, Method: 'put',
        Pathname: '/' + c.key, Query: {}, Headers: headers, KeyTime: keyTime,
      }, ['content-type', 'date']);
      result.push({ name: c.name + (stream ? '-stream' : ''), stream, date, key_time: keyTime, authorization });
    }
  }
  return result;
}

// ---- AWS SigV4 test suite: the suite's expected signatures over canonical requests built by the
// vendor signer, so our signature core can be checked without its S3-specific request layout.
// Hash class of the shape the signer expects, over node's crypto.
class Sha256 {
  constructor(secret) { this.h = secret ? crypto.createHmac('sha256', secret) : crypto.createHash('sha256'); }
  update(data) { this.h.update(typeof data === 'string' ? Buffer.from(data, 'utf8') : Buffer.from(data)); }
  async digest() { return new Uint8Array(this.h.digest()); }
}

async function sigv4SuiteVectors() {
  const fixture = require('@smithy/signature-v4/dist-cjs/suite.fixture.js');
  const { SignatureV4 } = require('@smithy/signature-v4');
  const signer = new SignatureV4({ credentials: fixture.credentials, region: fixture.region,
                                   service: fixture.service, sha256: Sha256, applyChecksum: false });
  let captured = null;
  const createCanonicalRequest = signer.createCanonicalRequest.bind(signer);
  signer.createCanonicalRequest = (...args) => (captured = createCanonicalRequest(...args));
  const amzDate = '20150830T123600Z';
  const result = [];
  for (const t of fixture.requests) {
    captured = null;
    const signed = await signer.sign(JSON.parse(JSON.stringify(t.request)), { signingDate: fixture.signingDate });
    const auth = signed.headers.authorization;
    if (auth !== t.authorization) throw new Error(`vendor signer disagrees with its suite: ${t.name}`);
    result.push({ name: t.name, secret: fixture.credentials.secretAccessKey, date_stamp: amzDate.slice(0, 8),
                  amz_date: amzDate, region: fixture.region, service: fixture.service,
                  canonical_request: captured, signature: /Signature=([0-9a-f]{64})/.exec(t.authorization)[1] });
  }
  return result;
}

(async () => {
  const write = (file, doc) => fs.writeFileSync(path.join(out, file), JSON.stringify(doc, null, 1) + '\n');
  write('aliyun_oss_vectors.json', { oracle: `ali-oss ${pkgVersion('ali-oss')} signUtils`, vectors: aliyunVectors() });
  write('tencent_cos_vectors.json', { oracle: `cos-nodejs-sdk-v5 ${pkgVersion('cos-nodejs-sdk-v5')} getAuthorization`,
                                      vectors: cosVectors() });
  write('sigv4_suite_vectors.json', { oracle: `@smithy/signature-v4 ${pkgVersion('@smithy/signature-v4')} suite.fixture`,
                                      vectors: await sigv4SuiteVectors() });
})().catch((e) => { console.error(e); process.exit(1); });
