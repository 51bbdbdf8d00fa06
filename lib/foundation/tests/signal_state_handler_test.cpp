/*
 * Exercises checkpoints that turn a fault signal on a thread into an ordinary return value. A
 * checkpoint runs a callback and gives 0 when it returns normally, or the signal number when an
 * accepted signal cut it short. The tests watch two pieces of state together: the stacks per
 * thread in callback_contexts_, guarded by callback_mutex_, and callback_, which points at the
 * innermost item of the calling thread. Nesting, exceptions and threads are tested in process,
 * while the death tests install the handler in a child process and raise real faults there.
 */
#include "foundation/signal_state_handler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using Kestrin::Signal::callback_;
using Kestrin::Signal::InstallCheckpointSignalHandler;
using Kestrin::Signal::SignalCallbackItem;
using Kestrin::Signal::SignalStateHandler;

const std::vector<int> kFaults = {SIGSEGV, SIGBUS};

// Takes callback_mutex_ itself, so a caller that already holds it would deadlock. A thread without
// an entry counts as 0, the same as an entry with an empty stack; the thread test looks at the map
// directly to tell the two apart.
size_t Depth() {
    std::lock_guard<std::mutex> lock(SignalStateHandler::callback_mutex_);
    const auto entry = SignalStateHandler::callback_contexts_.find(std::this_thread::get_id());
    return entry == SignalStateHandler::callback_contexts_.end() ? 0 : entry->second.size();
}

// A real fault: a store into a page that may not be touched.
void TouchForbiddenPage() {
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // On failure this returns from the function before the store. The store goes through a
    // volatile pointer because nobody reads the value back and the compiler could otherwise drop
    // it.
    ASSERT_NE(page, MAP_FAILED);
    *static_cast<volatile int*>(page) = 1;
}

// A real bus error: a read of a mapped file page past the end of the file.
void ReadPastEndOfMappedFile() {
    // Must be a writable array, since mkstemp replaces the X characters in place.
    char name[] = "/tmp/tovi-sigbus-XXXXXX";
    const int descriptor = mkstemp(name);
    ASSERT_GE(descriptor, 0);
    // The open descriptor, and later the mapping, keep the file alive without its name. Removing
    // the name here matters because the fault leaves this function before any later cleanup could
    // run.
    unlink(name);
    // The file has length 0, so the whole page lies past its end. Mapping it succeeds all the
    // same, and the signal comes with the read.
    void* page = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, descriptor, 0);
    close(descriptor);
    ASSERT_NE(page, MAP_FAILED);
    (void)*static_cast<volatile char*>(page);
}

TEST(SignalStateHandlerTest, NormalReturnGivesZeroAndLeavesNoEntry) {
    bool ran = false;
    EXPECT_EQ(SignalStateHandler::SetCheckpointForThread(kFaults,
                                                         [&] {
                                                             ran = true;
                                                             EXPECT_EQ(Depth(), 1u);
                                                             // A failed ASSERT returns from the lambda, which
                                                             // keeps the dereference below from running on null.
                                                             ASSERT_NE(callback_, nullptr);
                                                             EXPECT_EQ(callback_->signals, kFaults);
                                                         }),
              0);
    EXPECT_TRUE(ran);
    EXPECT_EQ(Depth(), 0u);
    EXPECT_EQ(callback_, nullptr);
}

TEST(SignalStateHandlerTest, NestedCheckpointsStackAndUnwind) {
    // Holds the address of the outer item for comparison and is never dereferenced.
    SignalCallbackItem* outer = nullptr;
    SignalStateHandler::SetCheckpointForThread({SIGSEGV}, [&] {
        outer = callback_;
        SignalStateHandler::SetCheckpointForThread({SIGBUS}, [&] {
            EXPECT_EQ(Depth(), 2u);
            ASSERT_NE(callback_, nullptr);
            EXPECT_NE(callback_, outer);
            EXPECT_EQ(callback_->signals, std::vector<int>{SIGBUS});
        });
        // Leaving the inner checkpoint points callback_ back at the outer item, not at null.
        EXPECT_EQ(callback_, outer);
        EXPECT_EQ(Depth(), 1u);
    });
    EXPECT_EQ(Depth(), 0u);
    EXPECT_EQ(callback_, nullptr);
}

