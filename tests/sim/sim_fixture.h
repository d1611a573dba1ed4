// A fresh simulated device per test, removed afterwards, and the probe.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "device.h"
#include "run.h"
#include "trace.h"

// Each test gets its own dev_, built in SetUp. A test that needs another profile must get its
// device from make_device, because TearDown removes just the directories listed in dirs_.
class SimTest : public ::testing::Test {
protected:
    void SetUp() override { dev_ = std::make_unique<sim::Device>(make_device(sim::default_profile())); }
    void TearDown() override {
        for (const auto& d : dirs_) sim::remove_device_dir(d);
    }

    sim::Device make_device(const sim::Profile& p) {
        std::string templ = "/tmp/fota-simtest.XXXXXX";
        // mkdtemp replaces the X's in place, so templ holds the real path from here on. It is
        // listed before create runs, so the directory is still removed if create throws.
        if (!mkdtemp(&templ[0])) throw std::runtime_error("mkdtemp");
        dirs_.push_back(templ);
        return sim::Device::create(templ, p);
    }

    const sim::Device& dev() const { return *dev_; }

    // Runs the probe with actions separated by "--".
    sim::RunResult probe(const std::vector<std::string>& actions, sim::RunOptions opt = {}) {
        return probe_on(dev(), actions, opt);
    }
    static sim::RunResult probe_on(const sim::Device& d, const std::vector<std::string>& actions,
                                   sim::RunOptions opt = {}) {
        std::vector<std::string> argv{FOTA_PROBE_PATH};
        argv.insert(argv.end(), actions.begin(), actions.end());
        // Lowers a longer limit to 30 seconds and keeps a shorter one: 120 becomes 30, 5 stays 5.
        if (opt.timeout_seconds > 30) opt.timeout_seconds = 30;
        return sim::run_program(d, argv, opt);
    }

    // The trace lines of one kind, in order.
    std::vector<std::string> events(const std::string& kind) const {
        // Reads the trace of dev_ alone; a test that runs the probe on another device has to call
        // read_trace on that one.
        std::vector<std::string> out;
        for (const auto& e : sim::read_trace(dev()))
            if (e.kind == kind) out.push_back(e.line);
        return out;
    }
    std::vector<std::string> kinds() const {
        std::vector<std::string> out;
        for (const auto& e : sim::read_trace(dev())) out.push_back(e.kind);
        return out;
    }

    std::unique_ptr<sim::Device> dev_;
    std::vector<std::string> dirs_;
};

// A final newline adds no empty line, but one in the middle counts: "a\n\nb\n" gives "a", "", "b".
// Empty text gives no lines.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}
