/*
 * Appends events to a device's trace file, reads them back and renders them as JSON. append_trace
 * and trace_quote are the writing side; split_trace_line undoes the quoting for read_trace, so a
 * change to the quoting must be made in both. trace_json then gives each event's arguments as a
 * plain list and, for kinds found in a static table, again under field names. The file is the only
 * link between writer and reader; nothing is kept in memory between calls.
 */
#include "trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "json_writer.h"

namespace sim {

// An empty argument becomes "" so that it still counts as one when the line is split. For example,
// a "b" is written as "a \"b\"", while a word with none of the special characters passes
// unchanged.
std::string trace_quote(const std::string& arg) {
    bool plain = !arg.empty();
    for (char c : arg)
        if (c == ' ' || c == '"' || c == '\\' || c == '\n' || c == '\t') plain = false;
    if (plain) return arg;
    std::string q = "\"";
    for (char c : arg) {
        if (c == '"' || c == '\\') q += '\\';
        // A raw newline would end the record early for the line-based reader, so it is stored as a
        // space and does not come back on reading.
        q += c == '\n' ? ' ' : c;
    }
    return q + "\"";
}

std::vector<std::string> split_trace_line(const std::string& line) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ') {
            ++i;
            continue;
        }
        std::string word;
        if (line[i] == '"') {
            // A backslash makes the next character literal, so \" does not close the word. Without
            // a closing quote the word runs to the end of the line.
            for (++i; i < line.size() && line[i] != '"'; ++i) {
                if (line[i] == '\\' && i + 1 < line.size()) ++i;
                word += line[i];
            }
            ++i;
        } else {
            while (i < line.size() && line[i] != ' ') word += line[i++];
        }
        out.push_back(word);
    }
    return out;
}

std::vector<TraceEvent> read_trace(const Device& dev) {
    std::vector<TraceEvent> events;
    std::ifstream f(dev.dir() + "/" + kTraceFile);
    std::string line;
    // A trace file that cannot be opened ends this loop at once, so the result is empty, just as
    // for an empty trace.
    while (std::getline(f, line)) {
        if (line.empty()) continue;
        auto words = split_trace_line(line);
        TraceEvent e;
        e.kind = words[0];
        e.args.assign(words.begin() + 1, words.end());
        e.line = line;
        events.push_back(std::move(e));
    }
    return events;
}

void append_trace(const Device& dev, const std::string& kind, const std::vector<std::string>& args) {
    std::string line = kind;
    // Only the arguments are quoted; the kind is written as it is and must therefore be a single
    // word without spaces.
    for (const auto& a : args) line += " " + trace_quote(a);
    line += "\n";
    // One O_APPEND write per line keeps lines whole among the processes that trace.
    int fd = ::open((dev.dir() + "/" + kTraceFile).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw Error("cannot open the trace of " + dev.dir());
    ssize_t w = ::write(fd, line.data(), line.size());
    ::close(fd);
    if (w != static_cast<ssize_t>(line.size())) throw Error("cannot write the trace of " + dev.dir());
}

namespace {

// The named fields of a kind's arguments, in order: "#" ends a number's
// name, "..." an array of the arguments left.
struct KindFields {
    const char* kind;
    std::vector<const char*> fields;
};

const KindFields kFields[] = {
    {"run", {"argv..."}},
    {"exec", {"path", "argv..."}},
    {"erase", {"mtd", "start#", "length#"}},
    {"mtd_write", {"mtd", "offset#", "length#"}},
    {"bad_block", {"mtd", "block#"}},
    {"bad_block_grown", {"mtd", "block#", "op"}},
    {"power_cut", {"reason", "at"}},
    {"nand_violation", {"mtd", "offset#", "length#", "reason"}},
    {"file_write", {"path", "bytes#"}},
    {"fsync", {"path"}},
    {"fdatasync", {"path"}},
    {"syncfs", {"path"}},
    {"rename", {"from", "to"}},
    {"unlink", {"path"}},
    {"rmdir", {"path"}},
    {"exec_refused", {"path", "reason"}},
    {"vendor_call", {"mode#"}},
    {"sleep", {"seconds#"}},
    {"usleep", {"microseconds#"}},
    {"nanosleep", {"nanoseconds#"}},
    {"boot", {"number#", "system", "mtd"}},
};

bool is_number(const std::string& s) {
    // At most 19 digits stay below 10^19, which fits in 64 bits, so stoull cannot throw on a
    // string accepted here.
    return !s.empty() && s.size() < 20 && s.find_first_not_of("0123456789") == std::string::npos;
}

void named_fields(fota_json::JsonWriter& w, const TraceEvent& e) {
    for (const auto& k : kFields) {
        if (e.kind != k.kind) continue;
        for (size_t i = 0; i < k.fields.size(); ++i) {
            std::string name = k.fields[i];
            // The array takes this argument and the rest: exec with a, b, c gives path a and argv
            // [b, c]. With none left it is written empty.
            if (name.size() > 3 && name.compare(name.size() - 3, 3, "...") == 0) {
                w.key(name.substr(0, name.size() - 3)).begin_array();
                for (size_t j = i; j < e.args.size(); ++j) w.value(e.args[j]);
                w.end_array();
                return;
            }
            // Fields without an argument are left out; surplus arguments appear only in the plain
            // list.
            if (i >= e.args.size()) return;
            if (name.back() == '#') {
                name.pop_back();
                // An argument that is not a plain decimal number is kept as a string, so a "#"
                // field can have either JSON type.
                if (is_number(e.args[i])) w.key(name).value(static_cast<uint64_t>(std::stoull(e.args[i])));
                else w.key(name).value(e.args[i]);
            } else {
                w.key(name).value(e.args[i]);
            }
        }
        return;
    }
}

}  // namespace

std::string trace_json(const std::vector<TraceEvent>& events) {
    fota_json::JsonWriter w;
    w.begin_object().key("events").begin_array();
    for (const auto& e : events) {
        w.begin_object().key("kind").value(e.kind).key("args").begin_array();
        for (const auto& a : e.args) w.value(a);
        w.end_array();
        named_fields(w, e);
        w.end_object();
    }
    w.end_array().end_object();
    return w.text() + "\n";
}

}  // namespace sim
