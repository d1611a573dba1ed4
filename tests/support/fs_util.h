// File helpers and console capture shared by the tests.
#pragma once

#include <string>
#include <vector>

namespace testutil {

// Whole file as bytes; empty when it cannot be read.
std::string read_file(const std::string& path);
bool write_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);
// mkdir -p
bool make_dirs(const std::string& path);
// rm -rf; the path itself too.
void remove_tree(const std::string& path);
// Removes everything inside dir, keeping dir.
void clear_dir(const std::string& dir);
std::string bytes_of(const std::vector<unsigned char>& v);

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}
// The position after the last part, or npos when a part is missing or out of order.
size_t find_in_order(const std::string& text, const std::vector<std::string>& parts);

// Captures what the code under test writes to standard output and standard
// error (file descriptors 1 and 2, stdio flushed) between construction and
// finish().
class CaptureOutput {
public:
    CaptureOutput();
    ~CaptureOutput();
    CaptureOutput(const CaptureOutput&) = delete;
    CaptureOutput& operator=(const CaptureOutput&) = delete;
    void finish();
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

private:
    int saved_out_ = -1, saved_err_ = -1;
    std::string out_path_, err_path_, out_, err_;
    bool done_ = false;
};

}  // namespace testutil
