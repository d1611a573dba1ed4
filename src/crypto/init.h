// libcrypto set up for the agent: no configuration file is read, so neither
// OPENSSL_CONF nor a file on the device can load a provider or an engine.
#pragma once

#include <openssl/crypto.h>

inline bool fota_crypto_ready() {
    return OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
}
