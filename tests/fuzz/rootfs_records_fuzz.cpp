// The file-level delta's record check on arbitrary members: whatever it
// accepts, the record walk must stay inside the member. The input's first four
// bytes are the record count, the rest is the member.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fota/log.h"
#include "fota/patch.h"
#include "fota/records.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) dup2(null_fd, 1);
    (void)kvo_open_message_file(&g_log_info, "/dev/null", 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    uint32_t count = fota::get_le32(data);
    const unsigned char* member = data + 4;
    uint64_t len = size - 4;
    if (check_delta_records(member, len, count) != 0) return 0;

    // The walk the delta makes over an accepted member.
    uint64_t pos = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (pos + FOTA_FILE_HEAD_SIZE > len) abort();
        file_head head;
        decode_file_head(member + pos, &head);
        if (memchr(head.name, '\0', sizeof(head.name)) == nullptr) abort();
        if (memchr(head.mode, '\0', sizeof(head.mode)) == nullptr) abort();
        pos += FOTA_FILE_HEAD_SIZE;
        if (head.operate == FILE_OP_MODIFY || head.operate == FILE_OP_ADD) {
            if (head.data_len > len - pos) abort();
            pos += head.data_len;
        }
    }
    return 0;
}
