#!/usr/bin/env bash
# make_cert.sh FOLDER: a certificate for 127.0.0.1 made now, valid for a day,
# and its key; tests trust the certificate itself.
set -euo pipefail
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1/key.pem" -out "$1/cert.pem" -days 1 \
  -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1
