#!/usr/bin/env bash
# Makes the signature tests' inputs with the openssl command-line tool, so the
# kit's verifier is checked against signatures it did not make:
#   rsa3072.key/.pub  the scheme's key pair    message.bin  the signed bytes
#   message.sig       its 384-byte signature
#   rsa2048.key/.pub/.sig, p256.key/.pub   keys of the wrong kinds
# Usage: sig_fixture.sh OUT_DIR
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:3072 -out rsa3072.key 2>/dev/null
openssl pkey -in rsa3072.key -pubout -out rsa3072.pub
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa2048.key 2>/dev/null
openssl pkey -in rsa2048.key -pubout -out rsa2048.pub
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out p256.key 2>/dev/null
openssl pkey -in p256.key -pubout -out p256.pub
printf 'release "1.2" marker "@:\\UPDATE2.TXT"\nsize 123456\n' >message.bin
openssl dgst -sha256 -sign rsa3072.key -out message.sig message.bin
openssl dgst -sha256 -sign rsa2048.key -out rsa2048.sig message.bin
touch stamp
