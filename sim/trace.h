// The device's trace: one line per event the platform saw, in order, in
// DEVICE/.sim/trace. A line is a kind word and its arguments separated by
// single spaces; arguments that hold spaces or are empty are written in
// double quotes with \" and \\ escaped.
//
// Kinds: run ARGV..., mount ARGS..., vendor_call MODE, sleep SECONDS,
// usleep MICROS, nanosleep NANOS, reboot [not-coming], erase MTD START LEN,
// bad_block MTD BLOCK, nand_violation MTD OFFSET LEN REASON, power_cut REASON,
// end exit N | end rebooted | end power-cut | end timeout | end setup-failed.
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

}  // namespace sim
