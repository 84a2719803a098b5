# cmake -DKEY_FILE=<update-key.pub> -DIN=<values template> -DOUT=<header> -P put_update_key.cmake
# Puts the public key text of a key pair the signer tool made into the configured program's settings header.
file(READ ${KEY_FILE} VQ_CONFIGURED_KEY)
string(STRIP "${VQ_CONFIGURED_KEY}" VQ_CONFIGURED_KEY)
if(NOT VQ_CONFIGURED_KEY MATCHES "^[A-Za-z0-9+/=]+$")
  message(FATAL_ERROR "${KEY_FILE} holds no public key text")
endif()
configure_file(${IN} ${OUT} @ONLY)
