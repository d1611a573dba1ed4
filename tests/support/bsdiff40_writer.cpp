/*
 * Serialises control triples and joins three separately compressed streams behind a 32-byte
 * header, which gives the compressed lengths of the first two and the size of the new file. One
 * builder compresses raw parts and lets a test replace header fields, the other takes finished
 * streams as they are. Neither checks that newsize agrees with the streams, so that is up to the
 * caller.
 */
#include "bsdiff40_writer.h"

#include <bzlib.h>

#include <stdexcept>

namespace testutil {

std::string bz2_compress(const std::string& raw, int level) {
    // Worst case of bzip2: 1% plus 600 bytes.
    unsigned int cap = static_cast<unsigned int>(raw.size() + raw.size() / 100 + 600);
    // cap goes in as the room available and comes back as the length written, hence the resize
    // below. For 1000 bytes of input the room is 1000 + 10 + 600 = 1610.
    std::string out(cap, '\0');
    int rc = BZ2_bzBuffToBuffCompress(&out[0], &cap, const_cast<char*>(raw.data()),
                                      static_cast<unsigned int>(raw.size()), level, 0, 0);
    if (rc != BZ_OK) throw std::runtime_error("BZ2_bzBuffToBuffCompress failed");
    out.resize(cap);
    return out;
}

std::string patch_int(uint64_t magnitude, bool negative) {
    std::string b(8, '\0');
    for (int i = 0; i < 8; ++i) b[static_cast<size_t>(i)] = static_cast<char>((magnitude >> (8 * i)) & 0xFF);
    // The top bit of the last byte carries the sign alone, so bit 63 of the magnitude is dropped.
    // Magnitude 5 with negative set gives 05, six zero bytes, then 80.
    b[7] = static_cast<char>((static_cast<unsigned char>(b[7]) & 0x7F) | (negative ? 0x80 : 0));
    return b;
}

std::string patch_int(int64_t value) {
    // Negates in unsigned arithmetic, where wrapping is defined even for the smallest int64_t; -3
    // becomes magnitude 3 with the sign set.
    return value < 0 ? patch_int(0 - static_cast<uint64_t>(value), true) : patch_int(static_cast<uint64_t>(value));
}

std::string control_bytes(const std::vector<ControlTriple>& ctrl) {
    std::string out;
    for (const ControlTriple& t : ctrl) out += patch_int(t.add) + patch_int(t.copy) + patch_int(t.seek);
    return out;
}

std::string build_bsdiff40(const Bsdiff40Spec& parts) {
    const std::string bzctrl = bz2_compress(control_bytes(parts.ctrl));
    const std::string bzdiff = bz2_compress(parts.diff);
    const std::string bzextra = bz2_compress(parts.extra);
    std::string out = parts.magic.value_or("BSDIFF40");
    // An override goes in as given, so one that is not 8 bytes long shifts everything after it.
    out += parts.ctrllen_field.value_or(patch_int(static_cast<int64_t>(bzctrl.size())));
    out += parts.datalen_field.value_or(patch_int(static_cast<int64_t>(bzdiff.size())));
    out += parts.newsize_field.value_or(patch_int(parts.newsize));
    return out + bzctrl + bzdiff + bzextra;
}

std::string assemble_bsdiff40(const std::string& bzctrl, const std::string& bzdiff, const std::string& bzextra,
                              int64_t newsize) {
    return "BSDIFF40" + patch_int(static_cast<int64_t>(bzctrl.size())) +
           patch_int(static_cast<int64_t>(bzdiff.size())) + patch_int(newsize) + bzctrl + bzdiff + bzextra;
}

}  // namespace testutil
