# The development signing identity: a vendor-like root, a developer-program intermediate
# (extension 1.2.840.113635.100.6.2.6) and the maker's leaf (O "Orvane", OU "9XK2PL4RW6").
# Made once with the openssl command under the build folder and kept there; the build signs every
# program with it and the tests use its root as their vendor anchor.
#
# Sets ORV_CODESIGN_DIR, ORV_CODESIGN_IDENTITY (key and chain, PEM) and ORV_CODESIGN_ROOT.

set(ORV_CODESIGN_DIR ${CMAKE_BINARY_DIR}/codesign)
set(ORV_CODESIGN_IDENTITY ${ORV_CODESIGN_DIR}/identity.pem)
set(ORV_CODESIGN_ROOT ${ORV_CODESIGN_DIR}/root.pem)

function(_orv_openssl)
  execute_process(COMMAND openssl ${ARGN}
                  WORKING_DIRECTORY ${ORV_CODESIGN_DIR}
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "openssl ${ARGN} failed: ${err}")
  endif()
endfunction()

if(NOT EXISTS ${ORV_CODESIGN_IDENTITY})
  find_program(ORV_OPENSSL openssl REQUIRED)
  file(MAKE_DIRECTORY ${ORV_CODESIGN_DIR})
  file(WRITE ${ORV_CODESIGN_DIR}/extensions.cnf
"[req]
distinguished_name = dn
[dn]
[root]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[intermediate]
basicConstraints = critical,CA:TRUE,pathlen:0
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
1.2.840.113635.100.6.2.6 = ASN1:NULL
[leaf]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
1.2.840.113635.100.6.1.13 = ASN1:NULL
")
  set(key -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes)
  _orv_openssl(req -x509 ${key} -keyout root.key -out root.pem -days 3650
               -subj "/O=Orvane Development/CN=Orvane Development Root CA"
               -config extensions.cnf -extensions root)
  _orv_openssl(req -new ${key} -keyout intermediate.key -out intermediate.csr
               -subj "/O=Orvane Development/OU=Certification Authority/CN=Orvane Development ID CA"
               -config extensions.cnf)
  _orv_openssl(x509 -req -in intermediate.csr -CA root.pem -CAkey root.key -CAcreateserial
               -out intermediate.pem -days 3650 -extfile extensions.cnf -extensions intermediate)
  _orv_openssl(req -new ${key} -keyout leaf.key -out leaf.csr
               -subj "/O=Orvane/OU=9XK2PL4RW6/CN=Orvane Development (9XK2PL4RW6)"
               -config extensions.cnf)
  _orv_openssl(x509 -req -in leaf.csr -CA intermediate.pem -CAkey intermediate.key
               -CAcreateserial -out leaf.pem -days 3650 -extfile extensions.cnf -extensions leaf)
  file(READ ${ORV_CODESIGN_DIR}/leaf.key leaf_key)
  file(READ ${ORV_CODESIGN_DIR}/leaf.pem leaf_pem)
  file(READ ${ORV_CODESIGN_DIR}/intermediate.pem intermediate_pem)
  file(READ ${ORV_CODESIGN_DIR}/root.pem root_pem)
  # Written last and under a temporary name, so an interrupted run makes the identity again.
  file(WRITE ${ORV_CODESIGN_IDENTITY}.tmp "${leaf_key}${leaf_pem}${intermediate_pem}${root_pem}")
  file(CHMOD ${ORV_CODESIGN_IDENTITY}.tmp PERMISSIONS OWNER_READ OWNER_WRITE)
  file(RENAME ${ORV_CODESIGN_IDENTITY}.tmp ${ORV_CODESIGN_IDENTITY})
  file(REMOVE ${ORV_CODESIGN_DIR}/root.key ${ORV_CODESIGN_DIR}/intermediate.key ${ORV_CODESIGN_DIR}/leaf.key
       ${ORV_CODESIGN_DIR}/intermediate.csr ${ORV_CODESIGN_DIR}/leaf.csr)
  message(STATUS "Made the development signing identity in ${ORV_CODESIGN_DIR}")
endif()
