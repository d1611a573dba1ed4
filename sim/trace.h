// The device's trace: one line per event the platform saw, in order, in
// DEVICE/.sim/trace. A line is a kind word and its arguments separated by
// single spaces; arguments that hold spaces or are empty are written in
// double quotes with \" and \\ escaped.
//
// Kinds: run ARGV..., mount ARGS..., vendor_call MODE, sleep SECONDS,
// usleep MICROS, nanosleep NANOS, reboot [not-coming], erase MTD START LEN,
// mtd_write MTD OFFSET LEN, bad_block MTD BLOCK, nand_violation MTD OFFSET
// LEN REASON, file_write PATH BYTES, fsync|fdatasync|syncfs PATH, sync,
// rename FROM TO, unlink PATH, rmdir PATH, exec PATH ARGS..., power_cut
// REASON, end exit N | end rebooted | end power-cut | end timeout | end
// setup-failed (docs/simulator.md has them all).
#pragma once

#include <string>
#include <vector>

#include "device.h"

namespace sim {

struct TraceEvent {
    std::string kind;
    std::vector<std::string> args;
    std::string line;  // as written
};

std::vector<TraceEvent> read_trace(const Device& dev);
void append_trace(const Device& dev, const std::string& kind, const std::vector<std::string>& args);
// Quotes one argument the way trace lines do.
std::string trace_quote(const std::string& arg);
std::vector<std::string> split_trace_line(const std::string& line);
// The events as one JSON object: {"events": [{"kind", "args", and the
// named fields of its kind}...]} (docs/simulator.md).
std::string trace_json(const std::vector<TraceEvent>& events);

}  // namespace sim
