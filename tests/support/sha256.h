// SHA-256 of a byte range, as a lowercase hex string: the fingerprint that pins outputs
// which must stay identical to the bit.
#pragma once

#include <cstddef>
#include <string>

std::string sha256_hex(const void *data, size_t size);
