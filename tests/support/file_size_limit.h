// Writes refused by the file system, as on a full partition: a file size
// limit (RLIMIT_FSIZE) makes a write at or past it fail with EFBIG.
#pragma once

#include <sys/resource.h>

#include <string>

namespace testutil {

// Sets the limit for the current process, with SIGXFSZ ignored so the write
// fails instead of ending the process; both are restored on destruction.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t limit);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    struct rlimit saved_;
    void (*saved_handler_)(int);
};

struct LimitedRun {
    int rc;
    std::string out, err;
};

// Runs fn in a child process under the limit, with no message file open: its
// log lines (standard error) and console lines come back through pipes.
LimitedRun run_with_file_size_limit(rlim_t limit, int (*fn)());

}  // namespace testutil
