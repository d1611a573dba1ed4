#include "trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

namespace sim {

std::string trace_quote(const std::string& arg) {
    bool plain = !arg.empty();
    for (char c : arg)
        if (c == ' ' || c == '"' || c == '\\' || c == '\n' || c == '\t') plain = false;
    if (plain) return arg;
    std::string q = "\"";
    for (char c : arg) {
        if (c == '"' || c == '\\') q += '\\';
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
    for (const auto& a : args) line += " " + trace_quote(a);
    line += "\n";
    // One O_APPEND write per line keeps lines whole among the processes that trace.
    int fd = ::open((dev.dir() + "/" + kTraceFile).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw Error("cannot open the trace of " + dev.dir());
    ssize_t w = ::write(fd, line.data(), line.size());
    ::close(fd);
    if (w != static_cast<ssize_t>(line.size())) throw Error("cannot write the trace of " + dev.dir());
}

}  // namespace sim
