/*
 * Wraps whole-file reads and writes, directory handling and text searches, reporting failure
 * through return values or not at all. Console capture works on file descriptors: the constructor
 * points 1 and 2 at temporary files and keeps duplicates of the originals. finish() puts those
 * back and loads the files, so the captured text is empty until it has run.
 */
#include "fs_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace testutil {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

bool file_exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool make_dirs(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    return !ec;
}

void remove_tree(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

void clear_dir(const std::string& dir) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) std::filesystem::remove_all(e.path(), ec);
}

std::string bytes_of(const std::vector<unsigned char>& v) { return std::string(v.begin(), v.end()); }

size_t find_in_order(const std::string& text, const std::vector<std::string>& parts) {
    size_t at = 0;
    for (const std::string& p : parts) {
        size_t found = text.find(p, at);
        if (found == std::string::npos) return std::string::npos;
        // The next search starts after this match, so parts cannot overlap: "abab" with {"ab",
        // "b"} matches at 0 and 3 and returns 4.
        at = found + p.size();
    }
    return at;
}

static int redirect(int fd, std::string& path) {
    char tmpl[] = "/tmp/capture.XXXXXX";
    int tmp = mkstemp(tmpl);
    path = tmpl;
    int saved = dup(fd);
    dup2(tmp, fd);
    close(tmp);
    return saved;
}

CaptureOutput::CaptureOutput() {
    // Text buffered earlier must go to the real console first, or it would be flushed into the
    // capture files.
    fflush(stdout);
    fflush(stderr);
    saved_out_ = redirect(1, out_path_);
    saved_err_ = redirect(2, err_path_);
}

void CaptureOutput::finish() {
    // The destructor calls finish() again, and a second pass would restore from descriptors that
    // are already closed.
    if (done_) return;
    done_ = true;
    fflush(stdout);
    fflush(stderr);
    dup2(saved_out_, 1);
    dup2(saved_err_, 2);
    close(saved_out_);
    close(saved_err_);
    out_ = read_file(out_path_);
    err_ = read_file(err_path_);
    unlink(out_path_.c_str());
    unlink(err_path_.c_str());
}

CaptureOutput::~CaptureOutput() { finish(); }

}  // namespace testutil
