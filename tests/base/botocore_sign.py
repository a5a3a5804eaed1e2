"""Signs one request with botocore's own Signature Version 4 signer, at a given time.

Reads a JSON object on standard input:
  method, url, headers ([[name, value], ...]), body, service, region, stamp ("20130524T000000Z"),
  keys {id, secret, token}, unsigned (S3 only: sign with UNSIGNED-PAYLOAD)
and writes {"authorization": ..., "headers": {...}} on standard output.

Every request, S3 or not, signs x-amz-content-sha256, as the program's requests do: S3's signer adds it itself,
the others get it from the body's hash here.
"""
import hashlib
import json
import sys

from botocore.auth import S3SigV4Auth, SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.config import Config
from botocore.credentials import Credentials


def main():
    ask = json.load(sys.stdin)
    keys = ask["keys"]
    creds = Credentials(keys["id"], keys["secret"], keys.get("token") or None)
    body = ask.get("body", "").encode()
    request = AWSRequest(method=ask["method"], url=ask["url"], data=body)
    for name, value in ask.get("headers", []):
        request.headers[name] = value
    if ask["service"] == "s3":
        signer = S3SigV4Auth(creds, ask["service"], ask["region"])
        if ask.get("unsigned"):
            request.context["client_config"] = Config(s3={"payload_signing_enabled": False})
    else:
        signer = SigV4Auth(creds, ask["service"], ask["region"])
        request.headers["X-Amz-Content-SHA256"] = hashlib.sha256(body).hexdigest()
    # add_auth with the clock fixed: the same steps, the timestamp given.
    request.context["timestamp"] = ask["stamp"]
    signer._modify_request_before_signing(request)
    canonical = signer.canonical_request(request)
    to_sign = signer.string_to_sign(request, canonical)
    signature = signer.signature(to_sign, request)
    signer._inject_signature_to_request(request, signature)
    json.dump({"authorization": request.headers["Authorization"],
               "headers": {k.lower(): v for k, v in request.headers.items()}}, sys.stdout)


if __name__ == "__main__":
    main()
