#pragma once
// Vel::SequenceChecker: checks, in debug builds, that the members an object's contract gives to
// one thread are called on that thread.
//
// Contract:
// - On while NDEBUG is not defined (Debug builds, the test builds among them). With NDEBUG the
//   checker is an empty class and the VEL_ macros below compile to nothing: it costs a release
//   build neither a byte nor an instruction, so nothing may depend on its side effects.
// - A checker binds to the first thread that checks it, and stays bound until it is detached;
//   the next check then binds it again (an owner whose thread is made anew, a restarted write
//   thread or update pool, detaches it when the old thread has ended).
// - A check on another thread than the bound one is a failure: a fatal error (FatalError, the
//   crash log's "CrashInfo=" names the check's place), or, while a
//   ScopedSequenceCheckFailureHook lives, a call of its hook on the failing thread instead.
// - Threads: any thread may check or detach; the checker's own lock guards the bound thread and
//   is never held while anything else runs. The failure hook has a lock of its own; the hook
//   runs outside it.
//
// Use (the names in the manner of the members they guard):
//     VEL_SEQUENCE_CHECKER(ownerSequence_);                 // member
//     VEL_DCHECK_CALLED_ON_VALID_SEQUENCE(ownerSequence_);  // in a checked member
//     VEL_DETACH_FROM_SEQUENCE(ownerSequence_);             // once the owning thread has ended

#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

namespace Vel {

// Checks against the bound thread; binds on the first check.
class SequenceCheckerImpl {
public:
    SequenceCheckerImpl() = default;
    SequenceCheckerImpl(const SequenceCheckerImpl&) = delete;
    SequenceCheckerImpl& operator=(const SequenceCheckerImpl&) = delete;

    // True when the calling thread is the bound one (binding it when none is).
    bool CalledOnValidSequence() const;
    // Lets go of the bound thread.
    void DetachFromSequence();
    // CalledOnValidSequence, and a failure naming `where` when it is false.
    void Check(std::string_view where) const;

private:
    mutable std::mutex lock_;
    mutable std::thread::id bound_;  // empty: detached
};

// What a release build keeps of a checker: nothing.
class SequenceCheckerDoNothing {
public:
    bool CalledOnValidSequence() const { return true; }
    void DetachFromSequence() {}
    void Check(std::string_view) const {}
};

#ifdef NDEBUG
using SequenceChecker = SequenceCheckerDoNothing;
#else
using SequenceChecker = SequenceCheckerImpl;
#endif

// Tests: while it lives, a failed check calls `onFailure` with the check's place instead of
// ending the process. One at a time; made and ended on one thread while no checked code runs.
class ScopedSequenceCheckFailureHook {
public:
    explicit ScopedSequenceCheckFailureHook(std::function<void(std::string_view where)> onFailure);
    ~ScopedSequenceCheckFailureHook();
    ScopedSequenceCheckFailureHook(const ScopedSequenceCheckFailureHook&) = delete;
    ScopedSequenceCheckFailureHook& operator=(const ScopedSequenceCheckFailureHook&) = delete;
};

}  // namespace Vel

#define VEL_SEQUENCE_CHECK_STRINGIFY2(x) #x
#define VEL_SEQUENCE_CHECK_STRINGIFY(x) VEL_SEQUENCE_CHECK_STRINGIFY2(x)

#ifdef NDEBUG
// A member declaration that declares nothing (the semicolon after the macro stays valid).
#define VEL_SEQUENCE_CHECKER(name) static_assert(true, "")
#define VEL_DCHECK_CALLED_ON_VALID_SEQUENCE(name) ((void)0)
#define VEL_DETACH_FROM_SEQUENCE(name) ((void)0)
#else
#define VEL_SEQUENCE_CHECKER(name) ::Vel::SequenceChecker name
#define VEL_DCHECK_CALLED_ON_VALID_SEQUENCE(name) \
    (name).Check(#name " called on a wrong thread at " __FILE__ ":" VEL_SEQUENCE_CHECK_STRINGIFY(__LINE__))
#define VEL_DETACH_FROM_SEQUENCE(name) (name).DetachFromSequence()
#endif
