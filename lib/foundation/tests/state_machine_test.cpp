/*
 * Drives a state controller tick by tick and compares the journal of calls left by recording
 * states. SetState and NextState make a state pending; the following Step exits the current state,
 * enters the pending one and then releases the old one, without stepping either. A tick with
 * nothing pending steps the current state. States can ask for a change from inside Enter or Step,
 * and it takes effect on the next tick.
 */
#include "foundation/state_machine.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace Kestrin::Utilities::State;

using Journal = std::vector<std::string>;

// Records every call, with the context it was given, and runs an optional
// action from Enter or Step.
class RecordingState : public StateInterface {
  public:
    using Action = std::function<void(StateControllerInterface*)>;

    RecordingState(std::string name, Journal& journal)
        : name_(std::move(name)), journal_(journal) {}
    // Written when the last shared_ptr goes, so a test that expects this entry must first drop its
    // own copies of the state.
    ~RecordingState() override { journal_.push_back(name_ + ".released"); }

    void Enter(StateControllerInterface* controller, void* context) override {
        Record("enter", context);
        if (on_enter) on_enter(controller);
    }
    void Step(StateControllerInterface* controller, void* context) override {
        Record("step", context);
        if (on_step) on_step(controller);
    }
    void Exit(StateControllerInterface* controller, void* context) override {
        Record("exit", context);
    }

    Action on_enter;
    Action on_step;

  private:
    void Record(const std::string& call, void* context) {
        // A star marks a call that was given a context: "a.enter*" with one, "a.enter" with a null
        // pointer.
        journal_.push_back(name_ + "." + call + (context ? "*" : ""));
    }

    std::string name_;
    // Held by reference and written to from the destructor, so the journal must outlive the
    // states.
    Journal& journal_;
};

// A controller with a context, as the programs derive them.
class ContextController : public BaseStateController {
  public:
    // Any non-null pointer will do, since the states only test whether a context is there.
    void* GetContext() override { return &context_; }
    int context_ = 0;
};

class StateMachineTest : public ::testing::Test {
  protected:
    std::shared_ptr<RecordingState> Make(const std::string& name) {
        return std::make_shared<RecordingState>(name, journal_);
    }
    StateQueue Queue(std::initializer_list<std::shared_ptr<RecordingState>> states) {
        StateQueue queue;
        for (const auto& state : states) queue.push(state);
        return queue;
    }
    // Steps the controller and returns what happened during that tick.
    Journal Tick() {
        // Entries made before the tick are dropped, so a release caused by SetState must be
        // checked before calling this.
        journal_.clear();
        controller_.Step();
        return journal_;
    }

    // Declared before controller_ so that it is destroyed after it: states released by the
    // controller still write here.
    Journal journal_;
    ContextController controller_;
};

TEST_F(StateMachineTest, StepWithNothingPendingCallsNoState) {
    EXPECT_EQ(Tick(), Journal{});
    EXPECT_FALSE(controller_.HasNextState());
}

TEST_F(StateMachineTest, SwitchExitsOldEntersNewThenReleasesOld) {
    controller_.SetState(Make("a"));
    EXPECT_EQ(Tick(), (Journal{"a.enter*"}));  // no Step on the switching tick
    EXPECT_EQ(Tick(), (Journal{"a.step*"}));
    controller_.SetState(Make("b"));
    EXPECT_EQ(Tick(), (Journal{"a.exit*", "b.enter*", "a.released"}));
    EXPECT_EQ(Tick(), (Journal{"b.step*"}));
}

TEST_F(StateMachineTest, AdvancingInEnterExitsWithoutAStep) {
    auto a = Make("a");
    a->on_enter = [](StateControllerInterface* controller) { controller->NextState(); };
    controller_.AssignStateQueue(Queue({a, Make("b")}), false);
    // Assigning a queue enters nothing by itself; NextState makes its first state pending.
    controller_.NextState();
    // Leaves the controller with the last reference, so that "a.released" appears at the switch
    // and not at the end of the test.
    a.reset();
    EXPECT_EQ(Tick(), (Journal{"a.enter*"}));
    EXPECT_EQ(Tick(), (Journal{"a.exit*", "b.enter*", "a.released"}));
}

TEST_F(StateMachineTest, NextStateOnEmptyQueueKeepsCurrentAndDropsPending) {
    controller_.SetState(Make("a"));
    Tick();
    controller_.SetState(Make("b"));
    journal_.clear();
    // With the queue empty there is nothing to advance to. The pending b is dropped at once, and a
    // goes on as the current state.
    controller_.NextState();
    EXPECT_EQ(journal_, (Journal{"b.released"}));
    EXPECT_EQ(Tick(), (Journal{"a.step*"}));
}

