// Little-endian field access for on-disk records, independent of host order.
#pragma once

#include <cstdint>

namespace fota {

// Each byte is widened before its shift; as a promoted int, a top byte of 0x80 or more would
// overflow. Bytes 78 56 34 12 give 0x12345678, and p needs no alignment.
inline uint32_t get_le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline void put_le32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

inline int32_t get_le32s(const unsigned char* p) { return static_cast<int32_t>(get_le32(p)); }

// The unsigned cast keeps the two's complement bits: -2 is stored as FE FF FF FF.
inline void put_le32s(unsigned char* p, int32_t v) { put_le32(p, static_cast<uint32_t>(v)); }

}  // namespace fota
