#pragma once
// The engine facade seen from Python. Kestrune holds no state of its own:
// every engine structure is process-wide.

#include <string>
#include <thread>
#include <vector>

class Kestrune {
public:
    // Start-up: catalog load, stored definitions, vacuum, index build,
    // workers, built-ins. A second call in the same process does nothing.
    void init();
    // Runs one statement; never throws for a failed statement.
    std::string execute(const std::string& text);
    // Interactive loop on the terminal.
    void enter_shell();

    static std::string readLineWithHistory(std::vector<std::string>& history, int& index);

    // The five workers, in start order. Destroyed at exit: each is asked to
    // stop and joined.
    static std::vector<std::jthread> worker_threads;
};
