// Runs the fota-sim program (or a script) as a user would and keeps what it printed.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

struct Cli {
    int status;
    std::string output;  // stdout and stderr together
};

// Runs a shell command line; its status and what it printed.
inline Cli shell(const std::string& cmd) {
    FILE* p = ::popen(cmd.c_str(), "r");
    Cli c{-1, ""};
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) c.output.append(buf, n);
    int st = ::pclose(p);
    c.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return c;
}

// `env`: assignments for the command's environment, "NAME=value ...".
// `streams`: the shell redirection of the command's output.
inline Cli cli(const std::string& args, const std::string& env = "", const std::string& streams = "2>&1") {
    return shell(env + " " FOTA_SIM_PATH " " + args + " " + streams);
}
