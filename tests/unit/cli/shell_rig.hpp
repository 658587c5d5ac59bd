// A shell on one end of a pipe, driven from the test thread on the other end, with the global
// registry holding the common commands (and whatever a test adds).
#pragma once

#include <string>

#include <containers/pipe.h>

#include "cli.h"
#include "cli_shell.h"

namespace clitest {

class ShellRig {
public:
    // extra: called with the registry before the shell starts.
    explicit ShellRig(void (*extra)(CliRegistry*) = nullptr);
    ~ShellRig();

    void send(const std::string& bytes);
    // Reads until `text` arrived (true) or `ms` passed; everything read is in output().
    bool read_until(const std::string& text, unsigned ms = 3000);
    // Sends a line with CR and reads until the next prompt; what came after the line's echo.
    std::string run(const std::string& line);
    // Ends the shell from the outside: frees the test's end and joins the shell.
    void hang_up();
    // Waits for the shell thread to end by itself.
    void join();

    const std::string& output() const {
        return output_;
    }
    void clear() {
        output_.clear();
    }
    PipeSide* terminal() const {
        return terminal_;
    }

private:
    void drain();

    PipeSide* terminal_;
    CliRegistry* registry_;
    CliShell* shell_;
    std::string output_;
    bool joined_ = false;
    bool terminal_freed_ = false;
};

constexpr const char* prompt = "\r\n>: ";

// The "loader" record the shell holds open while a command runs (once per process).
void ensure_loader_record();

}  // namespace clitest
