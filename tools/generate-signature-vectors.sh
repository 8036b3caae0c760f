#!/usr/bin/env bash
# Regenerates the golden signature vectors in tests/cloudplatform/data from vendor signing code:
# botocore (Debian's python3-botocore) for S3 Signature Version 4 and the version-2 signature,
# ali-oss, cos-nodejs-sdk-v5 and @smithy/signature-v4 (npm, pinned by the lock file) for the
# rest. Only needed when the fixed inputs in signature-oracles/cases.json change; the tests read
# the vectors and never run vendor code.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out="$here/../tests/cloudplatform/data"
mkdir -p "$out"
(cd "$here/signature-oracles" && npm ci --no-audit --no-fund >/dev/null)
node "$here/signature-oracles/generate_node_vectors.js" "$out"
/usr/bin/python3 "$here/signature-oracles/generate_botocore_vectors.py" "$out"
cp "$here/signature-oracles/cases.json" "$out/signature_cases.json"
echo "vectors written to $out"
