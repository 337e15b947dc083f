#!/usr/bin/env bash
# Regenerates the TLS material compiled into the host:
#   ca.crt      the issuing authority (resource SSL_CertCA)
#   server.crt  the server certificate for kexo-plugin.localhost (resource SSL_Certificate)
#   server.key  the server's unencrypted RSA 2048 key (resource SSL_PrivateKey)
#
# The server key ships inside every copy of the program, so anyone can read it. What keeps
# that harmless is the authority: its certificate carries critical name constraints that
# allow only this host's own names and the loopback addresses, and its private key lives in
# a temporary folder for the run of this script only and is never written anywhere else.
# A user who trusts this authority therefore trusts nothing but this host; nobody can ever
# issue another certificate from it. Regenerating makes a new authority, which users must
# trust anew.
set -euo pipefail
cd "$(dirname "$0")"

HOST_NAME=kexo-plugin.localhost
SERVER_DAYS=825     # the longest validity browsers accept for a server certificate
CA_DAYS=3650

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
umask 077

openssl req -x509 -new -newkey rsa:2048 -nodes -sha256 -days "$CA_DAYS" \
  -keyout "$work/ca.key" -out "$work/ca.crt" \
  -subj "/O=Kexo/CN=Kexo Plugin Host local authority" \
  -set_serial "0x$(openssl rand -hex 16)" \
  -addext "basicConstraints=critical,CA:TRUE,pathlen:0" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -addext "subjectKeyIdentifier=hash" \
  -addext "nameConstraints=critical,permitted;DNS:${HOST_NAME},permitted;DNS:localhost,permitted;IP:127.0.0.1/255.255.255.255,permitted;IP:::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff" \
  2>/dev/null

openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/server.key" 2>/dev/null
openssl req -new -key "$work/server.key" -subj "/CN=${HOST_NAME}" -out "$work/server.csr"
cat > "$work/server.ext" <<EXT
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=DNS:${HOST_NAME},DNS:localhost,IP:127.0.0.1,IP:::1
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
EXT
openssl x509 -req -sha256 -days "$SERVER_DAYS" -in "$work/server.csr" \
  -CA "$work/ca.crt" -CAkey "$work/ca.key" -set_serial "0x$(openssl rand -hex 16)" \
  -extfile "$work/server.ext" -out "$work/server.crt" 2>/dev/null

openssl verify -CAfile "$work/ca.crt" -verify_hostname "$HOST_NAME" "$work/server.crt" >/dev/null

umask 022
cp "$work/ca.crt" ca.crt
cp "$work/server.crt" server.crt
cp "$work/server.key" server.key
chmod 644 ca.crt server.crt server.key
echo "generate.sh: new authority and server certificate in $(pwd)"
openssl x509 -in ca.crt -noout -subject -enddate
openssl x509 -in server.crt -noout -subject -enddate
