#!/bin/bash
# The program opens libcurl and libarchive on first use: neither they nor the libraries they
# bring (TLS, Kerberos, LDAP, SSH, XML) may be loaded at its start.
# Usage: start_libraries_check.sh PROGRAM
set -u
program=${1:?usage: start_libraries_check.sh PROGRAM}
libs=$(ldd "$program") || { echo "start libraries: ldd failed on $program" >&2; exit 2; }
if grep -E 'lib(curl|archive|gnutls|krb5|ldap|ssh2|xml2|nettle)[.-]' <<<"$libs"; then
  echo "start libraries: $program links the libraries above at its start" >&2
  exit 1
fi
echo "start libraries: $(wc -l <<<"$libs") loaded, none opened on first use among them"
