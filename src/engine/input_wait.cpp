#include "engine/input_wait.hpp"

namespace InputWait {
namespace {

// Set once, when the module is imported, before any shell can run.
Release gRelease = nullptr;
Reacquire gReacquire = nullptr;

}  // namespace

void install(Release release, Reacquire reacquire) {
    gRelease = release;
    gReacquire = reacquire;
}

Released::Released() {
    if (gRelease) saved_ = gRelease();
}

Released::~Released() {
    if (gRelease) gReacquire(saved_);
}

}  // namespace InputWait
