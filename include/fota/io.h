// Checked file I/O shared by every module: whole reads and writes, the reader
// of package members, the writer of the small state files, file helpers.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Reads until len bytes are in or the file ends, continuing after short counts
// and EINTR. The count read (short only at the end of the file; errno is then
// left as it was), or -1 on a read error with errno set.
ssize_t read_full(int fd, void* buf, size_t len);

// Writes all len bytes, continuing after short counts and EINTR. 0, or -1 with
// errno set.
int write_full(int fd, const void* buf, size_t len);

// Creates path afresh for this process alone: whatever is there (a leftover, or
// a link planted in a directory others can write) is removed first, and the new
// file is made with O_EXCL|O_NOFOLLOW, mode 0600. The descriptor (write only),
// or -1 with errno set.
int create_private_file(const char* path);

// Size of the stream's file, or -1 when it exceeds 2^31 - 1 (as the
// device's 32-bit ftell) or cannot be found; the position is kept.
long get_stream_size(FILE* stream);

// Size of the file at path, or -1 when it cannot be opened or exceeds int.
int get_file_size(const char* path);

// Copies src_path to dst_path (created or truncated), flushed and synced.
// 0, or -1 after a console line naming what failed.
int copy_file(const char* src_path, const char* dst_path);

// Puts src_path's content at dst_path through a copy beside it ("dst.new") and
// a rename, directory synced, so a cut leaves the old or the new file whole.
// Where dst's file system has no room for both it says so and copies in
// place; where the new file cannot fit even in place, the old one is left
// whole and it fails. 0, or -1 after a console line naming what failed.
int replace_file(const char* src_path, const char* dst_path);

// Makes a new name, rename or removal in path's directory durable: fsyncs the
// directory. 0, or -1 with errno set.
int sync_parent_dir(const char* path);

// ---- Package members ----------------------------------------------------------

enum member_step {
    MEMBER_READ_OK,
    MEMBER_OPEN_FAILED,   // the package cannot be opened
    MEMBER_SEEK_FAILED,   // negative offset, or the seek failed
    MEMBER_SIZE_FAILED,   // negative size
    MEMBER_ALLOC_FAILED,  // no memory for the member
    MEMBER_READ_FAILED,   // read error, or the member runs past the file's end
};

struct member_read {
    unsigned char* data;    // size bytes and one spare, from malloc; null unless read
    int package_fd;         // descriptor the package was open on, -1 when not opened
    member_step failed_at;  // MEMBER_READ_OK when read
    int error;              // errno of the failed step
};

// Reads size bytes at offset of the package whole into memory. The bounds are
// checked against the package file as it is now, not as it was verified: the
// package is verified in the main system and used after reboots. Logs nothing;
// callers tell the step that failed in their own words. 0 or -1.
int read_package_member(const char* package_path, int64_t offset, int64_t size, member_read* out);

// SHA-256 of the member, its bounds checked as read_package_member checks
// them. 0, or -1 when it cannot be read whole.
int hash_package_member(const char* package_path, int64_t offset, int64_t size, unsigned char out[32]);

// ---- State files ----------------------------------------------------------------

enum state_write_step {
    STATE_WRITE_OK,
    STATE_OPEN_FAILED,
    STATE_SEEK_FAILED,
    STATE_WRITE_FAILED,  // a short write, or a flush that failed
};

// Replaces the file at path with len bytes through "path.tmp" and a rename,
// the directory synced: a cut leaves the old bytes or the new. A path that is
// not a regular file, or a file system without room for the second file, is
// written in place. The step that failed (errno is that step's), or
// STATE_WRITE_OK.
state_write_step write_state_file(const char* path, const void* data, size_t len);

// Writes len bytes at offset of the existing file at path and keeps every other
// byte (a regular file is read, changed and replaced as write_state_file
// replaces it). As write_state_file.
state_write_step write_state_bytes(const char* path, long offset, const void* data, size_t len);
