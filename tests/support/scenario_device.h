// A fresh simulated device per test, for scenario tests that run the agent
// binary. Header only: unit tests do not link the simulator.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "device.h"
#include "fs_util.h"
#include "run.h"
#include "trace.h"

namespace testutil {

class SimDevice : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/flows_dev.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        dev_.reset(new sim::Device(sim::Device::create(dir_ + "/dev", sim::default_profile())));
    }
    void TearDown() override {
        if (!HasFailure()) {
            sim::remove_device_dir(dir_ + "/dev");
            rmdir(dir_.c_str());
        }
    }

    const sim::Device& dev() const { return *dev_; }
    sim::RunResult agent(const std::string& command, const sim::RunOptions& opt = {}) {
        return sim::run_agent(*dev_, FOTA_AGENT_PATH, command, opt);
    }
    std::string part(const std::string& name) const {
        std::vector<unsigned char> v = dev_->read_partition(name);
        return std::string(v.begin(), v.end());
    }
    void put_part(int number, const std::string& bytes) const {
        dev_->write_partition(number, std::vector<unsigned char>(bytes.begin(), bytes.end()));
    }
    // The trace events of one kind, in order, as their first argument.
    std::vector<std::string> events(const std::string& kind) const {
        std::vector<std::string> out;
        for (const sim::TraceEvent& e : sim::read_trace(*dev_))
            if (e.kind == kind) out.push_back(e.args.empty() ? "" : e.args[0]);
        return out;
    }
    // Vendor calls and reboots in order: "1 0 2 reboot".
    std::string reboot_calls() const {
        std::string s;
        for (const sim::TraceEvent& e : sim::read_trace(*dev_)) {
            if (e.kind == "vendor_call") s += (s.empty() ? "" : " ") + e.args.at(0);
            if (e.kind == "reboot") s += (s.empty() ? "" : " ") + std::string("reboot");
        }
        return s;
    }

    std::string dir_;
    std::unique_ptr<sim::Device> dev_;
};

// Equality of images without printing them: sizes and the first difference.
inline ::testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected) {
    if (actual == expected) return ::testing::AssertionSuccess();
    size_t i = 0;
    while (i < actual.size() && i < expected.size() && actual[i] == expected[i]) i++;
    return ::testing::AssertionFailure() << "sizes " << actual.size() << " and " << expected.size()
                                         << ", first difference at " << i;
}

// The run ended in a reboot, or asked for one and then ended by itself.
inline bool asked_reboot(const sim::RunResult& r) { return r.rebooted || r.reboot_requested; }

}  // namespace testutil
