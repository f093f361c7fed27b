// The interactive shell: replay of the journal, then a read-execute-print
// loop with line editing, an in-memory history and continuation lines.
//
// Runs on the Python thread that called enter_shell() and blocks it until
// exit; the engine's workers keep running meanwhile. Statements run with the
// interpreter lock held; it is let go only while a keystroke is awaited, so
// the host's other Python threads keep running at the prompt.
//
// Terminal handling: standard input is switched to non-canonical mode with
// echo off only while one line is read, and restored as soon as that line
// ends, so output of a running statement and anything printed after the
// shell returns see the caller's settings. Signal keys keep working (ISIG is
// untouched). When standard input is not a terminal the settings calls fail
// and are ignored; bytes are still read one at a time.

#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "engine/input_wait.hpp"
#include "engine/journal.hpp"
#include "engine/messages.hpp"
#include "engine/kestrune.hpp"
#include "engine/statement_pipeline.hpp"

namespace {

constexpr const char* kMainPrompt = "kestrune> ";
constexpr const char* kContinuationPrompt = " ...> ";
// Erase the whole line, back to column 0, main prompt (also while a
// continuation line is read).
constexpr const char* kRedraw = "\x1b[2K\rkestrune> ";

void write(const std::string& text) {
    std::cout << text;
    std::cout.flush();
}

void writeByte(char c) {
    std::cout.put(c);
    std::cout.flush();
}

// Holds standard input in non-canonical, no-echo mode for its lifetime.
class RawLineMode {
public:
    RawLineMode() {
        if (::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
        struct termios raw = saved_;
        raw.c_lflag &= ~(ICANON | ECHO);
        active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }
    ~RawLineMode() {
        if (active_) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    }
    RawLineMode(const RawLineMode&) = delete;
    RawLineMode& operator=(const RawLineMode&) = delete;

private:
    struct termios saved_ {};
    bool active_ = false;
};

// One byte from standard input; false at end of input. A read interrupted by
// a signal (Ctrl-C with the interpreter's handler installed) also ends the
// input, as the byte 3 does when it arrives as data: the user asked to stop.
// Other Python threads run while it waits (InputWait).
bool readByte(char& c) {
    InputWait::Released unlocked;
    return ::read(STDIN_FILENO, &c, 1) == 1;
}

// The line reader behind readLineWithHistory. `ended` tells end of input (or
// the byte 3) apart from a typed "exit", which matters at the continuation
// prompt where "exit" is ordinary statement text.
std::string readLine(std::vector<std::string>& history, int& index, bool& ended) {
    RawLineMode mode;
    std::string line;
    ended = false;
    const int size = static_cast<int>(history.size());
    for (;;) {
        char c;
        if (!readByte(c) || c == 3) {
            writeByte('\n');
            ended = true;
            return "exit";
        }
        switch (c) {
            case 8:
            case 127:
                if (!line.empty()) {
                    line.pop_back();
                    write("\b \b");
                }
                break;
            case '\n':
                writeByte('\n');
                return line;
            case 27: {
                char first;
                char second;
                if (!readByte(first) || !readByte(second)) {
                    writeByte('\n');
                    ended = true;
                    return "exit";
                }
                if (first != '[') break;
                if (second == 'A') {
                    if (history.empty() || index <= 0) break;
                    --index;
                    line = history[index];
                    write(kRedraw + line);
                } else if (second == 'B') {
                    if (!history.empty() && index < size - 1) {
                        ++index;
                        line = history[index];
                        write(kRedraw + line);
                    } else {
                        index = size;
                        write(kRedraw);
                        line.clear();
                    }
                }
                break;
            }
            default:
                line += c;
                writeByte(c);
                break;
        }
    }
}

void remember(std::vector<std::string>& history, int& index, const std::string& line) {
    if (line.empty()) return;
    history.push_back(line);
    index = static_cast<int>(history.size());
}

// What the shell adds to a statement: the token dump and the printed result.
StatementOptions shellStatement() {
    StatementOptions options;
    options.showTokens = true;
    options.printResult = true;
    return options;
}

std::string alreadyAppliedLine(const std::string& text) {
    std::string line = EngineMessages::kAlreadyAppliedPrefix;
    for (char c : text) line += (c == '\n' || c == '\r') ? ' ' : c;
    line += '\n';
    return line;
}

}  // namespace

std::string Kestrune::readLineWithHistory(std::vector<std::string>& history, int& index) {
    bool ended = false;
    return readLine(history, index, ended);
}

void Kestrune::enter_shell() {
    // Statements an interrupted run left behind run before the first prompt.
    // recoverJournal() has already emptied the journal, so a piece that fails
    // again is reported once and not replayed a second time. A statement the
    // crash interrupted after its last change is on disk already: one line
    // says so, and it is not run again.
    StatementOptions replay = shellStatement();
    replay.journal = false;
    replay.errorPrefix = EngineMessages::kReplayErrorPrefix;
    const RecoveredJournal recovered = recoverJournal();
    if (recovered.alreadyApplied) write(alreadyAppliedLine(recovered.text));
    for (const std::string& statement : recovered.statements) runStatement(statement, replay);

    std::vector<std::string> history;
    int index = 0;
    for (;;) {
        write(kMainPrompt);
        bool ended = false;
        std::string buffer = readLine(history, index, ended);
        if (buffer == "exit" || buffer == "quit") return;
        remember(history, index, buffer);

        // Collect continuation lines until the text holds a semicolon. At the
        // continuation prompt "exit" is statement text; only the end of input
        // leaves (reading on would return "exit" forever).
        while (buffer.find(';') == std::string::npos) {
            write(kContinuationPrompt);
            std::string more = readLine(history, index, ended);
            if (ended) return;
            remember(history, index, more);
            buffer += '\n';
            buffer += more;
        }

        // The buffer runs whole: text after the first semicolon belongs to the
        // same statement, and the parsers ignore what follows their statement.
        runStatement(buffer, shellStatement());
    }
}
