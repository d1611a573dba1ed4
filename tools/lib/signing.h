// Ed25519 keys for signing packages. The private key is a PKCS#8 PEM file
// (what `openssl genpkey -algorithm ed25519` writes), readable by its owner
// only; the public key is one hex line, the device key file's format.
#pragma once

#include <array>
#include <string>
#include <vector>

namespace pack {

using PublicKey = std::array<unsigned char, 32>;
using Signature = std::array<unsigned char, 64>;

// Writes a new key pair; refuses to replace an existing file. Throws
// std::runtime_error. Returns the public key.
PublicKey generate_keypair(const std::string& private_path, const std::string& public_path);

// Signs with the private key file; refuses a file that others may read or
// write. The key is never printed. Throws std::runtime_error.
Signature sign_with_key_file(const std::string& private_path, const std::vector<unsigned char>& message,
                             PublicKey* public_key);

// Throws what sign_with_key_file would for this key file.
void check_signing_key(const std::string& private_path);

std::string public_key_line(const PublicKey& key);

}  // namespace pack