TEST_F(StateMachineTest, SecondSetStateWinsAndFirstIsNeverEntered) {
    controller_.SetState(Make("a"));
    controller_.SetState(Make("b"));
    // The replaced state is released during the second SetState call, before any tick.
    EXPECT_EQ(journal_, (Journal{"a.released"}));
    EXPECT_EQ(Tick(), (Journal{"b.enter*"}));
    controller_.SetState(nullptr);  // an empty pointer cancels nothing pending
    EXPECT_EQ(Tick(), (Journal{"b.step*"}));
}

TEST_F(StateMachineTest, AssignStateQueueAppendsOrReplaces) {
    // Empty queue: the argument becomes the queue even without replace.
    controller_.AssignStateQueue(Queue({Make("a")}), false);
    // Not empty, no replace: appended.
    controller_.AssignStateQueue(Queue({Make("b"), Make("c")}), false);
    // Replace: what was queued is released and never entered.
    journal_.clear();
    // The queue held a, b and c, and none was pending, so all three are released within this call,
    // front first.
    controller_.AssignStateQueue(Queue({Make("d"), Make("e")}), true);
    EXPECT_EQ(journal_, (Journal{"a.released", "b.released", "c.released"}));

    controller_.AssignStateQueue(Queue({Make("f")}), false);
    Journal entered;
    // Each round makes one queued state pending and enters it, so the entries show the order of
    // the queue: d and e, then the appended f.
    while (controller_.HasNextState()) {
        controller_.NextState();
        for (const auto& line : Tick()) {
            if (line.find(".enter") != std::string::npos) entered.push_back(line);
        }
    }
    EXPECT_EQ(entered, (Journal{"d.enter*", "e.enter*", "f.enter*"}));
}

TEST_F(StateMachineTest, QueueSurvivesAJumpAndResumesInOrder) {
    auto failure = Make("failure");
    failure->on_step = [](StateControllerInterface* controller) { controller->NextState(); };
    auto a = Make("a");
    // The capture keeps failure alive for as long as a exists, even after the test resets its own
    // pointer. failure is never in the queue; it is reached by this jump alone.
    a->on_step = [failure](StateControllerInterface* controller) { controller->SetState(failure); };
    auto b = Make("b");
    b->on_step = [](StateControllerInterface* controller) { controller->NextState(); };
    controller_.AssignStateQueue(Queue({a, b, Make("c")}), false);
    a.reset();
    b.reset();
    failure.reset();
    controller_.NextState();

    Journal entered;
    // Each state takes two ticks, one to enter and one to step and ask for the next: a on 1 and 2,
    // failure on 3 and 4, b on 5 and 6, c on 7 and 8. The jump consumes nothing from the queue, so
    // b follows failure.
    for (int tick = 0; tick < 8; ++tick) {
        for (const auto& line : Tick()) {
            if (line.find(".enter") != std::string::npos) entered.push_back(line);
        }
    }
    EXPECT_EQ(entered, (Journal{"a.enter*", "failure.enter*", "b.enter*", "c.enter*"}));
}

TEST_F(StateMachineTest, BaseControllerGivesNoContext) {
    BaseStateController base;
    base.SetState(Make("a"));
    journal_.clear();
    base.Step();
    EXPECT_EQ(journal_, (Journal{"a.enter"}));
}

TEST_F(StateMachineTest, DestructionDoesNotExitTheCurrentState) {
    // Lives outside the block because the states still write to it while the controller is
    // destroyed.
    Journal journal;
    {
        ContextController controller;
        controller.SetState(std::make_shared<RecordingState>("a", journal));
        controller.AssignStateQueue(StateQueue({std::make_shared<RecordingState>("b", journal)}),
                                    false);
        controller.Step();
        // At the end of the block a is current, b is queued and c is pending, so one state is held
        // in each of the three places. All must be released exactly once.
        controller.SetState(std::make_shared<RecordingState>("c", journal));
    }
    EXPECT_EQ(journal.front(), "a.enter*");
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "a.exit*"), 0);
    for (const std::string released : {"a.released", "b.released", "c.released"}) {
        EXPECT_EQ(std::count(journal.begin(), journal.end(), released), 1) << released;
    }
}

}  // namespace
