#!/usr/bin/env bash
# Regenerates the test certificates and keys with the openssl command-line tool
# (an independent encoder of every format that the readers parse).
# Usage: OPENSSL=/path/to/openssl ./make.sh   (run inside testdata/)
set -euo pipefail
o="${OPENSSL:-openssl}"
pass=ostrel-test
days=36500

# A CA and an EC leaf it issued.
"$o" ecparam -name prime256v1 -genkey -noout -out ca.key
"$o" req -new -x509 -key ca.key -subj /CN=ostrel-test-ca -days $days -out ca.crt
"$o" ecparam -name prime256v1 -genkey -noout -out ec.key
"$o" req -new -key ec.key -subj /CN=ec.test -out ec.csr
"$o" x509 -req -in ec.csr -CA ca.crt -CAkey ca.key -set_serial 2 -days $days -out ec.crt
rm -f ec.csr
cat ec.crt ca.crt > ec_chain.crt
# The chain in front of a SEC 1 key, and the same key encrypted the legacy way.
cat ec.crt ca.crt ec.key > ec_chain.key
"$o" ec -in ec.key -des3 -passout pass:$pass -out ec_enc.key

# A self-signed RSA certificate with a PKCS #1 key, plain and encrypted.
"$o" genrsa -traditional -out rsa.key 2048
"$o" req -new -x509 -key rsa.key -subj /CN=rsa.test -days $days -out rsa.crt
"$o" rsa -in rsa.key -traditional -aes128 -passout pass:$pass -out rsa_enc.key

# A key that belongs to no certificate here, and a public-key block.
"$o" ecparam -name prime256v1 -genkey -noout -out other.key
"$o" ec -in ec.key -pubout -out ec_pub.pem

# A CA directory: two files and a subdirectory whose file must be ignored.
rm -rf cas && mkdir -p cas/sub
cp ca.crt cas/a.pem
cp rsa.crt cas/b.pem
printf 'not a certificate\n' > cas/sub/c.pem
