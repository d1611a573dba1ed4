/*
 * Prints build progress under one mutex, either as whole lines or as one line redrawn in place.
 * Diffs report by name into a map of running ones, from which the live line is drawn; an entry
 * leaves the map when its scan reaches the total. Text printed in between first blanks the live
 * line and then has it redrawn. The private helpers take no lock themselves and rely on the caller
 * holding it.
 */
#include "progress.h"

#include <algorithm>

namespace pack {

namespace {

unsigned percent_of(uint64_t scanned, uint64_t total) {
    // An empty file counts as done, which also avoids a division by zero.
    return total == 0 ? 100 : static_cast<unsigned>(std::min<uint64_t>(100, scanned * 100 / total));
}

}  // namespace

void ProgressPrinter::clear_live() {
    if (live_width_ == 0) return;
    *out_ << '\r' << std::string(live_width_, ' ') << '\r';
    live_width_ = 0;
}

// The largest running diff decides the line: it is the one the build waits for.
void ProgressPrinter::draw_live() {
    if (running_.empty()) return;
    auto largest = running_.begin();
    for (auto it = running_.begin(); it != running_.end(); ++it)
        if (it->second.total > largest->second.total) largest = it;
    std::string text = "diffing " + largest->first + ": " +
                       std::to_string(percent_of(largest->second.scanned, largest->second.total)) +
                       "% of the new image scanned";
    if (running_.size() > 1) text += " (" + std::to_string(running_.size() - 1) + " more running)";
    size_t width = text.size();
    // Blanks cover the tail of a longer text drawn before.
    if (width < live_width_) text += std::string(live_width_ - width, ' ');
    *out_ << '\r' << text << std::flush;
    live_width_ = width;
}

void ProgressPrinter::put_line(const std::string& text) {
    clear_live();
    *out_ << text << '\n';
    if (mode_ == Mode::Live) draw_live();
    *out_ << std::flush;
}

void ProgressPrinter::line(const std::string& text) {
    if (!out_ || mode_ == Mode::Off) return;
    std::lock_guard<std::mutex> lock(mutex_);
    put_line(text);
}

void ProgressPrinter::warning(const std::string& text) {
    if (!out_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    put_line("warning: " + text);
}

void ProgressPrinter::diff(const std::string& name, uint64_t scanned, uint64_t total) {
    if (!out_ || mode_ == Mode::Off) return;
    std::lock_guard<std::mutex> lock(mutex_);
    unsigned pct = percent_of(scanned, total);
    auto it = running_.find(name);
    if (it == running_.end()) it = running_.emplace(name, Running{scanned, total, 0}).first;
    Running& r = it->second;
    r.scanned = scanned;
    r.total = total;
    if (mode_ == Mode::Lines) {
        // Prints when the tens grow: 19 to 35 prints once, 35 to 39 does not. A new entry starts
        // with shown at 0, so nothing appears below 10%.
        if (pct / 10 > r.shown / 10 || (pct == 100 && r.shown != 100)) {
            *out_ << name << ": " << pct << "% of the new image scanned\n" << std::flush;
            r.shown = pct;
        }
    } else if (pct != r.shown) {
        r.shown = pct;
        draw_live();
    }
    if (scanned >= total) {
        // Neither it nor r may be used after this; the live line moves on to the largest diff
        // left.
        running_.erase(it);
        if (mode_ == Mode::Live) {
            clear_live();
            draw_live();
            *out_ << std::flush;
        }
    }
}

void ProgressPrinter::finish() {
    if (!out_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    clear_live();
    *out_ << std::flush;
}

}  // namespace pack
