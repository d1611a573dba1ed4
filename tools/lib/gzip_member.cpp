/*
 * Compresses a buffer into a gzip member with a single deflate call, into an output sized
 * beforehand for the worst case.
 */
#include "gzip_member.h"

#include <zlib.h>

#include <stdexcept>

namespace pack {

std::vector<unsigned char> gzip_compress(const unsigned char* bytes, size_t length) {
    // The limit also keeps the length within zlib's 32-bit avail_in.
    if (length > 0x7fffffffu) throw std::runtime_error("image too large for a package member (2 GiB)");
    z_stream zs{};
    // 15 + 16: a gzip wrapper with zlib's default header (no name, time 0).
    if (deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("zlib initialisation failed");
    // deflateBound covers the worst case for the settings above, so one call with Z_FINISH can end
    // the stream; a result other than Z_STREAM_END is an error.
    std::vector<unsigned char> out(deflateBound(&zs, static_cast<uLong>(length)));
    zs.next_in = const_cast<Bytef*>(bytes);
    zs.avail_in = static_cast<uInt>(length);
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&zs, Z_FINISH);
    size_t produced = zs.total_out;
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) throw std::runtime_error("gzip compression failed");
    out.resize(produced);
    return out;
}

}  // namespace pack
