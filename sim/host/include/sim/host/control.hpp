// The control socket: a line protocol (sim/host/CONTROL.md) through which tests and tools drive
// the simulated board. Models register their commands; a host thread does the socket I/O and
// only posts each command to the core, where its handler runs like any model event.
#pragma once

#include <charconv>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

namespace sim::host {

struct ControlCallState;

// One command being served. Copyable handle; the answer is sent once.
class ControlCall {
public:
    explicit ControlCall(std::shared_ptr<ControlCallState> state) : state_(std::move(state)) {}

    // The words after the command's name (split at spaces).
    const std::vector<std::string>& args() const;
    // Answer with one line ("ok", "ok VALUE" or what the command documents). Any thread.
    void reply(std::string line) const;
    void error(std::string_view text) const { reply("error: " + std::string(text)); }
    // The handler answers later (from a model event): keep the copy and reply then.
    void defer() const;
    // Work posted to the core once the answer has been written (a reset, say).
    void after_reply(std::function<void()> work) const;

private:
    std::shared_ptr<ControlCallState> state_;
};

// Runs on the core. Without reply() or defer() the answer is "ok".
using ControlHandler = std::function<void(const ControlCall& call)>;

// Registers the command `name` (the first word of a line). `usage` is the argument synopsis
// that a malformed call is answered with ("error: usage: NAME USAGE"). A later registration
// of the same name replaces the earlier one.
void control_register(std::string name, std::string usage, ControlHandler handler);
// The answer to a malformed call of `name`.
void control_usage_error(const ControlCall& call, std::string_view name);
// The registered commands' names, in order, separated by spaces.
std::string control_names();
// "NAME USAGE" of one command; false when there is none of that name.
bool control_synopsis(std::string_view name, std::string* synopsis);

// Binds the socket (a relative path is taken in the board folder; the path may be longer than
// a socket address allows) or takes the one a previous process image handed on, and starts the
// I/O thread. Call on the core, before the scheduler starts.
bool control_start(const std::string& path, std::string* error);
// Stops the I/O thread and closes the socket (tests).
void control_stop();

// The built-in commands: clock run|hold|advance MS, reset, power-cut.
void control_register_builtins();

// Splits a line at spaces into words; empty words are dropped.
std::vector<std::string> control_split(std::string_view line);

// A command's numeric argument: the whole word in decimal (a float may have a fraction and an
// exponent), finite, and within [lo, hi]. Anything else ("nan", "inf", "1e400", "12abc", a
// value past the range) is false, for the handler to answer with its usage.
template <typename T>
bool control_parse_number(std::string_view word, T lo, T hi, T* value) {
    static_assert(std::is_arithmetic_v<T>);
    T v{};
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
    if (word.empty() || ec != std::errc() || end != word.data() + word.size()) return false;
    if constexpr (std::is_floating_point_v<T>) {
        if (!std::isfinite(v)) return false;
    }
    if (v < lo || v > hi) return false;
    *value = v;
    return true;
}

}  // namespace sim::host
