// Progress of a build on standard error, safe to call from every diff thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <ostream>
#include <string>

namespace pack {

class ProgressPrinter {
public:
    enum class Mode {
        Off,    // warnings only
        Lines,  // whole lines: steps, and each running diff at every tenth
        Live,   // a terminal: the running diffs in one line rewritten in place
    };
    // out null: nothing at all, not even warnings.
    ProgressPrinter(std::ostream* out, Mode mode) : out_(out), mode_(mode) {}
    // A build that fails mid-way leaves no half line for its error message.
    ~ProgressPrinter() { finish(); }
    ProgressPrinter(const ProgressPrinter&) = delete;
    ProgressPrinter& operator=(const ProgressPrinter&) = delete;

    // A step done or begun, on a line of its own.
    void line(const std::string& text);
    // Shown in every mode but silence: something the user should know.
    void warning(const std::string& text);
    // A diff of `name` has scanned `scanned` of the `total` bytes of its new file.
    void diff(const std::string& name, uint64_t scanned, uint64_t total);
    // Ends the live line, so what follows starts on a line of its own.
    void finish();

private:
    struct Running {
        uint64_t scanned, total;
        unsigned shown;  // last percentage printed
    };
    void clear_live();
    void draw_live();
    void put_line(const std::string& text);

    std::ostream* out_;
    Mode mode_;
    std::mutex mutex_;
    std::map<std::string, Running> running_;
    size_t live_width_ = 0;  // characters of the live line now on the screen
};

}  // namespace pack
