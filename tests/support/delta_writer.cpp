/*
 * Turns record descriptions into delta bytes: a fixed-size head, then the record's data, with
 * nothing between one record and the next. The makers at the end fill in a DeltaRecord per kind of
 * operation, and a test can alter its fields before encoding, which does not check that they
 * agree.
 */
#include "delta_writer.h"

#include <algorithm>
#include <cstring>

#include "fota/package.h"
#include "fota/records.h"

namespace testutil {

uint32_t byte_sum_checksum(const std::string& bytes) {
    return calc_checksum(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string encode_delta_record(const DeltaRecord& record) {
    file_head head;
    // The zeroed head pads a short name or mode with zero bytes. One that fills its field has no
    // terminator, and a longer one is cut to fit.
    std::memset(&head, 0, sizeof(head));
    std::memcpy(head.name, record.name.data(), std::min(record.name.size(), sizeof(head.name)));
    std::memcpy(head.mode, record.mode.data(), std::min(record.mode.size(), sizeof(head.mode)));
    // An explicit data_len changes only what the head claims; the data is still appended in full,
    // so a test can make the two disagree.
    head.data_len = record.data_len.value_or(static_cast<uint32_t>(record.data.size()));
    head.reserved = record.reserved;
    head.old_size = record.old_size;
    head.operate = record.operate;
    head.old_checksum = record.old_checksum;
    head.new_checksum = record.new_checksum;
    std::string out(FOTA_FILE_HEAD_SIZE, '\0');
    encode_file_head(head, reinterpret_cast<unsigned char*>(&out[0]));
    return out + record.data;
}

std::string build_delta(const std::vector<DeltaRecord>& records) {
    std::string out;
    for (const DeltaRecord& r : records) out += encode_delta_record(r);
    return out;
}

DeltaRecord add_record(const std::string& name, const std::string& content, const std::string& mode) {
    DeltaRecord r;
    r.name = name;
    r.operate = FILE_OP_ADD;
    r.data = content;
    r.new_checksum = byte_sum_checksum(content);
    r.mode = mode;
    return r;
}

// The record's data is the patch, but both checksums cover the plain contents before and after it.
// That the patch really turns old_content into new_content is not checked here.
DeltaRecord modify_record(const std::string& name, const std::string& old_content,
                          const std::string& new_content, const std::string& patch, const std::string& mode) {
    DeltaRecord r;
    r.name = name;
    r.operate = FILE_OP_MODIFY;
    r.data = patch;
    r.old_size = static_cast<uint32_t>(old_content.size());
    r.old_checksum = byte_sum_checksum(old_content);
    r.new_checksum = byte_sum_checksum(new_content);
    r.mode = mode;
    return r;
}

// Sets no data, sizes or checksums, so it suits operations that need only a name and a mode.
DeltaRecord plain_record(const std::string& name, uint32_t operate, const std::string& mode) {
    DeltaRecord r;
    r.name = name;
    r.operate = operate;
    r.mode = mode;
    return r;
}

}  // namespace testutil
