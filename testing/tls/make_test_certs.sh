#!/bin/sh
# Test certificates, made at test time in the folder given (nothing of this is committed):
#   ca, ca2          two self-signed authorities
#   server           IP:127.0.0.1 and DNS:localhost, signed by ca
#   server2          the same names, signed by ca2
#   client           a client certificate signed by ca
# Each as <name>.pem and <name>.key (PEM), and <name>.der and <name>.key.der (DER; keys PKCS#8).
set -eu
dir=$1
cd "$dir"
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n' > server.ext
printf 'basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n' > client.ext
for ca in ca ca2; do
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=test $ca" -keyout $ca.key -out $ca.pem 2>/dev/null
done
leaf() {  # name ca extensions common-name
    openssl req -newkey rsa:2048 -nodes -subj "/CN=$4" -keyout "$1.key" -out "$1.csr" 2>/dev/null
    openssl x509 -req -days 2 -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -extfile "$3" \
        -out "$1.pem" 2>/dev/null
}
leaf server ca server.ext localhost
leaf server2 ca2 server.ext localhost
leaf client ca client.ext "test client"
for name in ca ca2 server server2 client; do
    openssl x509 -in $name.pem -outform DER -out $name.der
    openssl pkey -in $name.key -outform DER -out $name.key.der
done