TEST(SignalStateHandlerTest, ExceptionPassesOnAndRemovesTheCheckpoint) {
    SignalStateHandler::SetCheckpointForThread(kFaults, [] {
        // The exception arrives with its own type, and only the checkpoint that threw is popped:
        // depth goes from 2 back to 1 because the outer one is still running.
        EXPECT_THROW(SignalStateHandler::SetCheckpointForThread(
                         kFaults, [] { throw std::out_of_range("kept as thrown"); }),
                     std::out_of_range);
        EXPECT_EQ(Depth(), 1u);
        // Here {} is an empty std::function, which throws bad_function_call when it is called.
        // That path has to clean up like a throwing callback does.
        EXPECT_THROW(SignalStateHandler::SetCheckpointForThread(kFaults, {}),
                     std::bad_function_call);
        EXPECT_EQ(Depth(), 1u);
    });
    EXPECT_EQ(Depth(), 0u);
}

TEST(SignalStateHandlerTest, RemoveWithoutCheckpointDoesNothing) {
    SignalStateHandler::RemoveCheckpointForThread();
    EXPECT_EQ(Depth(), 0u);
    EXPECT_EQ(callback_, nullptr);
}

TEST(SignalStateHandlerTest, ThreadsKeepStacksOfTheirOwn) {
    constexpr int kThreads = 4;
    std::atomic<int> inside{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            SignalStateHandler::SetCheckpointForThread(kFaults, [&] {
                SignalCallbackItem* mine = callback_;
                // Each worker waits in its callback until the count reaches 4, so four checkpoints
                // are registered together. If the threads shared one stack, Depth() would give 4
                // here instead of 1.
                ++inside;
                while (inside < kThreads) std::this_thread::yield();  // all hold one at once
                if (Depth() != 1 || callback_ != mine) failed = true;
            });
            if (Depth() != 0 || callback_ != nullptr) failed = true;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(failed);
    // Taken after the joins, because the workers need the same mutex to finish. The map must be
    // empty: a leftover empty stack for an ended thread would also fail here.
    std::lock_guard<std::mutex> lock(SignalStateHandler::callback_mutex_);
    EXPECT_TRUE(SignalStateHandler::callback_contexts_.empty());
}

// The handler changes process-wide signal dispositions, so these run in
// child processes.
TEST(SignalRecoveryDeathTest, SegmentationFaultReturnsToTheCheckpoint) {
    EXPECT_EXIT(
        {
            InstallCheckpointSignalHandler();
            bool finished = false;
            const int result = SignalStateHandler::SetCheckpointForThread(kFaults, [&] {
                TouchForbiddenPage();
                // Must not be reached. The fault abandons the callback at the store, so finished
                // stays false and the checkpoint call returns SIGSEGV.
                finished = true;
            });
            const bool removed = Depth() == 0 && callback_ == nullptr;
            // The thread carries on with a usable checkpoint registry.
            const int again = SignalStateHandler::SetCheckpointForThread(kFaults, [] {});
            std::exit(result == SIGSEGV && !finished && removed && again == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(SignalRecoveryDeathTest, BusErrorOnAWorkerReturnsToItsCheckpoint) {
    EXPECT_EXIT(
        {
            InstallCheckpointSignalHandler();
            int result = 0;
            std::thread worker([&] {
                // The outer checkpoint accepts SIGBUS too. If it were the one resumed, the
                // assignment to result would be skipped, result would stay 0 and the child would
                // exit with 1.
                SignalStateHandler::SetCheckpointForThread(kFaults, [&] {
                    // The inner checkpoint, which accepts the fault, is the one resumed.
                    result = SignalStateHandler::SetCheckpointForThread({SIGBUS},
                                                                        ReadPastEndOfMappedFile);
                });
            });
            worker.join();
            std::exit(result == SIGBUS ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(SignalRecoveryDeathTest, FaultOutsideAnAcceptingCheckpointKeepsDefaultAction) {
    EXPECT_EXIT(
        {
            InstallCheckpointSignalHandler();
            TouchForbiddenPage();
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    // A checkpoint exists here but lists only SIGBUS, so the SIGSEGV must still end the process.
    // KilledBySignal asks for death by the signal itself; an exit with some error code would not
    // pass.
    EXPECT_EXIT(
        {
            InstallCheckpointSignalHandler();
            SignalStateHandler::SetCheckpointForThread({SIGBUS}, TouchForbiddenPage);
        },
        ::testing::KilledBySignal(SIGSEGV), "");
}

}  // namespace
