// Tests that run a host tool: a fresh temporary folder for each test and a run that keeps the
// tool's exit status and everything it printed.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

struct ToolResult {
    int status;  // -1 when the tool did not exit by itself
    std::string output;
};

class ToolTest : public testing::Test {
protected:
    void SetUp() override {
        std::string suite = testing::UnitTest::GetInstance()->current_test_info()->test_suite_name();
        dir = std::filesystem::temp_directory_path() / (suite + "_test_" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    void write(const std::string& name, const std::string& text) { std::ofstream(dir / name) << text; }

    // Runs a shell command line, its standard error joined to its output.
    static ToolResult run_tool(const std::string& command) {
        ToolResult r{-1, {}};
        FILE* p = popen((command + " 2>&1").c_str(), "r");
        if(p == nullptr) return r;
        char buf[512];
        while(fgets(buf, sizeof buf, p)) r.output += buf;
        int st = pclose(p);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return r;
    }

    std::filesystem::path dir;
};
