#pragma once
// How the shell lets other threads of the host process run while it waits
// for a keystroke. The shell runs on the Python thread that called
// enter_shell(), holding the interpreter lock; a blocking read under that lock
// would freeze every other Python thread for as long as the user types
// nothing. The binding (engine/py_bindings.cpp, the only file that sees
// Python) installs how the lock is let go and taken back; without it (C++
// tests) waiting changes nothing.
//
// Only the wait itself runs without the lock: statements still run under it,
// one at a time, as the engine's concurrency rule requires.

namespace InputWait {

// release() gives up the lock and answers what reacquire() needs to take it
// back on the same thread.
using Release = void* (*)();
using Reacquire = void (*)(void*);
void install(Release release, Reacquire reacquire);

// Holds the lock released for its lifetime.
class Released {
public:
    Released();
    ~Released();
    Released(const Released&) = delete;
    Released& operator=(const Released&) = delete;

private:
    void* saved_ = nullptr;
};

}  // namespace InputWait
